/*
 * Finds a drive's changed files in two passes over its file table. FindTimeBoundary gathers
 * folders and files in the first pass, turns the time threshold into a USN by probing the change
 * times of some files, and leaves that boundary and the folder map in the letter's Drive slot.
 * EmitChangedFiles reads the table again, keeps the files at or above the boundary, rebuilds their
 * paths from the stored map and passes them to the host. So BindNtdll must run before
 * FindTimeBoundary, that before EmitChangedFiles, and FreeFolderMap or Clear only afterwards.
 */
#include "scan/UsnVolume.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/PathTests.h"
#include "repair/Quarantine.h"
#include "scan/FolderWalk.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/usnjournal.h"

namespace pellan3 {
namespace {

// The greatest LONGLONG has three uses: no boundary known, the open upper USN limit of the table
// request, and the change time assumed for a file that cannot be opened, which no threshold
// exceeds.
constexpr LONGLONG kNoBoundary = 0x7FFFFFFFFFFFFFFFLL;
constexpr DWORD kTableBufferSize = 0x80000;
constexpr ULONGLONG kJournalMaximumSize = 0x4000000;
constexpr ULONGLONG kJournalAllocationDelta = 0x200000;
constexpr std::size_t kMaxOpenAttempts = 100;
constexpr DWORD kProbeAccess = 0x120089;  // read data, attributes and extended attributes, control, synchronise
constexpr DWORD kInformationBufferSize = 1024;
constexpr std::size_t kChangeTimeAt = 24;  // in FILE_BASIC_INFORMATION

std::u16string RootOf(char16_t letter) { return std::u16string{letter, u':', u'\\'}; }

bool FileSystemIsNtfs(char16_t letter) {
  char16_t fileSystem[MAX_PATH + 1] = {};
  const std::u16string root = RootOf(letter);
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1))
    return false;
  return winsim::ToLower(fileSystem) == u"ntfs";
}

// Newest first: the greater USN first; equal USNs by reference, so the order is total.
bool NewerFirst(const UsnFileEntry& a, const UsnFileEntry& b) {
  if (a.usn != b.usn) return a.usn > b.usn;
  return a.reference < b.reference;
}

}  // namespace

// The binary search relies on change times falling along the list as the USNs do, so that the new
// entries form a run at the front. With five entries of which 0 to 2 are new, middle goes 2 (new,
// low = 2), 3 (old, high = 3), then 2 again, and the USN of entry 2 is the answer.
std::optional<LONGLONG> SearchTimeBoundary(const std::vector<UsnFileEntry>& newestFirst, std::size_t oldestIndex,
                                           LONGLONG threshold, const ChangeTimeProbe& probe) {
  if (oldestIndex >= newestFirst.size()) return std::nullopt;
  // How far back the journal reaches: the oldest file that can still be opened.
  std::optional<LONGLONG> reach;
  std::size_t attempts = 0;
  // The condition tests index before lowering it, so the body sees oldestIndex down to 0, toward
  // newer files, and the unsigned value never wraps inside it.
  for (std::size_t index = oldestIndex + 1; index-- > 0 && attempts < kMaxOpenAttempts; ++attempts) {
    reach = probe(newestFirst[index]);
    if (reach) break;
  }
  if (!reach || *reach > threshold) return std::nullopt;

  // Changed at or after the threshold (an unopenable file counts as new), with a USN.
  auto isNew = [&](std::size_t index) {
    const LONGLONG changed = probe(newestFirst[index]).value_or(kNoBoundary);
    return threshold <= changed && newestFirst[index].usn != 0;
  };
  std::size_t low = 0;
  std::size_t high = newestFirst.size();
  std::size_t middle = low + (high - low) / 2;
  bool middleIsNew = isNew(middle);
  // Halving rounds down, so middle stays below high and the probe never reads at size(). The loop
  // ends once middle falls back on low; the last isNew call is for that entry and tells a real
  // boundary from a list without any new file.
  while (middle != low && middle != high) {
    if (middleIsNew) low = middle;
    else high = middle;
    middle = low + (high - low) / 2;
    middleIsNew = isNew(middle);
  }
  // The search ends on `low`: new unless no entry is (then it is the newest, probed last).
  if (!middleIsNew) return newestFirst.front().usn == kNoBoundary ? kNoBoundary : newestFirst.front().usn + 1;
  return newestFirst[middle].usn;
}

