// The upload log: the four record versions read, version 4 written, the cap of 1,000 newest
// records, an unknown version deleted, a cut record dropped, the one-day rule, and reloads only
// when the file changed.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "report/UploadLog.h"
#include "report/report_fixture.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/testctl.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Checks the upload log both as bytes on disk and through CUploadLog. WriteLog lays down a file as
// a four-byte version followed by records of fixed size, and ReadBack reads it without a
// CUploadLog. In the class there are two separate paths: AddRecord keeps new records pending until
// Save merges them into the file, while Load fills the list that WasUploadedRecently searches. A
// log must therefore be loaded before it is asked, but not before it is saved. In the file the
// oldest record comes first; in the loaded list the newest does.
const std::u16string kLogPath = u"C:\\logs\\uploadlog.dat";
// The same file as kLogPath, as the host sees it below the machine's root, so that tests can write
// raw bytes.
const std::string kLogHostPath = "drive_c/logs/uploadlog.dat";
const char16_t kMd5[] = u"00112233445566778899aabbccddeeff";

// A record with the given path, time text, MD5 text and SHA-1 first byte (0: all zero).
UploadLogRecord Record(const std::u16string& path, const std::u16string& time, LPCWSTR md5 = kMd5, BYTE sha1 = 0) {
  UploadLogRecord record = UploadLogRecordInit();
  // The texts are copied without a terminator and end at the zeros left from the initial record.
  // Nothing checks the length, so the texts must be shorter than their fields.
  std::copy(path.begin(), path.end(), record.path);
  std::copy(time.begin(), time.end(), record.time);
  record.size = 77;
  if (md5 != nullptr) std::copy_n(md5, winsim::WideLength(md5), record.md5);
  if (sha1 != 0) std::fill(std::begin(record.sha1), std::end(record.sha1), sha1);
  return record;
}

std::u16string Numbered(const char* stem, int n) { return winsim::Utf8ToUtf16(stem + std::to_string(n)); }

class UploadLogTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeFolder(u"C:\\logs"));
  }
  void TearDown() override {
    winsim::test::ResetClock();
    ReportTest::TearDown();
  }
  // A file of `version` holding `records`, each cut to the version's record size.
  void WriteLog(DWORD version, const std::vector<UploadLogRecord>& records, std::size_t recordSize = 0) const {
    // A version without a known size gives 0 here, so tests of such a version pass the size
    // themselves.
    if (recordSize == 0) recordSize = UploadLogRecordSize(version);
    std::string bytes(reinterpret_cast<const char*>(&version), 4);
    // Writing only the front part of the current record works because each version just adds
    // fields at the end of the one before.
    for (const UploadLogRecord& record : records) bytes.append(reinterpret_cast<const char*>(&record), recordSize);
    WriteHostFile(kLogHostPath, bytes);
  }
  std::vector<UploadLogRecord> ReadBack(UploadLogReadResult expected = UploadLogReadResult::kRead) const {
    std::vector<UploadLogRecord> records;
    EXPECT_EQ(ReadUploadLogFile(kLogPath, &records), expected);
    return records;
  }
  // Load decides by the file's last write time whether to read again, so tests set that time
  // themselves instead of relying on how fast they run.
  static bool SetLastWrite(const FILETIME& time) {
    // The right to write attributes is enough to set the time, and the content stays untouched.
    HANDLE file = CreateFileW(kLogPath.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool set = SetFileTime(file, nullptr, nullptr, &time) != FALSE;
    CloseHandle(file);
    return set;
  }
  // The local clock at the given local date (the machine's time zone is UTC).
  static void SetClock(WORD year, WORD month, WORD day, WORD hour) {
    winsim::test::SetSystemTime(Utc(year, month, day, hour));
  }
};

