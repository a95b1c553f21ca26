// The simulated NTFS volumes: per drive a master file table of records (given by a test or
// mirrored from the drive's folder), its change journal, the journal controls of the volume
// device and the opens of records by reference number.
#include "ntfs_volume.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "machine_state.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/hostnames.h"
#include "winsim/machine.h"
#include "winsim/ntfsvolumectl.h"
#include "winsim/usnjournal.h"

namespace winsim::internal {
namespace {

using test::VolumeRecord;

// The low 48 bits of a reference are the record number; the 16 bits above them hold the sequence,
// so 0x0001000000000040 is record 64 with sequence 1.
constexpr ULONGLONG kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
constexpr ULONGLONG kFirstUserRecord = 64;     // records below it belong to the file system
// Sets the sequence part to 1 without touching the bits under kRecordNumberMask.
constexpr ULONGLONG kMirrorSequence = 1ull << 48;
constexpr LONGLONG kMirrorFirstUsn = 0x1000;
constexpr LONGLONG kMirrorUsnStep = 0x80;

ULONGLONG RecordNumber(ULONGLONG reference) { return reference & kRecordNumberMask; }

// The records must stay sorted by record number: EnumRecords walks them in order and tells its
// caller to resume after the last one written.
struct Volume {
  std::vector<VolumeRecord> records;  // in record-number order
  bool mirrored = false;
  // ReadMirror adds entries and removes none, so a path that vanishes and comes back gets its
  // former reference and no number is given out twice.
  std::map<std::string, ULONGLONG> mirrorReferences;  // host path -> reference, kept across reads
  ULONGLONG nextRecord = kFirstUserRecord;
  bool journalActive = false;
  ULONGLONG maximumSize = 0;
  ULONGLONG allocationDelta = 0;
  // The most records one enumeration call writes; 0 sets no limit.
  std::size_t batch = 0;
  // When set, an enumeration hands back the start reference it was given, so the caller makes no
  // progress.
  bool stuck = false;
};

// The lock guards the selection, the map and the volumes in it. Pointers to a volume hold only
// while the lock is held, as another thread may erase the entry.
struct VolumeStore {
  std::mutex lock;
  std::uint64_t selection = 0;
  std::map<char16_t, Volume> volumes;  // by upper-case letter