UsnVolume::UsnVolume(IUsnVolumeHost& host) : host_(host) {
  // A default entry has USN 0, which every file would reach; the greatest USN keeps ordinary files
  // from matching before a search has run.
  for (Drive& drive : drives_) drive.boundary.usn = kNoBoundary;
}

UsnVolume::~UsnVolume() { Clear(); }

int UsnVolume::DriveIndex(char16_t letter) {
  const char16_t lower = ToLowerW(letter);
  return lower >= u'a' && lower <= u'z' ? lower - u'a' : -1;
}

// With either function missing, QueryChangeTime answers null for every entry, the search finds no
// file to measure the journal's reach by, and FindTimeBoundary returns false.
void UsnVolume::BindNtdll() {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  ntCreateFile_ = ntdll != nullptr ? reinterpret_cast<NtCreateFileFn>(GetProcAddress(ntdll, "NtCreateFile")) : nullptr;
  ntQueryInformationFile_ =
      ntdll != nullptr ? reinterpret_cast<NtQueryInformationFileFn>(GetProcAddress(ntdll, "NtQueryInformationFile"))
                       : nullptr;
}

void UsnVolume::ResetDrive(Drive& drive) {
  if (drive.volume != INVALID_HANDLE_VALUE) CloseHandle(drive.volume);
  drive.volume = INVALID_HANDLE_VALUE;
  drive.folders.clear();
  // clear() would keep the capacity; the swap gives back the memory of a list that has one entry
  // per file of the volume.
  std::vector<UsnFileEntry>().swap(drive.files);
  drive.boundary = UsnFileEntry{kNoBoundary, 0};
}

void UsnVolume::Clear() {
  for (Drive& drive : drives_) ResetDrive(drive);
}

UsnVolume::Drive* UsnVolume::DriveOf(char16_t letter) {
  const int index = DriveIndex(letter);
  return index < 0 ? nullptr : &drives_[static_cast<std::size_t>(index)];
}

LONGLONG UsnVolume::BoundaryUsn(char16_t letter) const {
  const int index = DriveIndex(letter);
  return index < 0 ? kNoBoundary : drives_[static_cast<std::size_t>(index)].boundary.usn;
}

bool UsnVolume::HoldsVolume(char16_t letter) const {
  const int index = DriveIndex(letter);
  return index >= 0 && drives_[static_cast<std::size_t>(index)].volume != INVALID_HANDLE_VALUE;
}

void UsnVolume::FreeFolderMap(char16_t letter) {
  if (Drive* drive = DriveOf(letter)) drive->folders.clear();
}