TEST_F(UploadLogTest, RecordSizesFollowTheVersions) {
  // Version 1 is 520 bytes of path, 64 of time and 4 of size, 588 in all. Version 2 adds 68 for
  // the MD5 text, version 3 adds 16 with the native path mark, and version 4 adds 20 for the
  // SHA-1. A size of 0 stands for an unknown version.
  const struct {
    DWORD version;
    DWORD size;
  } cases[] = {{0, 0}, {1, 588}, {2, 656}, {3, 672}, {4, 692}, {5, 0}};
  for (const auto& c : cases) EXPECT_EQ(UploadLogRecordSize(c.version), c.size) << c.version;
}

TEST_F(UploadLogTest, AVersion1FileIsReadWithoutDigestsAndRewrittenAsVersion4) {
  // The third record is given a SHA-1 on purpose, to show that the cut to 588 bytes really loses
  // it.
  WriteLog(1, {Record(u"C:\\a.exe", u"2026-01-01 10:00:00"), Record(u"C:\\b.exe", u"2026-01-02 10:00:00"),
               Record(u"C:\\c.exe", u"2026-01-03 10:00:00", kMd5, 0x5A)});
  std::vector<UploadLogRecord> read = ReadBack();
  ASSERT_EQ(read.size(), 3u);
  for (const UploadLogRecord& record : read) {
    EXPECT_EQ(record.md5[0], 0);  // cut off by version 1
    EXPECT_TRUE(std::all_of(std::begin(record.sha1), std::end(record.sha1), [](BYTE b) { return b == 0; }));
    // The size lies within the first 588 bytes, so it survives even in version 1.
    EXPECT_EQ(record.size, 77u);
  }
  CUploadLog log(kLogPath);
  log.AddRecord(Record(u"C:\\d.exe", u"2026-01-04 10:00:00", kMd5, 0x11));
  ASSERT_TRUE(log.Save());
  EXPECT_EQ(log.PendingRecordCount(), 0u);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(kLogPath.c_str(), GetFileExInfoStandard, &data));
  // Three old records and the new one, all at the version 4 size: 4 + 4 * 692 = 2772 bytes.
  EXPECT_EQ(data.nFileSizeLow, 4u + 4u * 692u);
  read = ReadBack();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(std::u16string(read[0].path), u"C:\\a.exe");
  EXPECT_EQ(std::u16string(read[3].path), u"C:\\d.exe");
  EXPECT_EQ(std::u16string(read[3].md5), kMd5);
  // The last SHA-1 byte shows that the record was written to its very end.
  EXPECT_EQ(read[3].sha1[19], 0x11);
}

