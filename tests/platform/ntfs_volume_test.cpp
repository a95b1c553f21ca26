// The simulated NTFS volumes behind "\\.\X:": the change journal's query and creation, the
// enumeration of the master file table in USN records (in batches, to the end), the opening of a
// record by its reference number with its change time, and a volume mirrored from a drive folder.
#include <cstring>
#include <map>
#include <vector>

#include "files_test_util.h"
#include "winsim/filectl.h"
#include "winsim/ntfile.h"
#include "winsim/ntfsvolumectl.h"
#include "winsim/testctl.h"
#include "winsim/usnjournal.h"

namespace {

using pellan3::testing::FilesTest;
using winsim::test::VolumeRecord;

// A file reference number keeps the sequence number in its upper 16 bits and the record number in
// the lower 48. With this constant, record 70 becomes 0x0001000000000046.
constexpr ULONGLONG kSequence1 = 1ull << 48;

// Outcome of one control call. The vector keeps the full size offered, so just the first returned
// bytes are meaningful.
struct Answer {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
  std::vector<BYTE> bytes;
};

class NtfsVolumes : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // D: is made FAT32 to have a volume that must refuse the journal controls.
    return {{"drives", "D", "drive_d"}, {"drivefs", "D", "FAT32"}};
  }
  void SetUp() override {
    FilesTest::SetUp();
    HostDir("drive_d");
    volume_ = CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so tests can use volume_ without
    // checking it.
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(volume_);
    FilesTest::TearDown();
  }

  static Answer Control(HANDLE volume, DWORD code, const void* in, DWORD inSize, DWORD outSize) {
    Answer answer;
    answer.bytes.resize(outSize);
    answer.ok = DeviceIoControl(volume, code, const_cast<void*>(in), inSize, answer.bytes.data(), outSize,
                                &answer.returned, nullptr);
    // The last error is read on failure alone, since a successful call need not reset it; 0 then
    // stands for success.
    answer.error = answer.ok ? 0 : GetLastError();
    return answer;
  }
  Answer Enum(ULONGLONG start, DWORD outSize = 4096) const {
    // The USN range runs from 0 to the largest signed 64-bit value, so no record is left out for
    // its USN.
    MFT_ENUM_DATA_V0 request{start, 0, 0x7FFFFFFFFFFFFFFFLL};
    return Control(volume_, FSCTL_ENUM_USN_DATA, &request, sizeof request, outSize);
  }
  // Every record the enumeration gives from reference 0 on, by reference, and the answers needed.
  std::map<ULONGLONG, USN_RECORD_V2> EnumAll(int* answers = nullptr) const {
    std::map<ULONGLONG, USN_RECORD_V2> all;
    ULONGLONG start = 0;
    int count = 0;
    // Each answer starts with the 8-byte reference to continue from, followed by the records. That
    // value goes back in as the next start, until the call fails; ERROR_HANDLE_EOF is the one
    // expected way to end.
    while (true) {
      const Answer answer = Enum(start);
      if (!answer.ok) {
        EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_HANDLE_EOF));
        break;
      }
      ++count;
      std::memcpy(&start, answer.bytes.data(), sizeof start);
      for (DWORD at = 8; at < answer.returned;) {
        USN_RECORD_V2 record{};
        // Copies the fixed header without the name that follows it, as the name's length varies.
        // Records in the returned map therefore carry no name, and a test that needs one asks
        // NtfsVolumeRecords.
        std::memcpy(&record, answer.bytes.data() + at, kUsnRecordHeaderSize);
        EXPECT_EQ(record.RecordLength % 8, 0u);
        all[record.FileReferenceNumber] = record;
        // Records differ in length, so the step comes from the record itself. Multiples of 8 keep
        // the next header aligned.
        at += record.RecordLength;
      }
    }
    // Counts the successful answers; the closing end-of-file failure is not among them.
    if (answers != nullptr) *answers = count;
    return all;
  }
  // The change time NtQueryInformationFile tells of the record opened by reference; the open's
  // status in *status.
  LONGLONG ChangeTimeOf(ULONGLONG reference, NTSTATUS* status) const {
    // As in an open by number, the name is the 8 raw bytes of the reference, taken relative to the
    // volume handle.
    UNICODE_STRING name{8, 8, reinterpret_cast<char16_t*>(&reference)};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), volume_, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    HANDLE file = INVALID_HANDLE_VALUE;
    *status = NtCreateFile(&file, 0x120089, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_OPEN_BY_FILE_ID, nullptr, 0);
    // The -1 is a mere filler here; callers expecting a failure look at the status.
    if (*status != STATUS_SUCCESS) return -1;
    FILE_BASIC_INFORMATION basic{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
    CloseHandle(file);
    return basic.ChangeTime.QuadPart;
  }

  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

