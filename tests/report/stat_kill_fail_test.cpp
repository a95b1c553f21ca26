// The kill-failure statistics: which removals are tracked, a failure added to the run's set once
// and reported at every failed end while an earlier run's file holds it, the expiry window, the
// saved file, and the switch.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "core/BaseServices.h"
#include "core/base_library_support.h"
#include "report/FileInfoRecord.h"
#include "report/StatKillFail.h"
#include "report/report_items.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/time.h"
#include "winsim/timectl.h"

namespace pellan3::testing {
namespace {

const std::u16string kStatsPath = u"C:\\stats\\zorlkl2.dat";
// The same file as kStatsPath, named the way the host-side helpers reach it. The two must change
// together.
const std::string kStatsHostPath = "drive_c/stats/zorlkl2.dat";

class StatKillFailTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
    CBlackWhiteRuleTypes::ResetForTesting();
    DWORD on = 1;
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on,
                          sizeof on),
              ERROR_SUCCESS);
    ASSERT_EQ(StatReporterEnsure(nullptr), 1);
    // The Store test starts without a statistics file, and creating a file does not create its
    // folder, so the folder has to be there first.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\stats", nullptr));
    // Position, value name, value data and name are joined into the key that EntryDigest spells
    // out, so a change here needs the same change there. The log text is not part of the key, but
    // an entry without one is not tracked.
    entry_.position = 3;
    entry_.valueName = u"Run";
    entry_.valueData = u"C:\\bad\\bad.exe";
    entry_.name = u"bad";
    entry_.logText = u"<rid=1>";
  }
  void TearDown() override {
    winsim::test::ResetClock();
    CBlackWhiteRuleTypes::ResetForTesting();
    BaseLibraryTest::TearDown();
  }
  // The digest of the test entry's key text "%d%s%s%s".
  static KillFailDigest KeyDigest(const std::u16string& key) {
    KillFailDigest digest{};
    // The length is in bytes and leaves out the closing zero: the 21 UTF-16 units of the test
    // entry's key are hashed as 42 bytes.
    EXPECT_EQ(BaseDigestMd5(key.data(), static_cast<DWORD>(key.size() * 2), digest.data()), 1);
    return digest;
  }
  KillFailDigest EntryDigest() const { return KeyDigest(u"3RunC:\\bad\\bad.exebad"); }
  // A statistics file saved `hoursAgo` before now, holding `digests`.
  void WriteStats(const std::vector<KillFailDigest>& digests, LONGLONG hoursAgo, const char* magic = "ZorLKF",
                  WORD version = 1) const {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two halves are joined to 64 bits before subtracting so that a borrow crosses between
    // them. FILETIME counts 100 ns steps, so three hours take off 108,000,000,000.
    const ULONGLONG saved = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                            static_cast<ULONGLONG>(hoursAgo * kFileTimeUnitsPerHour);
    // Value initialisation zeroes the fields that are not set below, the reserved bytes among
    // them.
    KillFailHeader header{};
    std::memcpy(header.magic, magic, 6);
    header.version = version;
    header.count = static_cast<DWORD>(digests.size());
    header.savedLow = static_cast<DWORD>(saved);
    header.savedHigh = static_cast<DWORD>(saved >> 32);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // Digests follow the header without padding, 16 bytes each, so a file with two of them has 64
    // + 32 = 96 bytes.
    for (const KillFailDigest& d : digests) bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
    WriteHostFile(kStatsHostPath, bytes);
  }
  std::vector<std::u16string> Records() {
    // Flushed first so that records still waiting in the reporter are counted.
    StatReporterFlush();
    auto count = Control<StandinStatRecordCountFn>("StandinStatRecordCount");
    auto record = Control<StandinStatRecordFn>("StandinStatRecord");
    std::vector<std::u16string> out;
    for (int i = 0; count != nullptr && i < count(); ++i) {
      // The first call, without a buffer, only asks for the length. The second offers one unit
      // more for the closing zero, which lands on the string's own terminator.
      std::u16string text(record(i, nullptr, 0), u'\0');
      record(i, text.data(), static_cast<int>(text.size() + 1));
      out.push_back(text);
    }
    return out;
  }
  static std::u16string ExpectedRecord(IFileInfo* info) {
    std::u16string fileInfo;
    // Built with the same function as the real record, so a comparison checks the type tag, the
    // line feed and the choice of item, not the file information text itself.
    BuildFileInfoRecord(info, &fileInfo);
    return u"<tp=kf>" + fileInfo + u"\n";
  }
  // One failed removal of `item`.
  static void FailedRemoval(CStatKillFail& stats, IDSScanResultItem* item) {
    stats.BeginItem(item);
    stats.EndItem(item, true);
  }

  FakeAutorunItem entry_;
};

TEST_F(StatKillFailTest, AFailureIsAddedOnceAndReportedAtEveryFailedEndWhileTheFileHoldsIt) {
  WriteStats({EntryDigest()}, 0);
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  CStatKillFail stats(kStatsPath);
  stats.SetEnabled(true);
  FailedRemoval(stats, item.item());
  FailedRemoval(stats, item.item());
  // Two failed removals leave one digest, because the set holds it once, while the reporter below
  // receives a record for each of them.
  EXPECT_EQ(stats.RunFailures(), KillFailDigestSet{EntryDigest()});
  const std::u16string expected = ExpectedRecord(item.info());
  EXPECT_EQ(Records(), (std::vector<std::u16string>{expected, expected}));
}