  // Drops the volumes of a machine selected before.
  void Sync() {
    // Called with the lock held, before the map is read or added to; a volume stored under an
    // outdated selection would be dropped by the next call.
    const std::uint64_t now = MachineSelection();
    if (now == selection) return;
    selection = now;
    volumes.clear();
  }
};

// Allocated once and not destroyed, so the store still works while other static objects are being
// torn down at exit.
VolumeStore& Store() {
  static auto* store = new VolumeStore;
  return *store;
}

// Compares the numbers without their sequences, the same order in which EnumRecords compares its
// start.
void SortByRecordNumber(std::vector<VolumeRecord>& records) {
  std::sort(records.begin(), records.end(), [](const VolumeRecord& a, const VolumeRecord& b) {
    return RecordNumber(a.reference) < RecordNumber(b.reference);
  });
}

// Prefers the change time stored for the host path and falls back to the last write time when
// there is none.
LONGLONG ChangeTimeOf(const std::string& host, const HostFacts& facts) {
  const FILETIME change = StoredChangeTime(host).value_or(facts.lastWrite);
  return static_cast<LONGLONG>(FileTimeToU64(change));
}

// Reads the drive's folder again into the volume's records (called with the store lock held).
void ReadMirror(char16_t letter, Volume& volume) {
  // Cleared before the folder is looked up, so a drive without a usable folder ends up with no
  // records rather than old ones. mirrorReferences is left alone.
  volume.records.clear();
  const auto folder = DriveHostFolder(letter);
  if (!folder || *folder == "/") return;  // a drive showing the whole host is not mirrored
  std::error_code ec;
  // With the error code given, a folder that cannot be read ends the walk instead of throwing; the
  // records gathered until then are kept.
  std::filesystem::recursive_directory_iterator it(*folder, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string host = it->path().string();
    DWORD error = 0;
    const auto facts = QueryHost(host, false, &error);
    if (!facts) continue;
    // emplace leaves a known path untouched, so only a new one draws a number. The first path of a
    // fresh volume gets number 64, that is reference 0x0001000000000040.
    auto [known, added] = volume.mirrorReferences.emplace(host, 0);
    if (added) known->second = kMirrorSequence | volume.nextRecord++;
    VolumeRecord record;
    record.reference = known->second;
    const std::string parent = it->path().parent_path().string();
    // The walk yields a directory before its contents, so a parent inside the folder already has
    // its reference. The folder itself is not yielded, so its direct children fall back to the
    // root.
    const auto parentKnown = volume.mirrorReferences.find(parent);
    record.parent = parentKnown != volume.mirrorReferences.end() ? parentKnown->second : kNtfsRootReference;
    record.name = HostNameToWindows(it->path().filename().string());
    record.changeTime = ChangeTimeOf(host, *facts);
    record.attributes = facts->attributes;
    volume.records.push_back(std::move(record));
  }
  // The journal numbers changes in the order they happened.
  std::vector<VolumeRecord*> byChange;
  for (VolumeRecord& record : volume.records) byChange.push_back(&record);
  // Stable, so entries with equal change times keep the order of the walk.
  std::stable_sort(byChange.begin(), byChange.end(),
                   [](const VolumeRecord* a, const VolumeRecord* b) { return a->changeTime < b->changeTime; });
  // The oldest change gets 0x1000, the next 0x1080, then 0x1100. A later read starts over, so a
  // file touched in between moves to the end and others may shift.
  LONGLONG usn = kMirrorFirstUsn;
  for (VolumeRecord* record : byChange) {
    record->usn = usn;
    usn += kMirrorUsnStep;
  }
  // Must come after the numbering: byChange points into this vector, and sorting moves the records
  // under those pointers.
  SortByRecordNumber(volume.records);
}

// The volume of drive `letter` (the store lock held); null when it has none.
Volume* FindVolume(char16_t letter) {
  // Syncs first, so a volume of an earlier machine is not found.
  VolumeStore& store = Store();
  store.Sync();
  const auto found = store.volumes.find(UpperDrive(letter));
  return found == store.volumes.end() ? nullptr : &found->second;
}

// The header plus the name in bytes, rounded up to a multiple of 8: 70 becomes 72, and 72 stays
// 72.
DWORD RecordLengthOf(const VolumeRecord& record) {
  const DWORD raw = kUsnRecordHeaderSize + static_cast<DWORD>(record.name.size() * sizeof(char16_t));
  return (raw + 7u) & ~7u;
}

void WriteRecord(const VolumeRecord& record, BYTE* at) {
  const DWORD length = RecordLengthOf(record);
  // Clears the padding after the name too, so no old bytes of the caller's buffer show up inside
  // the record.
  std::memset(at, 0, length);
  USN_RECORD_V2 header{};
  header.RecordLength = length;
  header.MajorVersion = 2;
  header.FileReferenceNumber = record.reference;
  header.ParentFileReferenceNumber = record.parent;
  header.Usn = record.usn;
  header.TimeStamp = record.changeTime;
  header.FileAttributes = record.attributes;
  header.FileNameLength = static_cast<WORD>(record.name.size() * sizeof(char16_t));
  header.FileNameOffset = static_cast<WORD>(kUsnRecordHeaderSize);
  // Built in a local and copied, since the caller's buffer need not be aligned. The name follows
  // straight after the header and has no terminator; its length is in FileNameLength.
  std::memcpy(at, &header, kUsnRecordHeaderSize);
  std::memcpy(at + kUsnRecordHeaderSize, record.name.data(), header.FileNameLength);
}

// Answers from the records as last read; a mirrored folder is not read again here.
DWORD QueryJournal(const Volume& volume, void* out, DWORD outSize, DWORD* returned) {
  if (!volume.journalActive) return ERROR_JOURNAL_NOT_ACTIVE;
  if (out == nullptr || outSize < sizeof(USN_JOURNAL_DATA)) return ERROR_INSUFFICIENT_BUFFER;
  USN_JOURNAL_DATA data{};
  data.UsnJournalID = 0x01D0000000000001ull;
  data.FirstUsn = 0;
  // The next number lies one step past the highest in use: records at 0x1000 and 0x1080 give
  // 0x1100, and no records give 0x80.
  LONGLONG next = 0;
  for (const VolumeRecord& record : volume.records) next = std::max(next, record.usn);
  data.NextUsn = next + kMirrorUsnStep;
  data.MaxUsn = 0x7FFFFFFFFFFF0000LL;
  data.MaximumSize = volume.maximumSize;
  data.AllocationDelta = volume.allocationDelta;
  std::memcpy(out, &data, sizeof data);
  *returned = sizeof data;
  return 0;
}

// Fills the buffer with an 8-byte start for the next call, followed by as many whole records as
// fit. A caller passes that start back in until it gets ERROR_HANDLE_EOF.
DWORD EnumRecords(char16_t letter, Volume& volume, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD* returned) {
  if (in == nullptr || inSize < sizeof(MFT_ENUM_DATA_V0)) return ERROR_INVALID_PARAMETER;
  if (!volume.journalActive) return ERROR_JOURNAL_NOT_ACTIVE;
  MFT_ENUM_DATA_V0 request{};
  std::memcpy(&request, in, sizeof request);
  // Only a walk from record 0 reads the folder again; the calls that continue it do not.
  if (volume.mirrored && RecordNumber(request.StartFileReferenceNumber) == 0) ReadMirror(letter, volume);
  const ULONGLONG start = RecordNumber(request.StartFileReferenceNumber);
  auto* bytes = static_cast<BYTE*>(out);
  DWORD used = sizeof(ULONGLONG);
  std::size_t written = 0;
  ULONGLONG next = start;
  bool any = false;
  for (const VolumeRecord& record : volume.records) {
    if (RecordNumber(record.reference) < start) continue;
    if (record.usn < request.LowUsn || record.usn > request.HighUsn) continue;
    // Set before the room is checked, so a match that does not fit gives ERROR_INSUFFICIENT_BUFFER
    // and not the end of the data.
    any = true;
    const DWORD length = RecordLengthOf(record);
    // A null buffer stops here with nothing written, so the return below comes before the buffer
    // is touched.
    if (out == nullptr || used + length > outSize) break;
    if (volume.batch != 0 && written == volume.batch) break;
    WriteRecord(record, bytes + used);
    used += length;
    ++written;
    // With records 64, 65 and 70 and room for two, the caller gets 66 back, and its next call
    // begins at 70.
    next = RecordNumber(record.reference) + 1;
  }
  if (!any) return ERROR_HANDLE_EOF;
  if (written == 0) return ERROR_INSUFFICIENT_BUFFER;
  if (volume.stuck) next = request.StartFileReferenceNumber;
  std::memcpy(bytes, &next, sizeof next);
  *returned = used;
  return 0;
}

// An open record: what NtQueryInformationFile tells of it.
class VolumeRecordObject : public KernelObject {
 public:
  // The facts are copied when the record is opened, so later changes to the volume do not reach an
  // open handle.
  explicit VolumeRecordObject(const FILE_BASIC_INFORMATION& basic) : basic(basic) {}
  const FILE_BASIC_INFORMATION basic;
};

}  // namespace

// UsnJournalControl takes any code other than query and create for an enumeration, so a code has
// to pass this test first.
bool IsUsnJournalControl(DWORD code) {
  return code == FSCTL_QUERY_USN_JOURNAL || code == FSCTL_CREATE_USN_JOURNAL || code == FSCTL_ENUM_USN_DATA;
}

DWORD UsnJournalControl(char16_t letter, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned) {
  const char* name = code == FSCTL_QUERY_USN_JOURNAL    ? "FSCTL_QUERY_USN_JOURNAL"
                     : code == FSCTL_CREATE_USN_JOURNAL ? "FSCTL_CREATE_USN_JOURNAL"
                                                        : "FSCTL_ENUM_USN_DATA";
  // An injected fault wins over every other check, including the one for the file system.
  if (auto e = TakeFault(name)) return *e;
  const char16_t root[] = {UpperDrive(letter), u':', u'\\', 0};
  char16_t fileSystem[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1) ||
      !NamesEqual(fileSystem, u"NTFS"))
    return ERROR_INVALID_FUNCTION;

  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  Volume* volume = FindVolume(letter);
  if (code == FSCTL_CREATE_USN_JOURNAL) {
    if (in == nullptr || inSize < sizeof(CREATE_USN_JOURNAL_DATA)) return ERROR_INVALID_PARAMETER;
    CREATE_USN_JOURNAL_DATA sizes{};
    std::memcpy(&sizes, in, sizeof sizes);
    // FindVolume has already synced the store, so the entry made here belongs to the current
    // machine. From now on OpenVolumeRecord answers for this drive itself.
    if (volume == nullptr) {
      // A drive nobody described: its journal begins with the drive's folder as it is.
      volume = &store.volumes[UpperDrive(letter)];
      volume->mirrored = true;
      ReadMirror(letter, *volume);
    }
    // Creating a journal that is already active just replaces the two sizes; the records stay.
    volume->journalActive = true;
    volume->maximumSize = sizes.MaximumSize;
    volume->allocationDelta = sizes.AllocationDelta;
    return 0;
  }
  if (volume == nullptr) return ERROR_JOURNAL_NOT_ACTIVE;
  if (code == FSCTL_QUERY_USN_JOURNAL) return QueryJournal(*volume, out, outSize, returned);
  return EnumRecords(letter, *volume, in, inSize, out, outSize, returned);
}