TEST_F(NtfsVolumes, AnUndescribedDriveHasNoJournalUntilOneIsCreated) {
  USN_JOURNAL_DATA journal{};
  Answer query = Control(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, sizeof journal);
  EXPECT_FALSE(query.ok);
  EXPECT_EQ(query.error, ERROR_JOURNAL_NOT_ACTIVE);
  EXPECT_FALSE(winsim::test::QueryNtfsJournal(u'C').has_value());

  // A maximum of 64 MiB and an allocation step of 2 MiB, read back below to show that both fields
  // arrive in the right place.
  CREATE_USN_JOURNAL_DATA sizes{0x4000000, 0x200000};
  // An input of 8 bytes covers the first field but not the second, and must be refused before a
  // journal is made.
  EXPECT_EQ(Control(volume_, FSCTL_CREATE_USN_JOURNAL, &sizes, 8, 0).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(Control(volume_, FSCTL_CREATE_USN_JOURNAL, &sizes, sizeof sizes, 0).ok);
  // Created through C: but asked for with a small c, so the drive letter has to match in either
  // case.
  const auto state = winsim::test::QueryNtfsJournal(u'c');
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->active);
  EXPECT_EQ(state->maximumSize, 0x4000000u);
  EXPECT_EQ(state->allocationDelta, 0x200000u);

  query = Control(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, sizeof journal);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(query.returned, sizeof journal);
  std::memcpy(&journal, query.bytes.data(), sizeof journal);
  EXPECT_EQ(journal.MaximumSize, 0x4000000u);
  EXPECT_EQ(Control(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, 55).error,
            static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(NtfsVolumes, TheJournalControlsAreNtfsOnes) {
  HANDLE fat = CreateFileW(u"\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(fat, INVALID_HANDLE_VALUE);
  CREATE_USN_JOURNAL_DATA sizes{0x4000000, 0x200000};
  // The three codes share one 16-byte input, which is not the request the enumeration takes.
  // ERROR_INVALID_FUNCTION must come from the file system and not from the arguments.
  for (DWORD code : {FSCTL_QUERY_USN_JOURNAL, FSCTL_CREATE_USN_JOURNAL, FSCTL_ENUM_USN_DATA})
    EXPECT_EQ(Control(fat, code, &sizes, sizeof sizes, 64).error, static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << code;
  CloseHandle(fat);
}

TEST_F(NtfsVolumes, TheTableIsGivenInRecordOrderInBatchesToItsEnd) {
  std::vector<VolumeRecord> records;
  for (ULONGLONG number = 100; number < 110; ++number) {
    VolumeRecord record;
    record.reference = kSequence1 | number;
    record.parent = kNtfsRootReference;
    // Two name lengths give two record sizes, so a reader that assumes a fixed step would lose its
    // place.
    record.name = number % 2 == 0 ? u"even.txt" : u"a-longer-name-of-an-odd-record.bin";
    record.usn = static_cast<LONGLONG>(number) * 0x100;
    record.changeTime = static_cast<LONGLONG>(number);
    records.push_back(record);
  }
  records[3].attributes = FILE_ATTRIBUTE_DIRECTORY;
  winsim::test::SetNtfsVolume(u'C', records, true);
  // All ten records would fit in the 4096 bytes Enum offers, so it is this limit that splits them
  // into answers of 4, 4 and 2.
  winsim::test::SetUsnEnumBatch(u'C', 4);

  int answers = 0;
  const auto all = EnumAll(&answers);
  EXPECT_EQ(answers, 3) << "10 records at 4 per answer";
  ASSERT_EQ(all.size(), records.size());
  for (const VolumeRecord& record : records) {
    const USN_RECORD_V2& seen = all.at(record.reference);
    EXPECT_EQ(seen.ParentFileReferenceNumber, kNtfsRootReference);
    EXPECT_EQ(seen.Usn, record.usn);
    EXPECT_EQ(seen.FileAttributes, record.attributes);
    EXPECT_EQ(seen.FileNameLength, record.name.size() * 2);
    EXPECT_EQ(seen.FileNameOffset, 60u);
    // Rounds up to a multiple of 8. The 8 characters of even.txt give 60 + 16 = 76, rounded to 80;
    // the 34 characters of the long name give 60 + 68 = 128, which stays.
    EXPECT_EQ(seen.RecordLength, (60 + record.name.size() * 2 + 7) / 8 * 8);
  }

  const Answer first = Enum(0);
  ULONGLONG next = 0;
  std::memcpy(&next, first.bytes.data(), sizeof next);
  // The first answer holds records 100 to 103. The value to continue from is a bare record number
  // without the sequence bits.
  EXPECT_EQ(next, 104u) << "the record number after the last one given";
  EXPECT_EQ(Enum(110).error, static_cast<DWORD>(ERROR_HANDLE_EOF));
  // After the 8 bytes for the next reference 64 remain, while record 100 needs 80.
  EXPECT_EQ(Enum(0, 8 + 64).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << "not one record fits";
}

TEST_F(NtfsVolumes, ARecordOpensByReferenceWithItsChangeTime) {
  VolumeRecord open{kSequence1 | 70, kNtfsRootReference, u"a.exe", 0x800, 131000000000000000LL};
  VolumeRecord locked{kSequence1 | 71, kNtfsRootReference, u"b.exe", 0x900, 131000000000000001LL};
  // The record is in the table but refuses to open, which must be told apart from number 72 below,
  // which does not exist.
  locked.openable = false;
  winsim::test::SetNtfsVolume(u'C', {open, locked}, true);
  NTSTATUS status = 0;
  EXPECT_EQ(ChangeTimeOf(open.reference, &status), open.changeTime);
  EXPECT_EQ(status, STATUS_SUCCESS);
  ChangeTimeOf(locked.reference, &status);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  ChangeTimeOf(kSequence1 | 72, &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NtfsVolumes, AMirroredVolumeNumbersChangesInTheOrderTheyHappened) {
  WriteHostFile("drive_c/data/new.txt", "n");
  WriteHostFile("drive_c/data/old.txt", "o");
  WriteHostFile("drive_c/mid.txt", "m");
  const LONGLONG base = 132000000000000000LL;
  // The change times run old, mid, new, unlike the order in which the files were written, so the
  // USN order checked below can come only from the times.
  ASSERT_TRUE(winsim::test::SetStoredChangeTime(u"C:\\data\\new.txt", winsim::U64ToFileTime(base + 300)));
  ASSERT_TRUE(winsim::test::SetStoredChangeTime(u"C:\\data\\old.txt", winsim::U64ToFileTime(base + 100)));
  ASSERT_TRUE(winsim::test::SetStoredChangeTime(u"C:\\mid.txt", winsim::U64ToFileTime(base + 200)));
  ASSERT_TRUE(winsim::test::MirrorNtfsVolume(u'C', true));

  std::map<std::u16string, VolumeRecord> byName;
  for (const VolumeRecord& record : winsim::test::NtfsVolumeRecords(u'C')) byName[record.name] = record;
  // Checked before the lookups because operator[] would quietly add an empty record for a missing
  // name.
  ASSERT_TRUE(byName.count(u"data") && byName.count(u"new.txt") && byName.count(u"old.txt") && byName.count(u"mid.txt"));
  EXPECT_NE(byName[u"data"].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(byName[u"new.txt"].parent, byName[u"data"].reference);
  EXPECT_EQ(byName[u"mid.txt"].parent, kNtfsRootReference);
  // Together the two comparisons prove old before mid before new, matching base + 100, + 200 and +
  // 300.
  EXPECT_LT(byName[u"old.txt"].usn, byName[u"mid.txt"].usn);
  EXPECT_LT(byName[u"mid.txt"].usn, byName[u"new.txt"].usn);
  EXPECT_GT(byName[u"old.txt"].usn, 0);

  NTSTATUS status = 0;
  EXPECT_EQ(ChangeTimeOf(byName[u"new.txt"].reference, &status), base + 300);
  EXPECT_EQ(status, STATUS_SUCCESS);

  // A file added later is in the next enumeration, and the others keep their numbers.
  WriteHostFile("drive_c/data/later.txt", "l");
  // MirrorNtfsVolume is not called again: the enumeration itself has to pick up the new file.
  const auto again = EnumAll();
  EXPECT_TRUE(again.count(byName[u"new.txt"].reference));
  EXPECT_EQ(again.size(), winsim::test::NtfsVolumeRecords(u'C').size());
  bool laterSeen = false;
  // The name is looked for here because the records from EnumAll do not carry it.
  for (const VolumeRecord& record : winsim::test::NtfsVolumeRecords(u'C')) laterSeen |= record.name == u"later.txt";
  EXPECT_TRUE(laterSeen);
}

TEST_F(NtfsVolumes, AnInjectedFaultFailsTheNamedControl) {
  winsim::test::SetNtfsVolume(u'C', {{kSequence1 | 70, kNtfsRootReference, u"a", 0x10, 1}}, true);
  // With these counts the first call passes, the second fails and the third passes again, as the
  // three lines below show.
  winsim::test::InjectFault("FSCTL_ENUM_USN_DATA", ERROR_GEN_FAILURE, 1, 1);
  EXPECT_TRUE(Enum(0).ok);
  EXPECT_EQ(Enum(0).error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(Enum(0).ok);
}

}  // namespace