TEST_F(StatKillFailTest, AFailureNotInTheEarlierFileIsRecordedButNotReported) {
  WriteStats({KeyDigest(u"other")}, 0);
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  CStatKillFail stats(kStatsPath);
  stats.SetEnabled(true);
  FailedRemoval(stats, item.item());
  // The digest still enters the run's set although the file holds only another one, so Store can
  // save it and a later run can report it.
  EXPECT_EQ(stats.RunFailures().size(), 1u);
  EXPECT_TRUE(Records().empty());
}

TEST_F(StatKillFailTest, AFileOlderThanTheExpiryLoadsNothing) {
  const struct {
    const char* name;
    LONGLONG hoursAgo;
    const char* interval;  // "//dsconfig/kfinterval", null: the default 2
    bool loaded;
  } cases[] = {
      {"3 hours, limit 2", 3, nullptr, false},
      {"2 hours, limit 2", 2, nullptr, true},
      {"3 hours, limit 5", 3, "5", true},
  };
  // The limit is inclusive: a file two hours old still loads with the default of 2, while one of
  // three hours needs the interval raised to 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the interval back to its default, so no case depends on the one before it.
    CBlackWhiteRuleTypes::ResetForTesting();
    if (c.interval != nullptr) CBlackWhiteRuleTypes::Instance().kfinterval = std::atoi(c.interval);
    WriteStats({EntryDigest()}, c.hoursAgo);
    ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
    CStatKillFail stats(kStatsPath);
    stats.SetEnabled(true);
    FailedRemoval(stats, item.item());
    EXPECT_EQ(stats.EarlierFailures().size(), c.loaded ? 1u : 0u);
    EXPECT_EQ(Records().size(), c.loaded ? 1u : 0u);
    // Clears the reporter's records; otherwise the third case would count the second one's record
    // as well as its own.
    Control<StandinResetFn>("StandinReset")();
    stats.SetEnabled(false);  // nothing saved over the next case's file
  }
}

TEST_F(StatKillFailTest, DamagedOrForeignFilesLoadNothing) {
  const struct {
    const char* name;
    // 63 bytes is one short of the 64-byte header. The other two rows leave their bytes empty
    // because WriteStats makes their files.
    std::string bytes;
  } cases[] = {{"short header", std::string(63, '\0')}, {"other magic", ""}, {"other version", ""}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i == 0) WriteHostFile(kStatsHostPath, cases[i].bytes);
    // A fresh time and a matching digest leave the magic, which differs in its last letter, as the
    // only reason to refuse the file.
    if (i == 1) WriteStats({EntryDigest()}, 0, "ZorLKG");
    if (i == 2) WriteStats({EntryDigest()}, 0, "ZorLKF", 2);
    CStatKillFail stats(kStatsPath);
    stats.SetEnabled(true);
    EXPECT_FALSE(stats.Load());
    EXPECT_TRUE(stats.EarlierFailures().empty());
    // True here does not mean that a list was loaded. Only the first call tells how the read went,
    // and the earlier set stays empty.
    EXPECT_TRUE(stats.Load());  // read once per object
    stats.SetEnabled(false);
  }
}