HANDLE UsnVolume::OpenVolume(char16_t letter, Drive& drive) {
  if (drive.volume != INVALID_HANDLE_VALUE) return drive.volume;
  // Without a trailing backslash the name means the volume itself, which the device controls need,
  // not its root folder. A failed open leaves INVALID_HANDLE_VALUE in the slot, so the next call
  // tries again.
  const char16_t device[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  drive.volume = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return drive.volume;
}

bool UsnVolume::QueryJournal(HANDLE volume) {
  USN_JOURNAL_DATA journal{};
  DWORD returned = 0;
  return DeviceIoControl(volume, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &journal, sizeof journal, &returned, nullptr) !=
         FALSE;
}

bool UsnVolume::OpenJournal(char16_t letter) {
  Drive* drive = DriveOf(letter);
  if (drive == nullptr || !FileSystemIsNtfs(letter)) return false;
  const HANDLE volume = OpenVolume(letter, *drive);
  if (volume == INVALID_HANDLE_VALUE) return false;
  if (QueryJournal(volume)) return true;
  // This must still be the error of the failed journal query, so no other system call may come
  // between the two.
  if (GetLastError() == ERROR_JOURNAL_NOT_ACTIVE) {
    // This scan walks the drive; the next one finds the journal.
    CREATE_USN_JOURNAL_DATA sizes{kJournalMaximumSize, kJournalAllocationDelta};
    DWORD returned = 0;
    DeviceIoControl(volume, FSCTL_CREATE_USN_JOURNAL, &sizes, sizeof sizes, nullptr, 0, &returned, nullptr);
  }
  return false;
}

// When a pass fails, visit may already have run for earlier records. Both callers therefore only
// gather in it and act on what they gathered after a true answer.
bool UsnVolume::ReadTable(Drive& drive, const std::function<void(const UsnRecordView&)>& visit) {
  std::vector<BYTE> buffer(kTableBufferSize);
  // Start at reference 0 and accept USNs from 0 to the greatest, so the enumeration filters
  // nothing out by USN.
  MFT_ENUM_DATA_V0 request{0, 0, kNoBoundary};
  while (true) {
    if (host_.StopRequested()) return false;
    DWORD returned = 0;
    // The end of the table arrives as a failed call with ERROR_HANDLE_EOF, the one way this
    // function answers true.
    if (!DeviceIoControl(drive.volume, FSCTL_ENUM_USN_DATA, &request, sizeof request, buffer.data(),
                         kTableBufferSize, &returned, nullptr))
      return GetLastError() == ERROR_HANDLE_EOF;
    ULONGLONG next = 0;
    if (!WalkUsnAnswer(buffer.data(), std::min<DWORD>(returned, kTableBufferSize), &next, visit)) return false;
    if (next <= request.StartFileReferenceNumber) return false;  // the volume would answer the same again
    request.StartFileReferenceNumber = next;
  }
}

std::optional<LONGLONG> UsnVolume::QueryChangeTime(const Drive& drive, const UsnFileEntry& entry) const {
  if (ntCreateFile_ == nullptr || ntQueryInformationFile_ == nullptr || drive.volume == INVALID_HANDLE_VALUE)
    return std::nullopt;
  ULONGLONG reference = entry.reference;
  // Opening by file id takes the eight raw bytes of the reference as the name, not text, and the
  // volume handle as root. The name points at the local copy, which must live until the call
  // returns.
  UNICODE_STRING name{sizeof reference, sizeof reference, reinterpret_cast<char16_t*>(&reference)};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), drive.volume, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK status{};
  HANDLE file = INVALID_HANDLE_VALUE;
  if (ntCreateFile_(&file, kProbeAccess, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_OPEN_BY_FILE_ID, nullptr, 0) != STATUS_SUCCESS)
    return std::nullopt;
  // A file that opened but tells no time counts as one that cannot be opened.
  std::optional<LONGLONG> changed;
  alignas(8) BYTE information[kInformationBufferSize] = {};
  if (ntQueryInformationFile_(file, &status, information, kInformationBufferSize, FileBasicInformation) ==
      STATUS_SUCCESS) {
    LONGLONG time = 0;
    // Creation, last access and last write time, 8 bytes each, come first, so the change time
    // starts at byte 24.
    std::memcpy(&time, information + kChangeTimeAt, sizeof time);
    changed = time;
  }
  CloseHandle(file);
  return changed;
}