std::optional<NTSTATUS> OpenVolumeRecord(char16_t letter, ULONGLONG reference, HANDLE* handle) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  Volume* volume = FindVolume(letter);
  if (volume == nullptr) return std::nullopt;
  // Records already read are used as they are, so a reference from the last enumeration still
  // matches.
  if (volume->mirrored && volume->records.empty()) ReadMirror(letter, *volume);
  for (const VolumeRecord& record : volume->records) {
    // The whole reference must match, sequence included: plain 64 does not open the mirrored
    // record 0x0001000000000040.
    if (record.reference != reference) continue;
    if (!record.openable) return STATUS_ACCESS_DENIED;
    FILE_BASIC_INFORMATION basic{};
    // A record carries a single time, which stands in for all four.
    basic.CreationTime.QuadPart = record.changeTime;
    basic.LastAccessTime.QuadPart = record.changeTime;
    basic.LastWriteTime.QuadPart = record.changeTime;
    basic.ChangeTime.QuadPart = record.changeTime;
    basic.FileAttributes = record.attributes;
    *handle = InsertHandle(std::make_shared<VolumeRecordObject>(basic));
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::optional<FILE_BASIC_INFORMATION> VolumeRecordBasicInformation(HANDLE handle) {
  const auto record = LookupHandleAs<VolumeRecordObject>(handle);
  if (!record) return std::nullopt;
  return record->basic;
}

}  // namespace winsim::internal