TEST_F(StatKillFailTest, ACutDigestEndsTheListAndAMissingFileIsNoFailure) {
  CStatKillFail missing(kStatsPath);
  missing.SetEnabled(true);
  // A missing file counts as a successful load with no entries, unlike a file too short for its
  // header.
  EXPECT_TRUE(missing.Load());
  missing.SetEnabled(false);
  WriteStats({KeyDigest(u"a"), KeyDigest(u"b")}, 0);
  // Cut the file inside its second digest.
  std::string bytes(64 + 16 + 8, '\0');
  {
    std::ifstream in(HostPath(kStatsHostPath), std::ios::binary);
    // Reads 88 of the 96 bytes, so the header still announces two digests while only the first is
    // whole. The enclosing block closes the stream before the file is written again.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  WriteHostFile(kStatsHostPath, bytes);
  CStatKillFail stats(kStatsPath);
  stats.SetEnabled(true);
  EXPECT_TRUE(stats.Load());
  // The count in the header is not taken at its word: the half digest is dropped and the one
  // before it is kept.
  EXPECT_EQ(stats.EarlierFailures(), KillFailDigestSet{KeyDigest(u"a")});
  stats.SetEnabled(false);
}

TEST_F(StatKillFailTest, OnlyStartUpEntriesWithAPropertyFourAreTracked) {
  WriteStats({EntryDigest()}, 0);
  CStatKillFail stats(kStatsPath);
  stats.SetEnabled(true);
  // A type 4 item made without an entry, so there is nothing to build a key from.
  ReportItem plain(4, u"C:\\bad\\bad.exe");
  FailedRemoval(stats, plain.item());
  FakeAutorunItem silent = {};
  // This one is a start-up entry with a position but no log text, which is property 4, and that
  // alone keeps it from being tracked.
  silent.position = 3;
  ReportItem noProperty(1, u"C:\\bad\\bad.exe", &silent);
  FailedRemoval(stats, noProperty.item());
  EXPECT_TRUE(stats.RunFailures().empty());
  EXPECT_TRUE(Records().empty());
}

TEST_F(StatKillFailTest, OnlyTheFirstEntryAfterAResetIsTrackedAndAnEndedItemIsForgotten) {
  FakeAutorunItem second;
  second.position = 4;
  second.name = u"second";
  second.logText = u"<rid=2>";
  ReportItem first(1, u"C:\\bad\\bad.exe", &entry_);
  ReportItem other(1, u"C:\\bad\\other.exe", &second);
  CStatKillFail stats(kStatsPath);
  stats.SetEnabled(true);
  stats.BeginItem(first.item());
  // Two things are remembered separately: ending the item forgets it as the current one, but its
  // entry stays the one being followed. That is why the other entry below is ignored.
  stats.EndItem(first.item(), false);  // a removal that worked: nothing recorded
  // Another entry is not followed until the reset; its end does not count for the first.
  FailedRemoval(stats, other.item());
  EXPECT_TRUE(stats.RunFailures().empty());
  // The ended item is no longer current: its end alone counts for nothing.
  stats.EndItem(first.item(), true);
  EXPECT_TRUE(stats.RunFailures().empty());
  // The same entry again is followed.
  FailedRemoval(stats, first.item());
  EXPECT_EQ(stats.RunFailures(), KillFailDigestSet{EntryDigest()});
  // The reset frees the object to follow another entry but keeps the run's failures, so the next
  // failed removal brings the set to two.
  EXPECT_EQ(stats.ResetState(), 1u);
  FailedRemoval(stats, other.item());
  EXPECT_EQ(stats.RunFailures().size(), 2u);
}

TEST_F(StatKillFailTest, StoreWritesTheRunsFailuresOnceAfterEachNewOne) {
  FILETIME before{};
  GetSystemTimeAsFileTime(&before);
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  {
    CStatKillFail stats(kStatsPath);
    stats.SetEnabled(true);
    // Store returns true only when it has written something. It returns false with no failures and
    // again when nothing new was added since the last save.
    EXPECT_FALSE(stats.Store());  // nothing failed: nothing written
    EXPECT_EQ(GetFileAttributesW(kStatsPath.c_str()), INVALID_FILE_ATTRIBUTES);
    FailedRemoval(stats, item.item());
    EXPECT_TRUE(stats.Store());
    EXPECT_FALSE(stats.Store());  // saved already
  }
  std::ifstream in(HostPath(kStatsHostPath), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 64-byte header plus one 16-byte digest.
  ASSERT_EQ(bytes.size(), 64u + 16u);
  KillFailHeader header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(std::string(header.magic, 6), "ZorLKF");
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(header.count, 1u);
  const ULONGLONG saved = (static_cast<ULONGLONG>(header.savedHigh) << 32) | header.savedLow;
  // The time of saving is only bounded from below by the time taken at the start, since the clock
  // may move on in between.
  EXPECT_GE(saved, (static_cast<ULONGLONG>(before.dwHighDateTime) << 32) | before.dwLowDateTime);
  EXPECT_TRUE(std::all_of(std::begin(header.reserved), std::end(header.reserved), [](BYTE b) { return b == 0; }));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 64, EntryDigest().data(), 16));
  // The next run finds it and reports the repeat.
  CStatKillFail next(kStatsPath);
  next.SetEnabled(true);
  // A new object stands in for the next run. It takes the saved digest as an earlier failure, so
  // one failed removal is enough for a record.
  FailedRemoval(next, item.item());
  EXPECT_EQ(Records(), std::vector<std::u16string>{ExpectedRecord(item.info())});
}

TEST_F(StatKillFailTest, WithTheSwitchOffNothingIsReadRecordedOrWritten) {
  WriteStats({EntryDigest()}, 0);
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  {
    // SetEnabled is not called, so the object is off from the start. The file holds this entry's
    // digest, so with the switch on the same removal would be both recorded and reported.
    CStatKillFail stats(kStatsPath);
    FailedRemoval(stats, item.item());
    EXPECT_FALSE(stats.Load());
    EXPECT_TRUE(stats.EarlierFailures().empty());
    EXPECT_TRUE(stats.RunFailures().empty());
    EXPECT_FALSE(stats.Store());
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(StatKillFailTest, TheDefaultFileLiesInTheSuitesCommonDataFolder) {
  CStatKillFail stats;
  const std::u16string path = stats.GetFilePath();
  WCHAR common[MAX_PATH] = {};
  // The folder is asked from the system instead of written out, so the check follows wherever the
  // simulated machine puts common application data.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common), S_OK);
  EXPECT_EQ(path, std::u16string(common) + u"\\zorsafe\\zorlkl2.dat");
  EXPECT_NE(GetFileAttributesW((std::u16string(common) + u"\\zorsafe").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

}  // namespace
}  // namespace pellan3::testing