TEST_F(UploadLogTest, EveryVersionKeepsTheFieldsItHas) {
  // One full record is written in each version, so a field that comes back empty was lost by that
  // version and not by the test.
  UploadLogRecord full = Record(u"C:\\v.exe", u"2026-02-02 02:02:02", kMd5, 0x22);
  full.nativePath = 1;
  const struct {
    DWORD version;
    bool md5, native, sha1;
  } cases[] = {{1, false, false, false}, {2, true, false, false}, {3, true, true, false}, {4, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    WriteLog(c.version, {full});
    const std::vector<UploadLogRecord> read = ReadBack();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(std::u16string(read[0].time), u"2026-02-02 02:02:02");
    EXPECT_EQ(std::u16string(read[0].md5), c.md5 ? kMd5 : u"");
    EXPECT_EQ(read[0].nativePath, c.native ? 1 : 0);
    EXPECT_EQ(read[0].sha1[0], c.sha1 ? 0x22 : 0);
  }
}

TEST_F(UploadLogTest, TextsWithoutTerminatorAreEndedInsideTheirFields) {
  UploadLogRecord record = Record(u"", u"");
  // Fills the fields to the last character, as a damaged file might. Without an end set by the
  // reader, a text would run on into the next field.
  std::fill(std::begin(record.path), std::end(record.path), u'p');
  std::fill(std::begin(record.time), std::end(record.time), u't');
  std::fill(std::begin(record.md5), std::end(record.md5), u'm');
  WriteLog(4, {record});
  const std::vector<UploadLogRecord> read = ReadBack();
  ASSERT_EQ(read.size(), 1u);
  // The fields hold 260, 32 and 34 characters; the last one of each is given up for the
  // terminator.
  EXPECT_EQ(winsim::WideLength(read[0].path), 259u);
  EXPECT_EQ(winsim::WideLength(read[0].time), 31u);
  EXPECT_EQ(winsim::WideLength(read[0].md5), 33u);
}

TEST_F(UploadLogTest, AFullLogDropsItsOldestRecordForANewOne) {
  std::vector<UploadLogRecord> records;
  // Exactly as many records as the cap allows, so a single new one forces a drop.
  for (int n = 1; n <= 1000; ++n) records.push_back(Record(Numbered("C:\\old", n), u"2026-01-01 00:00:00"));
  WriteLog(4, records);
  CUploadLog log(kLogPath);
  log.AddRecord(Record(u"C:\\new.exe", u"2026-01-02 00:00:00"));
  ASSERT_TRUE(log.Save());
  const std::vector<UploadLogRecord> read = ReadBack();
  ASSERT_EQ(read.size(), 1000u);
  // 1001 records are one too many, so old1 goes. The others move up by one and the new record
  // takes the last place, index 999.
  EXPECT_EQ(std::u16string(read[0].path), u"C:\\old2");
  EXPECT_EQ(std::u16string(read[998].path), u"C:\\old1000");
  EXPECT_EQ(std::u16string(read[999].path), u"C:\\new.exe");
}

TEST_F(UploadLogTest, MoreThan1000NewRecordsKeepOnlyTheNewest1000) {
  WriteLog(4, {Record(u"C:\\old", u"2026-01-01 00:00:00")});
  CUploadLog log(kLogPath);
  for (int n = 1; n <= 1002; ++n) log.AddRecord(Record(Numbered("C:\\new", n), u"2026-01-02 00:00:00"));
  ASSERT_TRUE(log.Save());
  const std::vector<UploadLogRecord> read = ReadBack();
  // One old and 1002 new records make 1003. The first three go: old, new1 and new2, which leaves
  // new3 in front.
  ASSERT_EQ(read.size(), 1000u);
  EXPECT_EQ(std::u16string(read[0].path), u"C:\\new3");
  EXPECT_EQ(std::u16string(read[999].path), u"C:\\new1002");
}

TEST_F(UploadLogTest, AnUnknownVersionIsDeletedByLoadAndReplacedBySave) {
  // The size is given because version 5 has none of its own; without it no record bytes would be
  // written.
  WriteLog(5, {Record(u"C:\\x.exe", u"2026-01-01 00:00:00")}, 692);
  {
    CUploadLog log(kLogPath);
    DWORD changed = 0;
    log.Load(&changed);
    // The file counts as changed although nothing could be loaded from it.
    EXPECT_EQ(changed, 1u);
    EXPECT_TRUE(log.LoadedRecords().empty());
    EXPECT_EQ(GetFileAttributesW(kLogPath.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  // Load has just deleted the file, so it is written again for Save to meet the unknown version by
  // itself.
  WriteLog(5, {Record(u"C:\\x.exe", u"2026-01-01 00:00:00")}, 692);
  CUploadLog log(kLogPath);
  log.AddRecord(Record(u"C:\\only.exe", u"2026-01-02 00:00:00"));
  ASSERT_TRUE(log.Save());
  const std::vector<UploadLogRecord> read = ReadBack();
  // The version 5 record is not carried over, as its layout is unknown.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(std::u16string(read[0].path), u"C:\\only.exe");
}

TEST_F(UploadLogTest, ACutRecordIsDroppedAndAShortFileLeavesTheListAlone) {
  // The explicit length 4 is needed because the string constructor would otherwise stop at the
  // first zero byte. The ten bytes behind the version are far short of a record.
  WriteHostFile(kLogHostPath, std::string("\x04\0\0\0", 4) + std::string(10, 'x'));
  EXPECT_TRUE(ReadBack().empty());
  WriteLog(4, {Record(u"C:\\a.exe", u"2026-01-01 00:00:00")});
  CUploadLog log(kLogPath);
  log.Load(nullptr);
  ASSERT_EQ(log.LoadedRecords().size(), 1u);
  // Two bytes are not even a whole version. Unlike a missing file, which empties the list, this
  // keeps the record loaded before.
  WriteHostFile(kLogHostPath, std::string("\x04\0", 2));
  // A new stamp makes sure that Load really tries the file again.
  ASSERT_TRUE(SetLastWrite(Utc(2020, 5, 5)));
  DWORD changed = 0;
  log.Load(&changed);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(log.LoadedRecords().size(), 1u);
  ReadBack(UploadLogReadResult::kUnreadable);
}

TEST_F(UploadLogTest, AFailedWriteLeavesTheOldFileWholeAndKeepsTheNewRecords) {
  WriteLog(4, {Record(u"C:\\a.exe", u"2026-01-01 00:00:00"), Record(u"C:\\b.exe", u"2026-01-02 00:00:00")});
  CUploadLog log(kLogPath);
  log.AddRecord(Record(u"C:\\new.exe", u"2026-01-03 00:00:00"));
  // Save writes a second file with .new at its end and then moves it over the log. Failing either
  // call covers both steps at which the old log could be harmed.
  for (const char* call : {"WriteFile", "MoveFileExW"}) {
    SCOPED_TRACE(call);
    winsim::test::InjectFault(call, ERROR_DISK_FULL);
    EXPECT_FALSE(log.Save());
    // The faults are lifted before the checks, so that they see the real state of the files.
    winsim::test::ClearFaults();
    // The record stays pending after a failure. The same log object goes through both rounds, so a
    // record lost in the first would show in the second.
    EXPECT_EQ(log.PendingRecordCount(), 1u);
    const std::vector<UploadLogRecord> read = ReadBack();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(std::u16string(read[1].path), u"C:\\b.exe");
    EXPECT_EQ(GetFileAttributesW((kLogPath + u".new").c_str()), INVALID_FILE_ATTRIBUTES);
  }
  ASSERT_TRUE(log.Save());
  // The two old records and the one kept through both failures.
  EXPECT_EQ(ReadBack().size(), 3u);
}

TEST_F(UploadLogTest, LoadSortsNewestFirstAndRereadsOnlyAChangedFile) {
  // Written out of order on purpose, so the order after Load can only come from sorting by time.
  WriteLog(4, {Record(u"C:\\mid", u"2026-01-02 00:00:00"), Record(u"C:\\new", u"2026-01-03 00:00:00"),
               Record(u"C:\\old", u"2026-01-01 00:00:00")});
  ASSERT_TRUE(SetLastWrite(Utc(2021, 1, 1)));
  CUploadLog log(kLogPath);
  DWORD changed = 0;
  log.Load(&changed);
  EXPECT_EQ(changed, 1u);
  std::vector<UploadLogRecord> loaded = log.LoadedRecords();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(std::u16string(loaded[0].path), u"C:\\new");
  EXPECT_EQ(std::u16string(loaded[2].path), u"C:\\old");
  // New bytes under the same stamp are not read.
  WriteLog(4, {Record(u"C:\\other", u"2026-01-05 00:00:00")});
  ASSERT_TRUE(SetLastWrite(Utc(2021, 1, 1)));
  log.Load(&changed);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(log.LoadedRecords().size(), 3u);
  ASSERT_TRUE(SetLastWrite(Utc(2021, 1, 2)));
  log.Load(&changed);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(log.LoadedRecords().size(), 1u);
  // A missing file empties the list.
  ASSERT_TRUE(DeleteFileW(kLogPath.c_str()));
  log.Load(&changed);
  EXPECT_TRUE(log.LoadedRecords().empty());
}

TEST_F(UploadLogTest, OneDayRuleMatchesMd5AndSha1) {
  // The rows below are measured against 2026-03-10 12:00. 2026-03-09 13:00 is 23 hours back and
  // counts, while 11:00 that day is 25 hours back and does not.
  SetClock(2026, 3, 10, 12);
  BYTE sha1[20];
  std::fill(std::begin(sha1), std::end(sha1), BYTE{0x33});
  // The time difference counts in both directions, so a record 23 hours ahead is recent too. An
  // all-zero SHA-1 in the record leaves the MD5 to decide, and the MD5 text is compared with its
  // case. A time that cannot be read makes the record count as not recent.
  const struct {
    const char* name;
    UploadLogRecord record;
    bool recent;
  } cases[] = {
      {"23 hours ago, same digests", Record(u"C:\\f", u"2026-03-09 13:00:00", kMd5, 0x33), true},
      {"25 hours ago", Record(u"C:\\f", u"2026-03-09 11:00:00", kMd5, 0x33), false},
      {"23 hours ahead", Record(u"C:\\f", u"2026-03-11 11:00:00", kMd5, 0x33), true},
      {"another SHA-1", Record(u"C:\\f", u"2026-03-10 11:00:00", kMd5, 0x44), false},
      {"no SHA-1 in the record", Record(u"C:\\f", u"2026-03-10 11:00:00", kMd5, 0), true},
      {"another MD5", Record(u"C:\\f", u"2026-03-10 11:00:00", u"ffffffffffffffffffffffffffffffff", 0x33), false},
      {"MD5 in upper case", Record(u"C:\\f", u"2026-03-10 11:00:00", u"00112233445566778899AABBCCDDEEFF", 0x33),
       false},
      {"time of five numbers", Record(u"C:\\f", u"2026-03-10 11:00", kMd5, 0x33), false},
      {"time with a zero month", Record(u"C:\\f", u"2026-00-10 11:00:00", kMd5, 0x33), false},
      {"time that is no time", Record(u"C:\\f", u"yesterday", kMd5, 0x33), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(4, {c.record});
    // A new log for each row has no stamp to compare with, so it reads the file even if two rows
    // were written at the same moment.
    CUploadLog log(kLogPath);
    log.Load(nullptr);
    EXPECT_EQ(log.WasUploadedRecently(kMd5, sha1), c.recent);
  }
}

TEST_F(UploadLogTest, AMadeRecordCarriesTheLocalTimeAndIsRecentAtOnce) {
  SetClock(2026, 4, 5, 6);
  BYTE sha1[20] = {1, 2, 3};
  const UploadLogRecord record = MakeUploadLogRecord(u"C:\\m.exe", 1234, kMd5, true, sha1);
  // Compares only up to the hour, since the clock may move on before the record is made.
  EXPECT_EQ(std::u16string(record.time).substr(0, 14), u"2026-04-05 06:");
  EXPECT_EQ(record.size, 1234u);
  EXPECT_EQ(record.nativePath, 1);
  CUploadLog writer(kLogPath);
  writer.AddRecord(record);
  ASSERT_TRUE(writer.Save());
  // A second log object has nothing but the file, so the time and both digests must survive being
  // written and read.
  CUploadLog reader(kLogPath);
  reader.Load(nullptr);
  EXPECT_TRUE(reader.WasUploadedRecently(kMd5, sha1));
}

}  // namespace
}  // namespace pellan3::testing

namespace pellan3::testing {
namespace {

// The other process of the two-process test: run by the test below as this same program, with
// the machine and the number of uploads to log in its environment. It logs each upload with its
// own save, as the uploader does, and skips itself in an ordinary run.
constexpr char kChildCount[] = "PELLAN3_UPLOAD_LOG_CHILD";

void LogUploads(const char* stem, int count) {
  for (int n = 0; n < count; ++n) {
    // Every record gets its own log object and save, so each save has to pick up what the other
    // process wrote in the meantime.
    CUploadLog log(kLogPath);
    // The MD5 field carries the stem and number instead of a digest. That makes each upload unique
    // and lets the other process look it up by name.
    const std::u16string md5 = winsim::Utf8ToUtf16(std::string(stem) + std::to_string(n));
    log.AddRecord(MakeUploadLogRecord(Numbered(stem, n).c_str(), 1, md5.c_str(), false, nullptr));
    // A failed ASSERT leaves only this helper, but the test is still marked as failed, which for
    // the child shows in its exit code.
    ASSERT_TRUE(log.Save());
  }
}

TEST(UploadLogOtherProcess, LogsItsUploads) {
  const char* count = std::getenv(kChildCount);
  if (count == nullptr) GTEST_SKIP() << "run by UploadLogTest.TwoProcessesKeepEachOthersRecordsTheCapAndTheOneDayRule";
  // The child must join the parent's machine before it touches the log, or both would write to
  // different files.
  ASSERT_TRUE(winsim::UseMachine(std::getenv("PELLAN3_MACHINE")));
  LogUploads("C:\\child", std::atoi(count));
}

TEST_F(UploadLogTest, TwoProcessesKeepEachOthersRecordsTheCapAndTheOneDayRule) {
  constexpr int kEach = 40;
  std::vector<UploadLogRecord> old;
  // 990 records leave room for only ten, so the cap is passed while both processes are still
  // saving.
  for (int n = 1; n <= 990; ++n) old.push_back(Record(Numbered("C:\\old", n), u"2020-01-01 00:00:00"));
  WriteLog(4, old);
  // The other process: this program again, running only the test above.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=UploadLogOtherProcess.LogsItsUploads";
  const std::string machine = "PELLAN3_MACHINE=" + root_;
  const std::string count = std::string(kChildCount) + "=" + std::to_string(kEach);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  // This is the child's whole environment, nothing is inherited. The strings are named locals
  // because the array only points to them.
  char* envp[] = {const_cast<char*>(machine.c_str()), const_cast<char*>(count.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp), 0);
  // Runs while the child is saving too; the saves of both are meant to interleave.
  LogUploads("C:\\parent", kEach);
  int status = 0;
  // The log is read only after the child has ended, and its exit code brings its failures into
  // this test.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Both processes' records are there, the oldest ones gave way, and the cap holds.
  const std::vector<UploadLogRecord> read = ReadBack();
  ASSERT_EQ(read.size(), 1000u);
  int parent = 0, fromChild = 0;
  for (const UploadLogRecord& record : read) {
    const std::u16string path = record.path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    parent += path.rfind(u"C:\\parent", 0) == 0 ? 1 : 0;
    fromChild += path.rfind(u"C:\\child", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(parent, kEach);
  EXPECT_EQ(fromChild, kEach);
  // 990 + 80 records are 70 over the cap, so old1 to old70 are gone and old71 is first.
  EXPECT_EQ(std::u16string(read[0].path), u"C:\\old" + winsim::Utf8ToUtf16(std::to_string(990 + 2 * kEach - 1000 + 1)));
  // What the other process sent today is not sent again here; what was sent years ago may be.
  CUploadLog log(kLogPath);
  log.Load(nullptr);
  // Without a SHA-1 on either side the MD5 field alone decides, here the text the child stored for
  // its eighth upload.
  EXPECT_TRUE(log.WasUploadedRecently(u"C:\\child7", nullptr));
  // The remaining old records all carry this MD5, but their time is in 2020, far more than a day
  // away.
  EXPECT_FALSE(log.WasUploadedRecently(u"00112233445566778899aabbccddeeff", nullptr));
}

}  // namespace
}  // namespace pellan3::testing