namespace winsim::test {

using internal::Store;
using internal::Volume;
using internal::VolumeStore;

void SetNtfsVolume(char16_t letter, std::vector<VolumeRecord> records, bool journalActive) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  store.Sync();
  Volume& volume = store.volumes[internal::UpperDrive(letter)];
  // Starts from a blank volume, so journal sizes, batch limit and stuck flag set earlier are gone;
  // set those after this call.
  volume = Volume{};
  volume.records = std::move(records);
  internal::SortByRecordNumber(volume.records);
  volume.journalActive = journalActive;
}

bool MirrorNtfsVolume(char16_t letter, bool journalActive) {
  // Checked before anything changes: on false, a volume the drive already had stays.
  if (!internal::DriveHostFolder(letter)) return false;
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  store.Sync();
  Volume& volume = store.volumes[internal::UpperDrive(letter)];
  volume = Volume{};
  volume.mirrored = true;
  volume.journalActive = journalActive;
  internal::ReadMirror(letter, volume);
  return true;
}

void RemoveNtfsVolume(char16_t letter) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  store.Sync();
  store.volumes.erase(internal::UpperDrive(letter));
}

// Does nothing for a drive without a volume, and the limit is lost when the volume is set up
// again.
void SetUsnEnumBatch(char16_t letter, std::size_t records) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  if (Volume* volume = internal::FindVolume(letter)) volume->batch = records;
}

void SetUsnEnumStuck(char16_t letter, bool stuck) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  if (Volume* volume = internal::FindVolume(letter)) volume->stuck = stuck;
}

std::optional<JournalState> QueryNtfsJournal(char16_t letter) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  const Volume* volume = internal::FindVolume(letter);
  if (volume == nullptr) return std::nullopt;
  return JournalState{volume->journalActive, volume->maximumSize, volume->allocationDelta};
}

std::vector<VolumeRecord> NtfsVolumeRecords(char16_t letter) {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.lock);
  Volume* volume = internal::FindVolume(letter);
  if (volume == nullptr) return {};
  // Rereading may renumber the changes, which a running enumeration with a USN range will notice.
  if (volume->mirrored) internal::ReadMirror(letter, *volume);
  return volume->records;
}

}  // namespace winsim::test
