// The raw-volume fast path: the reader of the table answers, the boundary search against a
// brute-force oracle, and whole-drive targets of the file-path enumerator on a simulated NTFS
// volume: exactly the files changed since the boundary with message 180, the files it leaves out
// (missing parents, parent cycles, excluded prefixes, extensions), and the fallbacks to the walk
// (inactive journal created for the next scan, a journal that does not reach back, USB, FAT32, a
// stop, a table pass failing part-way).
#include "scan/UsnVolume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scan/FilePathEnumerator.h"
#include "support/machine_fixture.h"
#include "tests/scan/file_path_enum_doubles.h"
#include "winsim/filectl.h"
#include "winsim/ntfsvolumectl.h"
#include "winsim/strings.h"
#include "winsim/testctl.h"
#include "winsim/time.h"
#include "winsim/timectl.h"
#include "winsim/usnjournal.h"

namespace pellan3 {
namespace {

using testing::EnumController;
using testing::RecordingCallback;
using winsim::test::VolumeRecord;

constexpr LONGLONG kDay = 0xC92A69C000LL;
constexpr LONGLONG kNow = 133000000000000000LL;
constexpr ULONGLONG kSequence1 = 1ull << 48;

// ---- The answer reader ----------------------------------------------------------------------

std::vector<BYTE> Record(ULONGLONG reference, const std::u16string& name, DWORD length = 0, WORD nameBytes = 0xFFFF) {
  const DWORD natural = (60 + static_cast<DWORD>(name.size()) * 2 + 7) / 8 * 8;
  std::vector<BYTE> bytes(length != 0 ? length : natural, 0);
  const DWORD recordLength = length != 0 ? length : natural;
  const WORD nameLength = nameBytes != 0xFFFF ? nameBytes : static_cast<WORD>(name.size() * 2);
  auto put = [&](std::size_t at, const void* value, std::size_t size) {
    if (at + size <= bytes.size()) std::memcpy(bytes.data() + at, value, size);
  };
  put(0, &recordLength, 4);
  put(8, &reference, 8);
  const ULONGLONG parent = kNtfsRootReference;
  put(16, &parent, 8);
  const LONGLONG usn = 0x4000;
  put(24, &usn, 8);
  put(56, &nameLength, 2);
  put(60, name.data(), std::min<std::size_t>(name.size() * 2, bytes.size() > 60 ? bytes.size() - 60 : 0));
  return bytes;
}

std::vector<BYTE> Answer(ULONGLONG next, std::initializer_list<std::vector<BYTE>> records) {
  std::vector<BYTE> bytes(8);
  std::memcpy(bytes.data(), &next, 8);
  for (const auto& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

TEST(UsnAnswerReader, EveryLengthIsCheckedBeforeItIsRead) {
  struct Case {
    const char* name;
    std::vector<BYTE> answer;
    bool whole;
    std::vector<std::u16string> names;
  } cases[] = {
      {"two records", Answer(77, {Record(70, u"a.txt"), Record(71, u"folder")}), true, {u"a.txt", u"folder"}},
      {"no record", Answer(77, {}), true, {}},
      {"shorter than the start number", std::vector<BYTE>(7, 0), false, {}},
      {"a record length under 60", Answer(77, {Record(70, u"a"), Record(71, u"b", 56)}), false, {u"a"}},
      {"a record past the end", [] {
         auto bytes = Answer(77, {Record(70, u"a")});
         const DWORD tooLong = 200;
         std::memcpy(bytes.data() + 8, &tooLong, 4);
         return bytes;
       }(), false, {}},
      {"an odd name length", Answer(77, {Record(70, u"ab", 0, 3)}), false, {}},
      {"a name past its record", Answer(77, {Record(70, u"ab", 64, 8)}), false, {}},
      {"a name of 0 bytes", Answer(77, {Record(70, u"", 64)}), true, {u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONGLONG next = 0;
    std::vector<std::u16string> seen;
    EXPECT_EQ(WalkUsnAnswer(c.answer.data(), c.answer.size(), &next,
                            [&](const UsnRecordView& record) { seen.push_back(record.name); }),
              c.whole);
    EXPECT_EQ(seen, c.names);
    if (c.answer.size() >= 8) {
      EXPECT_EQ(next, 77u);
    }
  }
}

// ---- The boundary search --------------------------------------------------------------------

// The newest-first list of `count` files whose change times fall with the index, the last
// `zeroUsns` of them without a USN.
struct Table {
  std::vector<UsnFileEntry> entries;
  std::vector<LONGLONG> changed;
  std::vector<bool> openable;
};

Table MakeTable(std::mt19937& random, std::size_t count, std::size_t zeroUsns) {
  Table table;
  LONGLONG usn = 0x100000;
  LONGLONG time = kNow;
  for (std::size_t index = 0; index < count; ++index) {
    usn -= 1 + static_cast<LONGLONG>(random() % 64);
    time -= static_cast<LONGLONG>(random() % (kDay / 2));
    const bool noUsn = index >= count - zeroUsns;
    table.entries.push_back(UsnFileEntry{noUsn ? 0 : usn, kSequence1 | (1000 + index)});
    table.changed.push_back(time);
    table.openable.push_back(true);
  }
  return table;
}

TEST(UsnTimeBoundary, TheBinarySearchFindsTheOldestFileChangedSinceTheThreshold) {
  std::mt19937 random(29);
  for (int round = 0; round < 400; ++round) {
    const std::size_t count = 1 + random() % 300;
    const std::size_t zeroUsns = random() % 3 == 0 ? random() % count : 0;
    Table table = MakeTable(random, count, zeroUsns);
    const std::size_t oldest = count - zeroUsns - 1;  // the oldest file with a USN
    if (zeroUsns == count) continue;
    // Thresholds inside and around the table's times.
    const LONGLONG threshold = table.changed[random() % count] + (random() % 2 == 0 ? 0 : 1) -
                               (random() % 5 == 0 ? 40 * kDay : 0);
    std::size_t probes = 0;
    const auto found = SearchTimeBoundary(table.entries, oldest, threshold, [&](const UsnFileEntry& entry) {
      ++probes;
      for (std::size_t i = 0; i < count; ++i)
        if (table.entries[i].reference == entry.reference) return std::optional<LONGLONG>(table.changed[i]);
      return std::optional<LONGLONG>();
    });

    // The oracle: every file looked at one by one.
    std::optional<LONGLONG> expected;
    if (table.changed[oldest] <= threshold) {
      std::optional<std::size_t> last;
      for (std::size_t i = 0; i <= oldest; ++i)
        if (table.changed[i] >= threshold) last = i;
      expected = last ? table.entries[*last].usn : table.entries.front().usn + 1;
    }
    ASSERT_EQ(found, expected) << "round " << round << ", " << count << " files";
    if (found) {
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(table.entries[i].usn >= *found && table.entries[i].usn != 0, table.changed[i] >= threshold)
            << "file " << i << " of round " << round;
    }
    std::size_t log2 = 0;
    while ((std::size_t{1} << log2) < count) ++log2;
    EXPECT_LE(probes, 1 + log2 + 2) << "one probe for the reach, then a binary search";
  }
}

TEST(UsnTimeBoundary, UnopenableFilesCountAsNewAndTheReachIsProbedAtMostAHundredTimes) {
  std::mt19937 random(7);
  Table table = MakeTable(random, 300, 0);
  const LONGLONG threshold = table.changed[150];
  auto probeWith = [&](const std::set<std::size_t>& closed) {
    return [&table, closed](const UsnFileEntry& entry) -> std::optional<LONGLONG> {
      for (std::size_t i = 0; i < table.entries.size(); ++i)
        if (table.entries[i].reference == entry.reference)
          return closed.count(i) != 0 ? std::nullopt : std::optional<LONGLONG>(table.changed[i]);
      return std::nullopt;
    };
  };
  // The 99 oldest cannot be opened: the 100th oldest tells how far back the journal reaches. The
  // search counts them as new where it meets them, so the boundary may lie among them, but never
  // above a file that changed after the threshold.
  std::set<std::size_t> closed;
  for (std::size_t i = 201; i < 300; ++i) closed.insert(i);
  const auto reached = SearchTimeBoundary(table.entries, 299, threshold, probeWith(closed));
  ASSERT_TRUE(reached.has_value());
  EXPECT_LE(*reached, table.entries[150].usn);
  // With 100 that cannot be opened the reach is unknown.
  closed.insert(200);
  EXPECT_EQ(SearchTimeBoundary(table.entries, 299, threshold, probeWith(closed)), std::nullopt);
  // A file that cannot be opened where the search looks counts as new: the boundary lies below
  // it, and every file found new by its change time is still at or above the boundary.
  closed = {150, 151, 152, 153};
  const auto found = SearchTimeBoundary(table.entries, 299, threshold, probeWith(closed));
  ASSERT_TRUE(found.has_value());
  EXPECT_LE(*found, table.entries[150].usn);
  // The journal reaching back only two days with a threshold of seven: no boundary.
  EXPECT_EQ(SearchTimeBoundary(table.entries, 299, kNow - 7 * kDay,
                               [&](const UsnFileEntry&) { return std::optional<LONGLONG>(kNow - 2 * kDay); }),
            std::nullopt);
}

// ---- Whole-drive targets ----------------------------------------------------------------------

// A machine with a fixed NTFS data drive D:, whose volume the tests describe record by record.
class FastPathTest : public testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "D", "drive_d"}, {"drivetypes", "D", "3"}};
  }
  void SetUp() override {
    MachineTest::SetUp();
    winsim::test::SetSystemTime(winsim::U64ToFileTime(kNow));
    void* object = nullptr;
    ASSERT_EQ(CreateFilePathEnumerator(1, &object), S_OK);
    enumerator_.Reset(static_cast<IZorEnumerator*>(object));
    WriteHostFile("drive_d/walked-only.txt", "w");  // on the drive, not in the volume's table
  }
  void TearDown() override {
    enumerator_.Reset();
    winsim::test::ClearFaults();
    winsim::test::ResetClock();
    MachineTest::TearDown();
  }
  CFilePathEnumrator* Raw() { return static_cast<CFilePathEnumrator*>(enumerator_.Get()); }

  static VolumeRecord Folder(ULONGLONG number, ULONGLONG parent, std::u16string name) {
    VolumeRecord record{kSequence1 | number, parent, std::move(name), 0x100 * static_cast<LONGLONG>(number), kNow - 30 * kDay};
    record.attributes = FILE_ATTRIBUTE_DIRECTORY;
    return record;
  }
  static VolumeRecord File(ULONGLONG number, ULONGLONG parent, std::u16string name, LONGLONG usn, LONGLONG daysAgo) {
    return VolumeRecord{kSequence1 | number, parent, std::move(name), usn, kNow - daysAgo * kDay};
  }
  // Folders data (100) and data\sub (101); files changed 10, 8, 5, 2 and 1 days ago.
  static std::vector<VolumeRecord> Drive() {
    const ULONGLONG data = kSequence1 | 100;
    const ULONGLONG sub = kSequence1 | 101;
    return {Folder(100, kNtfsRootReference, u"data"), Folder(101, data, u"sub"),
            File(200, kNtfsRootReference, u"ten.txt", 0x1000, 10), File(201, data, u"eight.txt", 0x2000, 8),
            File(202, kNtfsRootReference, u"five.exe", 0x3000, 5), File(203, data, u"two.txt", 0x4000, 2),
            File(204, sub, u"one.dll", 0x5000, 1)};
  }
  static std::multiset<std::u16string> DriveChangedInAWeek() {
    return {u"d:\\five.exe", u"d:\\data\\two.txt", u"d:\\data\\sub\\one.dll"};
  }

  void Run(const std::u16string& targets, const char16_t* days = u"7") {
    callback_.items.clear();
    callback_.messages.clear();
    ASSERT_EQ(enumerator_->Init(&controller_), S_OK);
    ASSERT_EQ(enumerator_->SetOption(u"generic.scancontent", targets.c_str()), S_OK);
    ASSERT_EQ(enumerator_->SetOption(u"generic.setscanfiletimerange", days), S_OK);
    enumerator_->GetTotalWeight();
    ASSERT_EQ(enumerator_->Start(&callback_), S_OK);
    ASSERT_EQ(enumerator_->Enumerate(), S_OK);
  }
  std::vector<LONG> WeightChanges() const {
    std::vector<LONG> changes;
    for (const auto& message : callback_.MessagesOf(180)) changes.push_back(static_cast<LONG>(message.wparam));
    return changes;
  }

  ComPtr<IZorEnumerator> enumerator_;
  EnumController controller_;
  RecordingCallback callback_;
};

TEST_F(FastPathTest, AWholeDriveGivesExactlyTheFilesChangedSinceTheBoundaryAndMessage180) {
  winsim::test::SetNtfsVolume(u'D', Drive(), true);
  winsim::test::SetUsnEnumBatch(u'D', 2);  // several table answers
  Run(u"D:\\,1|D:\\data\\*.txt");
  const DWORD total = enumerator_->GetTotalWeight();
  // The second target is walked; it finds the files of D:\data created within the week (none,
  // the host files do not exist), so only the fast path's files come.
  EXPECT_EQ(callback_.PathSet(), DriveChangedInAWeek());
  for (const auto& found : callback_.items) EXPECT_EQ(found.flags, 0u);
  EXPECT_EQ(WeightChanges(), std::vector<LONG>{-static_cast<LONG>(total / 2)}) << "the share counted before removal";
  EXPECT_TRUE(Raw()->FastPath().HoldsVolume(u'D'));
  EXPECT_EQ(Raw()->FastPath().BoundaryUsn(u'D'), 0x3000);
}

TEST_F(FastPathTest, FilesWhoseFolderChainIsBrokenAreNotReported) {
  std::vector<VolumeRecord> records = Drive();
  const ULONGLONG loopA = kSequence1 | 110;
  const ULONGLONG loopB = kSequence1 | 111;
  records.push_back(Folder(110, loopB, u"a"));
  records.push_back(Folder(111, loopA, u"b"));
  records.push_back(File(210, loopA, u"in-a-loop.txt", 0x6000, 1));
  records.push_back(File(211, kSequence1 | 999, u"no-parent.txt", 0x6100, 1));
  // A chain deeper than any path: each folder inside the one before.
  ULONGLONG parent = kNtfsRootReference;
  for (ULONGLONG number = 3000; number < 3000 + UsnVolume::kMaxFolderDepth + 1; ++number) {
    records.push_back(Folder(number, parent, u"d"));
    parent = kSequence1 | number;
  }
  records.push_back(File(212, parent, u"too-deep.txt", 0x6200, 1));
  winsim::test::SetNtfsVolume(u'D', records, true);
  Run(u"D:\\,1");
  EXPECT_EQ(callback_.PathSet(), DriveChangedInAWeek());
  EXPECT_EQ(WeightChanges().size(), 1u);
}

TEST_F(FastPathTest, FastPathFilesPassTheExtensionAndExcludedPathFilters) {
  winsim::test::SetNtfsVolume(u'D', Drive(), true);
  ASSERT_EQ(enumerator_->SetOption(u"filepath.exclude_ext", u".dll"), S_OK);
  ASSERT_EQ(enumerator_->SetOption(u"filepath.exclude_path", u"D:\\data\\sub"), S_OK);
  ASSERT_EQ(enumerator_->SetOption(u"filepath.include_ext", u".txt|.exe"), S_OK);
  winsim::test::SetNtfsVolume(u'D', [] {
    auto records = Drive();
    records.push_back(File(205, kNtfsRootReference, u"three.dll", 0x4800, 3));
    return records;
  }(), true);
  Run(u"D:\\,1");
  EXPECT_EQ(callback_.PathSet(), (std::multiset<std::u16string>{u"d:\\five.exe", u"d:\\data\\two.txt"}));
  std::set<std::pair<DWORD, std::u16string>> leftOut;
  for (const auto& message : callback_.MessagesOf(4)) leftOut.emplace(message.wparam, winsim::ToLower(message.text));
  EXPECT_EQ(leftOut, (std::set<std::pair<DWORD, std::u16string>>{{1, u"d:\\three.dll"}, {3, u"d:\\data\\sub"}}));
}

TEST_F(FastPathTest, AnInactiveJournalIsWalkedAndCreatedForTheNextScan) {
  winsim::test::SetNtfsVolume(u'D', Drive(), false);
  Run(u"D:\\,1");
  EXPECT_EQ(callback_.PathSet(), std::multiset<std::u16string>{u"d:\\walked-only.txt"});
  EXPECT_TRUE(WeightChanges().empty());
  const auto journal = winsim::test::QueryNtfsJournal(u'D');
  ASSERT_TRUE(journal.has_value());
  EXPECT_TRUE(journal->active);
  EXPECT_EQ(journal->maximumSize, 0x4000000u);
  EXPECT_EQ(journal->allocationDelta, 0x200000u);
  Run(u"D:\\,1");
  EXPECT_EQ(callback_.PathSet(), DriveChangedInAWeek()) << "the next scan takes the fast path";
}

TEST_F(FastPathTest, EveryFallbackWalksTheDrive) {
  struct Case {
    const char* name;
    const char* section;
    const char* value;
    bool thresholdApplies;  // on the walked files' creation times
  } cases[] = {
      {"a USB hard disk", "drivebus", "7", false},
      {"a FAT32 drive", "drivefs", "FAT32", true},
  };
  ASSERT_TRUE(winsim::test::SetStoredCreationTime(u"D:\\walked-only.txt", winsim::U64ToFileTime(kNow - 9 * kDay)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::test::SetNtfsVolume(u'D', Drive(), true);
    winsim::test::SetMachineSetting(c.section, "D", c.value);
    Run(u"D:\\,1");
    EXPECT_TRUE(WeightChanges().empty());
    EXPECT_EQ(callback_.PathSet(), c.thresholdApplies ? std::multiset<std::u16string>{}
                                                      : std::multiset<std::u16string>{u"d:\\walked-only.txt"});
    winsim::test::SetMachineSetting(c.section, "D", c.section == std::string("drivebus") ? "11" : "NTFS");
  }
}

TEST_F(FastPathTest, AJournalThatDoesNotReachBackToTheThresholdIsWalked) {
  // The oldest file in the journal changed two days ago; the threshold is seven days back.
  winsim::test::SetNtfsVolume(u'D', {File(200, kNtfsRootReference, u"a.txt", 0x1000, 2),
                                     File(201, kNtfsRootReference, u"b.txt", 0x2000, 1)}, true);
  Run(u"D:\\,1");
  EXPECT_EQ(callback_.PathSet(), std::multiset<std::u16string>{u"d:\\walked-only.txt"});
  EXPECT_TRUE(WeightChanges().empty());
}

TEST_F(FastPathTest, AStopDuringTheTablePassFallsBackToAWalkThatEndsAtOnce) {
  winsim::test::SetNtfsVolume(u'D', Drive(), true);
  ASSERT_EQ(enumerator_->SetOption(u"filepath.exclude_path", u"D:\\skipped"), S_OK);
  // The report of the excluded target ahead of the drive is where the stop comes.
  callback_.onMessage = [this](DWORD message) {
    if (message == 4) enumerator_->Stop();
  };
  Run(u"D:\\skipped\\x|D:\\,1");
  EXPECT_TRUE(callback_.items.empty());
  EXPECT_TRUE(WeightChanges().empty());
}

TEST_F(FastPathTest, ATablePassFailingPartWayLeavesTheDriveToTheWalkWithNothingTwice) {
  // The drive's files exist, so the walk finds them by their creation times.
  std::vector<VolumeRecord> records = Drive();
  for (const char* relative : {"drive_d/data/two.txt", "drive_d/five.exe"}) WriteHostFile(relative, "x");
  ASSERT_TRUE(winsim::test::SetStoredCreationTime(u"D:\\walked-only.txt", winsim::U64ToFileTime(kNow - 9 * kDay)));
  winsim::test::SetNtfsVolume(u'D', records, true);
  winsim::test::SetUsnEnumBatch(u'D', 2);
  // First pass: 4 answers and the end; the second pass fails at its second answer.
  winsim::test::InjectFault("FSCTL_ENUM_USN_DATA", ERROR_GEN_FAILURE, 1, 6);
  winsim::test::ResetCallCounts();
  Run(u"D:\\,1");
  EXPECT_EQ(winsim::test::CallCount("FSCTL_ENUM_USN_DATA"), 7u) << "the failure came in the second pass";
  EXPECT_TRUE(WeightChanges().empty());
  EXPECT_EQ(callback_.PathSet(), (std::multiset<std::u16string>{u"d:\\five.exe", u"d:\\data\\two.txt"}));
}

TEST_F(FastPathTest, ATableWhoseStartNumberDoesNotAdvanceEndsInTheWalk) {
  winsim::test::SetNtfsVolume(u'D', Drive(), true);
  winsim::test::SetUsnEnumBatch(u'D', 2);
  winsim::test::SetUsnEnumStuck(u'D', true);
  winsim::test::ResetCallCounts();
  Run(u"D:\\,1");
  EXPECT_EQ(winsim::test::CallCount("FSCTL_ENUM_USN_DATA"), 1u) << "the same answer is not asked for again";
  EXPECT_TRUE(WeightChanges().empty());
  EXPECT_EQ(callback_.PathSet(), std::multiset<std::u16string>{u"d:\\walked-only.txt"});
}

TEST_F(FastPathTest, ResetAndUninitCloseTheVolume) {
  winsim::test::SetNtfsVolume(u'D', Drive(), true);
  Run(u"D:\\,1");
  ASSERT_TRUE(Raw()->FastPath().HoldsVolume(u'D'));
  ASSERT_EQ(enumerator_->Reset(&controller_), S_OK);
  EXPECT_FALSE(Raw()->FastPath().HoldsVolume(u'D'));
  Run(u"D:\\,1");
  ASSERT_TRUE(Raw()->FastPath().HoldsVolume(u'D'));
  ASSERT_EQ(enumerator_->Uninit(), S_OK);
  EXPECT_FALSE(Raw()->FastPath().HoldsVolume(u'D'));
}

}  // namespace
}  // namespace pellan3