bool UsnVolume::FindTimeBoundary(char16_t letter, LONGLONG threshold) {
  Drive* drive = DriveOf(letter);
  if (drive == nullptr) return false;
  if (OpenVolume(letter, *drive) == INVALID_HANDLE_VALUE || !QueryJournal(drive->volume)) return false;
  drive->folders.clear();
  std::vector<UsnFileEntry>().swap(drive->files);
  drive->boundary = UsnFileEntry{kNoBoundary, 0};
  const bool read = ReadTable(*drive, [drive](const UsnRecordView& record) {
    if (record.IsDirectory()) {
      drive->folders[record.reference] = Folder{record.parent, record.name};
      return;
    }
    drive->files.push_back(UsnFileEntry{record.usn, record.reference});
    // During the pass the boundary holds the oldest non-zero USN seen, with its reference, so that
    // the entry can be found again after sorting; the searched boundary replaces it below.
    if (record.usn != 0 && record.usn < drive->boundary.usn) drive->boundary = UsnFileEntry{record.usn, record.reference};
  });
  std::vector<UsnFileEntry> files;
  files.swap(drive->files);  // the list lives only for this search
  if (!read) return false;
  std::sort(files.begin(), files.end(), NewerFirst);
  // The greatest USN is in front, so a zero there means that no file has one.
  if (files.empty() || files.front().usn == 0) return false;

  const auto oldest = std::find_if(files.begin(), files.end(), [&](const UsnFileEntry& entry) {
    return entry.usn == drive->boundary.usn && entry.reference == drive->boundary.reference;
  });
  const auto boundary = SearchTimeBoundary(files, static_cast<std::size_t>(oldest - files.begin()), threshold,
                                           [&](const UsnFileEntry& entry) { return QueryChangeTime(*drive, entry); });
  if (!boundary) return false;
  drive->boundary.usn = *boundary;
  return true;
}

// Names are gathered from the file upward and joined in reverse: a.txt, Logs, Data on drive C
// become C:\Data\Logs\a.txt. The pointers refer into the folder map, which must not change
// meanwhile.
std::optional<std::u16string> UsnVolume::BuildFullPath(char16_t letter, const Drive& drive, ULONGLONG parent,
                                                       const std::u16string& name) const {
  std::vector<const std::u16string*> names{&name};
  std::set<ULONGLONG> seen;
  while (parent != kNtfsRootReference) {
    // names also counts the file itself, so a size above 1024 means 1024 folders were climbed
    // without reaching the root. A parent seen before is a cycle.
    if (names.size() > kMaxFolderDepth || !seen.insert(parent).second) return std::nullopt;
    const auto folder = drive.folders.find(parent);
    if (folder == drive.folders.end()) return std::nullopt;
    names.push_back(&folder->second.name);
    parent = folder->second.parent;
  }
  std::u16string path = RootOf(letter);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path += **it;
    if (std::next(it) != names.rend()) path += u'\\';
  }
  return path;
}

bool UsnVolume::EmitChangedFiles(char16_t letter) {
  Drive* drive = DriveOf(letter);
  if (drive == nullptr) return false;
  if (OpenVolume(letter, *drive) == INVALID_HANDLE_VALUE || !QueryJournal(drive->volume)) return false;
  // The whole table is read before anything is handed over, so a failed pass leaves the drive to
  // the walk with nothing reported twice.
  std::vector<std::pair<ULONGLONG, std::u16string>> changed;  // parent and name
  // The comparison below includes the boundary, since it is the USN of the oldest file found to be
  // new. If none was new it lies one above the newest, and only files changed since the first pass
  // can reach it.
  const LONGLONG boundary = drive->boundary.usn;
  const bool read = ReadTable(*drive, [&](const UsnRecordView& record) {
    if (!record.IsDirectory() && record.usn >= boundary) changed.emplace_back(record.parent, record.name);
  });
  if (!read) return false;
  const std::vector<std::u16string>& prefixes = host_.ExcludedPrefixes();
  for (const auto& [parent, name] : changed) {
    const auto path = BuildFullPath(letter, *drive, parent, name);
    // A file whose folder chain is not in the map from FindTimeBoundary is passed over without a
    // message.
    if (!path || IsInQuarantineStore(path->c_str())) continue;
    const int prefix = FindPathPrefixIndex(path->c_str(), prefixes, true);
    if (prefix >= 0) {
      // The message carries a pointer into the host's own prefix list, not a copy.
      host_.SendEnumMessage(kEnumMsgLeftOut, kLeftOutByPrefix, reinterpret_cast<LONG_PTR>(prefixes[prefix].c_str()));
      continue;
    }
    // A host that ends the hand-over still gets true, because files already handed over would be
    // reported twice if the drive were walked.
    if (!host_.EmitChangedFile(path->c_str())) break;
  }
  return true;
}

}  // namespace pellan3
