// The file-path enumerator as the enumerator manager drives it: creation, options, the filter
// chain (extension sets, item limit, time range, messages 4 and 140), progress groups and total
// weights, the saved counts of "dslc.dat", stopping from another thread, network-drive targets
// and the walk as the logged-on user.
#include "scan/FilePathEnumerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "scan/FilePathTarget.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "tests/scan/file_path_enum_doubles.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/handle.h"
#include "winsim/process.h"
#include "winsim/profile.h"
#include "winsim/security.h"
#include "winsim/testctl.h"
#include "winsim/time.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

using testing::EnumController;
using testing::RecordingCallback;

constexpr char16_t kCountFile[] = u"C:\\dslc.dat";

// Joins the two halves into one count of 100-nanosecond steps since 1601, the unit of FILETIME, so
// that times can be added and compared as plain numbers.
LONGLONG AsCount(const FILETIME& time) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}
// The inverse of AsCount: the low 32 bits go to the low half and the rest to the high half, so a
// count that is not negative survives the round trip.
FILETIME AsFileTime(LONGLONG count) {
  return FILETIME{static_cast<DWORD>(count & 0xFFFFFFFF), static_cast<DWORD>(static_cast<ULONGLONG>(count) >> 32)};
}

// A machine with a fixed data drive D: and a removable drive E:.
class FilePathEnumeratorTest : public testing::MachineTest {
 protected:
  // The base class sets up the machine first. The drive map, the system folder caches and the
  // Wow64 helper are then brought up to date, so that answers from an earlier test's machine are
  // not used for this one.
  void SetUp() override {
    MachineTest::SetUp();
    ResetNetworkDriveMap();
    ResetSystemFolderCaches();
    CWow64Helper::Instance().Refresh();
    void* object = nullptr;
    ASSERT_EQ(CreateFilePathEnumerator(7, &object), S_OK);
    // Takes over the factory's reference without adding one; the first test checks that the count
    // is then exactly 1.
    enumerator_.Reset(static_cast<IZorEnumerator*>(object));
  }
  // The enumerator is released while the machine, the controller and the callback still exist. The
  // clock and the drive map are put back because tests here change them and later tests would
  // otherwise see those values.
  void TearDown() override {
    enumerator_.Reset();
    winsim::test::ResetClock();
    MachineTest::TearDown();
    ResetNetworkDriveMap();
  }
  // Types 3 and 2 are the Win32 values for fixed and removable drives. The names drive_d and
  // drive_e are the host folders behind them, which the relative paths given to Files() and
  // Folder() start with.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "D", "drive_d"}, {"drivetypes", "D", "3"},
            {"drives", "E", "drive_e"}, {"drivetypes", "E", "2"}};
  }
  // Gives access to members the tests call on the class itself, such as EmitItem, WriteItemCount
  // and TimeThreshold. The cast is unchecked and holds because SetUp creates the object with this
  // class's own factory.
  CFilePathEnumrator* Raw() { return static_cast<CFilePathEnumrator*>(enumerator_.Get()); }

  // Writes one file (host path below the machine root, such as "drive_d/data/a.exe").
  void Files(std::initializer_list<const char*> relatives) {
    for (const char* relative : relatives) WriteHostFile(relative, "MZ");
  }
  void Folder(const std::string& relative) { std::filesystem::create_directories(HostPath(relative)); }

  // Init with the controller, the targets, the count file, Start and Enumerate.
  void Run(const std::u16string& targets, bool saveCounts = false) {
    ASSERT_EQ(enumerator_->Init(&controller_), S_OK);
    Configure(targets, saveCounts);
    ASSERT_EQ(enumerator_->Start(&callback_), S_OK);
    ASSERT_EQ(enumerator_->Enumerate(), S_OK);
  }
  // With saveCounts false the two count options are left as they are, not turned off, so a value
  // set by an earlier call on the same enumerator remains.
  void Configure(const std::u16string& targets, bool saveCounts) {
    ASSERT_EQ(enumerator_->SetOption(u"generic.scancontent", targets.c_str()), S_OK);
    if (saveCounts) {
      ASSERT_EQ(enumerator_->SetOption(u"generic.savecount", u"1"), S_OK);
      ASSERT_EQ(enumerator_->SetOption(u"generic.countsavefile", kCountFile), S_OK);
    }
  }
  // The default is 0, so a count that was never written and a stored 0 look the same to the tests.
  static UINT SavedCount(const char16_t* key) {
    return GetPrivateProfileIntW(kItemCountSection, key, 0, kCountFile);
  }

  // Declared before the controller and the callback, so it would be destroyed after them. TearDown
  // therefore releases it by hand.
  ComPtr<IZorEnumerator> enumerator_;
  EnumController controller_;
  RecordingCallback callback_;
};

TEST_F(FilePathEnumeratorTest, TheFactoryGivesOneReferencedEnumeratorOfType4) {
  EXPECT_EQ(CreateFilePathEnumerator(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(enumerator_->GetType(), 4u);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(enumerator_->QueryInterface(IID_IUnknown, unknown.ReceiveVoid()), S_OK);
  ComPtr<IZorEnumItem> notAnItem;
  EXPECT_EQ(enumerator_->QueryInterface(IID_IZorEnumItem, notAnItem.ReceiveVoid()), E_NOINTERFACE);
  EXPECT_EQ(notAnItem.Get(), nullptr);
  // Drops the reference from the query above; with it still held, the Release below would answer 2
  // instead of 1.
  unknown.Reset();
  enumerator_->AddRef();
  EXPECT_EQ(enumerator_->Release(), 1u) << "the factory's reference is the only one";
  EXPECT_EQ(enumerator_->SetProperty(1, nullptr), E_NOTIMPL);
}

// Parsing first takes a count off the end, then splits the rest at the last backslash. "C:\x,1,0"
// loses ",0", and the remaining "x,1" is the pattern, because an earlier comma is not read again.
// A bare drive root with no pattern counts as a whole drive, whatever its number.
TEST(FilePathTargetSyntax, ATargetIsAPathThenACountReadFromTheEnd) {
  struct Case {
    const char16_t* text;
    const char16_t* path;
    const char16_t* pattern;
    DWORD flags;
    bool asUser, keyPath, wholeDrive;
  } cases[] = {
      {u"C:\\a\\b,3", u"C:\\a\\", u"b", 3, false, false, false},
      {u"C:\\a\\,@1", u"C:\\a\\", u"", 1, true, false, false},
      // Only an optional '@' and digits after the last ',' make a count; any other ',' is the path's.
      {u"C:\\a\\*.exe,12x", u"C:\\a\\", u"*.exe,12x", 0, false, false, false},
      {u"C:\\a\\,x", u"C:\\a\\", u",x", 0, false, false, false},
      {u"C:\\a\\,@", u"C:\\a\\", u"", 0, true, false, false},
      {u"C:\\x", u"C:\\", u"x", 0, false, false, false},
      {u"C:\\,1", u"C:\\", u"", 1, false, false, true},
      {u"C:\\,7", u"C:\\", u"", 7, false, false, true},
      {u"KEY_PATH,1", u"KEY_PATH", u"", 1, false, true, false},
      {u"key_path", u"key_path", u"", 0, false, true, false},
      {u"plain,2", u"plain", u"", 2, false, false, false},
      {u"C:\\a,b\\c,1", u"C:\\a,b\\", u"c", 1, false, false, false},
      {u"C:\\a,b", u"C:\\", u"a,b", 0, false, false, false},
      {u"C:\\a,b\\,1", u"C:\\a,b\\", u"", 1, false, false, false},
      {u"C:\\x,1,0", u"C:\\", u"x,1", 0, false, false, false},
      {u"C:\\x,,@2", u"C:\\", u"x,", 2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.text));
    const FilePathTarget target = ParseFilePathTarget(c.text);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.pattern, c.pattern);
    EXPECT_EQ(target.flags, c.flags);
    EXPECT_EQ(target.asUser, c.asUser);
    EXPECT_EQ(target.keyPath, c.keyPath);
    EXPECT_EQ(target.wholeDrive, c.wholeDrive);
  }
  // The 2000 letters fill the allowed length, so ",1" is cut off and no count is found. Without a
  // backslash the whole remaining text is the path, as with "plain" in the table.
  const FilePathTarget cut = ParseFilePathTarget(std::u16string(2000, u'a') + u",1");
  EXPECT_EQ(cut.path.size(), kTargetPathUnits);
  EXPECT_EQ(cut.flags, 0u) << "the text is cut at 1023 units before the comma is looked for";
}

TEST_F(FilePathEnumeratorTest, SetOptionAnswersForItsOwnKeysWithoutCase) {
  const char16_t* own[] = {u"generic.scancontent", u"FILEPATH.include_ext", u"filepath.exclude_ext",
                           u"filepath.exclude_path", u"generic.savecount", u"Generic.CountSaveFile",
                           u"generic.scanitemflag", u"generic.setscanfiletimerange",
                           u"generic.scan_real_sysnative"};
  for (const char16_t* key : own) EXPECT_EQ(enumerator_->SetOption(key, u"0"), S_OK) << winsim::Utf16ToUtf8(key);
  EXPECT_EQ(enumerator_->SetOption(u"generic.other", u"1"), E_NOTIMPL);
  EXPECT_EQ(enumerator_->SetOption(nullptr, u"1"), E_NOTIMPL);
  EXPECT_EQ(enumerator_->SetOption(u"generic.scancontent", nullptr), S_OK) << "a null list clears";
}

TEST_F(FilePathEnumeratorTest, OnlyTheExactValueOneTurnsCountSavingOn) {
  // The file name is set once before the loop, so the value of the other option is what decides
  // whether a count can be written.
  ASSERT_EQ(enumerator_->SetOption(u"generic.countsavefile", kCountFile), S_OK);
  struct Case {
    const char16_t* value;
    bool saves;
  } cases[] = {{u"true", false}, {u"1", true}, {u"01", false}, {nullptr, false}, {u"1", true}};
  // The order of the rows matters: "01" and null each have to switch off what "1" switched on or
  // leave it off, and the last row shows that it can be turned on again.
  for (const Case& c : cases) {
    enumerator_->SetOption(u"generic.savecount", c.value);
    EXPECT_EQ(Raw()->WriteItemCount(kKeyPathTarget, nullptr, false, 5), c.saves)
        << (c.value != nullptr ? winsim::Utf16ToUtf8(c.value) : "null");
  }
}

// File times are UTC, so the threshold is counted back from the UTC clock, whatever the zone.
TEST_F(FilePathEnumeratorTest, TheTimeRangeIsCountedInDaysBackFromTheUtcClock) {
  winsim::test::SetSystemTime(AsFileTime(133000000000000000LL));
  // A bias of -480 minutes puts local time eight hours ahead of UTC. Counting from the local clock
  // would move the threshold by 288000000000 steps and out of the range checked below.
  winsim::test::SetMachineSetting("machine", "timezone.bias", "-480");
  auto utcNow = [] {
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    return AsCount(time);
  };
  const LONGLONG before = utcNow();
  ASSERT_EQ(enumerator_->SetOption(u"generic.setscanfiletimerange", u"3"), S_OK);
  const LONGLONG after = utcNow();
  // Three days are 3 * 864000000000 = 2592000000000 steps of 100 nanoseconds. The two clock
  // readings bracket the call, so the check holds even if the clock moves on between them.
  EXPECT_GE(Raw()->TimeThreshold(), before - 2592000000000LL);
  EXPECT_LE(Raw()->TimeThreshold(), after - 2592000000000LL);
  ASSERT_EQ(enumerator_->SetOption(u"generic.setscanfiletimerange", u"0"), S_OK);
  EXPECT_EQ(Raw()->TimeThreshold(), 0) << "0 days removes the threshold set before";
}

// The extension sets decide on the last extension only; left-out files send message 4 (1, path).
TEST_F(FilePathEnumeratorTest, TheExtensionSetsLookAtTheLastExtensionOnly) {
  struct Case {
    const char16_t* include;
    const char16_t* exclude;
    const char* file;
    bool taken;
  } cases[] = {
      {u".exe", u"", "a.tar.exe", true},      {u".exe", u"", "a.exe.txt", false},
      {u"", u".EXE", "b.exe", false},         {u"", u".exe", "b.txt", true},
      {u".exe|.dll", u"", "c.DLL", true},     {u"", u"", "noext", true},
      {u".exe", u".exe", "d.exe", false},     {u".exe", u"", "noext", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Removes the previous row's file, which would otherwise be offered again and upset the count
    // of one item or one message.
    std::filesystem::remove_all(HostPath("drive_d/f"));
    WriteHostFile(std::string("drive_d/f/") + c.file, "x");
    callback_.items.clear();
    callback_.messages.clear();
    // Reset readies the enumerator for another run but keeps the filters, so both sets are given
    // again in every row; an empty text clears the set left by the row before.
    enumerator_->Reset(&controller_);
    enumerator_->SetOption(u"filepath.include_ext", c.include);
    enumerator_->SetOption(u"filepath.exclude_ext", c.exclude);
    Run(u"D:\\f\\");
    const std::u16string path = u"D:\\f\\" + winsim::Utf8ToUtf16(c.file);
    const auto leftOut = callback_.MessagesOf(4);
    if (c.taken) {
      ASSERT_EQ(callback_.items.size(), 1u);
      EXPECT_EQ(callback_.items[0].path, path);
      EXPECT_TRUE(leftOut.empty());
    } else {
      EXPECT_TRUE(callback_.items.empty());
      ASSERT_EQ(leftOut.size(), 1u);
      EXPECT_EQ(leftOut[0].wparam, 1u);
      EXPECT_EQ(leftOut[0].text, path);
    }
  }
}

TEST_F(FilePathEnumeratorTest, ResetKeepsTheFiltersAndUninitDropsThem) {
  Files({"drive_d/r/a.exe", "drive_d/r/b.txt"});
  Run(u"D:\\r\\");
  enumerator_->SetOption(u"filepath.include_ext", u".exe");
  enumerator_->SetOption(u"filepath.exclude_path", u"D:\\nothing\\");
  enumerator_->Reset(&controller_);
  // With its target list gone the enumerator has no weight, so a new run needs its targets set
  // again.
  EXPECT_EQ(enumerator_->GetTotalWeight(), 0u) << "Reset empties the targets";
  callback_.items.clear();
  Run(u"D:\\r\\");
  EXPECT_EQ(callback_.Paths(), (std::vector<std::u16string>{u"d:\\r\\a.exe"})) << "the include set stays";
  enumerator_->Uninit();
  callback_.items.clear();
  Run(u"D:\\r\\");
  EXPECT_EQ(callback_.items.size(), 2u) << "Uninit dropped the include set";
}

TEST_F(FilePathEnumeratorTest, Message140ComesOncePer51FilesLeftOutInARow) {
  enumerator_->Init(&controller_);
  enumerator_->SetOption(u"filepath.exclude_ext", u".txt");
  enumerator_->Start(&callback_);
  // No group change happens here, so the counter starts from 0.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Raw()->EmitItem(u"D:\\x.txt", 0), 1u);
  EXPECT_TRUE(callback_.MessagesOf(140).empty());
  Raw()->EmitItem(u"D:\\x.txt", 0);
  ASSERT_EQ(callback_.MessagesOf(140).size(), 1u);
  const EnumProgressRecord record = callback_.MessagesOf(140)[0].record;
  EXPECT_EQ(record.size, sizeof(EnumProgressRecord));
  EXPECT_EQ(record.type, 4u);
  EXPECT_EQ(record.absolute, 1u);
  EXPECT_EQ(callback_.MessagesOf(140)[0].text, u"D:\\x.txt");
  // 30 more left out, one taken (the counter starts again), then 50 left out: still one message.
  for (int i = 0; i < 30; ++i) Raw()->EmitItem(u"D:\\x.txt", 0);
  Raw()->EmitItem(u"D:\\x.exe", 0);
  for (int i = 0; i < 50; ++i) Raw()->EmitItem(u"D:\\x.txt", 0);
  EXPECT_EQ(callback_.MessagesOf(140).size(), 1u);
  Raw()->EmitItem(u"D:\\x.txt", 0);
  EXPECT_EQ(callback_.MessagesOf(140).size(), 2u);
  // Message 4 has no such counter: every file left out sends one, 132 in all, and the file taken
  // sends none.
  EXPECT_EQ(callback_.MessagesOf(4).size(), 50u + 1 + 30 + 50 + 1);
}

TEST_F(FilePathEnumeratorTest, AfterAGroupChangeTheFirstFileLeftOutSendsMessage140) {
  // The counter starts at 50 in a new group, so file 1 makes it 51 and sends a message, and 51
  // more files bring the second at file 52. The last 8 are too few for a third.
  for (int i = 0; i < 60; ++i) WriteHostFile("drive_d/logs/l" + std::to_string(i) + ".log", "x");
  enumerator_->SetOption(u"filepath.include_ext", u".exe");
  Run(u"D:\\logs\\");
  EXPECT_EQ(callback_.MessagesOf(4).size(), 60u);
  // The first file (counter 50 after the group opened) and the 52nd.
  EXPECT_EQ(callback_.MessagesOf(140).size(), 2u);
}

TEST_F(FilePathEnumeratorTest, AnItemLimitOfThreeStopsAtTheFourthFileOffered) {
  Files({"drive_d/l/1.exe", "drive_d/l/2.txt", "drive_d/l/3.exe", "drive_d/l/4.exe", "drive_d/l/5.txt",
         "drive_d/m/6.exe"});
  controller_.itemLimit = 3;
  enumerator_->SetOption(u"filepath.exclude_ext", u".txt");
  Run(u"D:\\l\\|D:\\m\\", true);
  // The sum is checked instead of names, so the test does not depend on the order in which the
  // folder lists its files.
  EXPECT_EQ(callback_.items.size() + callback_.MessagesOf(4).size(), 3u)
      << "files left out by extension count toward the limit too";
  for (const auto& found : callback_.items) EXPECT_NE(found.path, u"D:\\m\\6.exe");
  // The limit stops like Stop: the stop flag stays until Reset, so running again offers nothing.
  const std::size_t offered = callback_.items.size() + callback_.MessagesOf(4).size();
  EXPECT_EQ(enumerator_->Enumerate(), S_OK);
  EXPECT_EQ(callback_.items.size() + callback_.MessagesOf(4).size(), offered);
  // After Reset a new run starts over: its counter begins at 0, so three files are offered again.
  ASSERT_EQ(enumerator_->Reset(&controller_), S_OK);
  Configure(u"D:\\l\\|D:\\m\\", false);
  // Neither Init nor Start is called again, yet files arrive: Reset is given the controller, and
  // the callback from the earlier Start is kept. The callback's lists were not emptied, so they
  // grow from 3 entries to 6.
  EXPECT_EQ(enumerator_->Enumerate(), S_OK);
  EXPECT_EQ(callback_.items.size() + callback_.MessagesOf(4).size(), offered + 3);
  for (const auto& found : callback_.items) EXPECT_NE(found.path, u"D:\\m\\6.exe");
}

TEST_F(FilePathEnumeratorTest, FilesOlderThanTheThresholdArePassedOverOnLocalNtfsAndFat32Only) {
  winsim::test::SetSystemTime(AsFileTime(133000000000000000LL));
  // One day in 100-nanosecond steps, 864000000000. The old file is 10 days back and the new one 1
  // day, on either side of the 7-day threshold set below.
  const LONGLONG day = 0xC92A69C000LL;
  const FILETIME old = AsFileTime(133000000000000000LL - 10 * day);
  const FILETIME fresh = AsFileTime(133000000000000000LL - day);
  struct Case {
    const char* drive;
    const char* type;
    const char* fs;
    bool filtered;
  } cases[] = {{"D", "3", "NTFS", true}, {"D", "3", "FAT32", true}, {"D", "3", "exFAT", false},
               {"E", "2", "FAT32", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drive) + " " + c.fs);
    winsim::test::SetMachineSetting("drivetypes", c.drive, c.type);
    winsim::test::SetMachineSetting("drivefs", c.drive, c.fs);
    // Turns the drive letter into its host folder: 'D' - 'A' + 'a' is 'd', giving "drive_d/t/".
    const std::string folder = std::string("drive_") + static_cast<char>(c.drive[0] - 'A' + 'a') + "/t/";
    Files({(folder + "old.exe").c_str(), (folder + "new.exe").c_str()});
    const std::u16string root = winsim::Utf8ToUtf16(c.drive) + u":\\t\\";
    ASSERT_TRUE(winsim::test::SetStoredCreationTime(root + u"old.exe", old));
    ASSERT_TRUE(winsim::test::SetStoredCreationTime(root + u"new.exe", fresh));
    callback_.items.clear();
    enumerator_->Reset(&controller_);
    enumerator_->SetOption(u"generic.setscanfiletimerange", u"7");
    Run(root);
    std::multiset<std::u16string> expected = {winsim::ToLower(root + u"new.exe")};
    if (!c.filtered) expected.insert(winsim::ToLower(root + u"old.exe"));
    EXPECT_EQ(callback_.PathSet(), expected);
    EXPECT_TRUE(callback_.MessagesOf(4).empty()) << "old files go without a message";
  }
}

TEST_F(FilePathEnumeratorTest, KeyPathIsTimeFilteredByTheWindowsDrive) {
  winsim::test::SetSystemTime(AsFileTime(133000000000000000LL));
  Files({"drive_c/Windows/Fonts/old.ttf"});
  ASSERT_TRUE(winsim::test::SetStoredCreationTime(u"C:\\Windows\\Fonts\\old.ttf",
                                                  AsFileTime(133000000000000000LL - 30 * 0xC92A69C000LL)));
  // The target text names no drive, so changing the file system of C: alone switches the filter.
  // The file is 30 days old and the range is 7 days, so it is passed over on NTFS and found on
  // exFAT.
  for (const char* fs : {"NTFS", "exFAT"}) {
    winsim::test::SetMachineSetting("drivefs", "C", fs);
    callback_.items.clear();
    enumerator_->Reset(&controller_);
    enumerator_->SetOption(u"generic.setscanfiletimerange", u"7");
    Run(u"key_path");
    bool seen = false;
    // Looks for the one file instead of comparing the whole list, because "key_path" covers more
    // folders than Fonts. Letter case is ignored, since the enumerator may spell a folder
    // differently from the disk.
    for (const auto& found : callback_.items) seen = seen || EqualsNoCase(found.path, u"C:\\Windows\\fonts\\old.ttf");
    EXPECT_EQ(seen, std::string(fs) == "exFAT") << fs;
  }
}

TEST_F(FilePathEnumeratorTest, TotalWeightsComeFromSavedCountsOrEstimates) {
  Folder("drive_d/one");
  Folder("drive_d/two");
  Folder("drive_d/three/below");
  Files({"drive_d/top.exe"});
  Folder("drive_c/data/s1");
  Folder("drive_c/data/s2");
  struct Case {
    const char16_t* targets;
    DWORD weight;
  } cases[] = {
      {u"D:\\,1", 100 + 500 * 3},           {u"D:\\,0", 100},
      {u"C:\\data\\name,1", 1 + 2},         {u"C:\\data\\*.txt", 50},
      {u"C:\\data\\*.txt,1", 50 + 50 * 2},  {u"C:\\data\\*.*,1", 100 + 500 * 2},
      {u"key_path", 15 * 100},              {u"D:\\,0|C:\\data\\*.txt|key_path", 100 + 50 + 1500},
      {u"C:\\data\\,@1", 100 + 500 * 2},
  };
  for (const Case& c : cases) {
    // Weights can be asked for without Start or Enumerate; the targets and the count options are
    // enough.
    enumerator_->Reset(&controller_);
    Configure(c.targets, true);
    EXPECT_EQ(enumerator_->GetTotalWeight(), c.weight) << winsim::Utf16ToUtf8(c.targets);
  }
  // Saved counts replace the estimates of whole fixed drives and of "key_path".
  ASSERT_TRUE(WritePrivateProfileStringW(kItemCountSection, u"D:\\", u"12000", kCountFile));
  ASSERT_TRUE(WritePrivateProfileStringW(kItemCountSection, u"key_path", u"700", kCountFile));
  enumerator_->Reset(&controller_);
  Configure(u"D:\\,1|key_path", true);
  EXPECT_EQ(enumerator_->GetTotalWeight(), 12000u + 700u);
  // A saved count of 0 is no count; a removable drive has none.
  ASSERT_TRUE(WritePrivateProfileStringW(kItemCountSection, u"D:\\", u"0", kCountFile));
  ASSERT_TRUE(WritePrivateProfileStringW(kItemCountSection, u"E:\\", u"9", kCountFile));
  Folder("drive_e/x");
  enumerator_->Reset(&controller_);
  Configure(u"D:\\,1|E:\\,1", true);
  // D: falls back to its estimate of 1600, and E: is estimated at 100 + 500 for its one folder
  // although a 9 is stored for it. The sum is 2200.
  EXPECT_EQ(enumerator_->GetTotalWeight(), (100u + 500 * 3) + (100 + 500));
}

TEST_F(FilePathEnumeratorTest, AnUnstoppedWholeDriveWalkSavesItsCountForTheNextScan) {
  Files({"drive_d/a.exe", "drive_d/x/b.exe", "drive_d/x/y/c.txt", "drive_d/z/d.dll"});
  Run(u"D:\\,1", true);
  EXPECT_EQ(callback_.items.size(), 4u);
  EXPECT_EQ(SavedCount(u"D:\\"), 4u);

  // The next scan's enumerator takes the count as the target's weight and one group of it.
  void* object = nullptr;
  ASSERT_EQ(CreateFilePathEnumerator(8, &object), S_OK);
  ComPtr<IZorEnumerator> next(static_cast<IZorEnumerator*>(object));
  next->Init(&controller_);
  next->SetOption(u"generic.scancontent", u"D:\\,1");
  next->SetOption(u"generic.savecount", u"1");
  next->SetOption(u"generic.countsavefile", kCountFile);
  EXPECT_EQ(next->GetTotalWeight(), 4u);
  RecordingCallback second;
  next->Start(&second);
  next->Enumerate();
  ASSERT_EQ(second.items.size(), 4u);
  for (const auto& found : second.items) EXPECT_EQ(found.group, 1u) << "one group of the saved count";
}

TEST_F(FilePathEnumeratorTest, AStopFromAnotherThreadEndsTheWalkAndSavesNoCount) {
  Files({"drive_d/a/1.exe", "drive_d/a/2.exe", "drive_d/a/3.exe", "drive_e/b/4.exe"});
  // Stores a number the walk could not reach by itself, so an overwritten count can be told from
  // one left alone.
  ASSERT_TRUE(WritePrivateProfileStringW(kItemCountSection, u"D:\\", u"77", kCountFile));
  callback_.onItem = [this](std::size_t count) {
    // The join makes sure Stop has finished before the walk goes on to the second file. The scan
    // thread is blocked meanwhile, so Stop must return without waiting for the walk to end, or
    // both threads would hang.
    if (count == 1) std::thread([this] { enumerator_->Stop(); }).join();
  };
  Run(u"D:\\,1|E:\\b\\|key_path", true);
  EXPECT_EQ(callback_.items.size(), 1u) << "no later file and no later target reaches the callback";
  EXPECT_EQ(SavedCount(u"D:\\"), 77u) << "the stopped target keeps the old count";
  EXPECT_EQ(SavedCount(u"key_path"), 0u) << "later targets save nothing";
}

TEST_F(FilePathEnumeratorTest, KeyPathSavesItsCountWhenNotStopped) {
  Files({"drive_c/Windows/Fonts/a.ttf", "drive_c/Windows/inf/b.inf"});
  Run(u"key_path", true);
  EXPECT_EQ(SavedCount(u"key_path"), callback_.items.size());
  // Keeps the comparison above from passing with 0 on both sides.
  EXPECT_GE(callback_.items.size(), 2u);
}

TEST_F(FilePathEnumeratorTest, CountingItemsAsProcessedAdvancesTheProgressUpToTheTotal) {
  Files({"drive_d/p/1.exe", "drive_d/p/2.exe", "drive_d/p/3.exe"});
  enumerator_->Init(&controller_);
  Configure(u"D:\\p\\", false);
  ASSERT_EQ(enumerator_->GetTotalWeight(), 100u);
  enumerator_->Start(&callback_);
  enumerator_->Enumerate();
  ASSERT_EQ(callback_.items.size(), 3u);
  DWORD last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    VARIANT value{};
    // The same VARIANT carries the question and the answer: the item's pointer goes in as VT_BYREF
    // and the progress so far comes back as VT_UI4. It is therefore built anew for each item.
    value.vt = VT_BYREF;
    value.byref = callback_.items[i].item.Get();
    ASSERT_EQ(enumerator_->GetProperty(1, &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI4);
    // The target weighs 100 by estimate, but each item counts as one, so the progress runs 1, 2, 3
    // and is not spread over the 100.
    EXPECT_EQ(value.ulVal, i + 1);
    last = value.ulVal;
  }
  EXPECT_EQ(last, 3u);

  // An item of another enumerator counts nothing.
  testing::FakeEnumItem other;
  VARIANT value{};
  value.vt = VT_BYREF;
  // The pointer travels as void*, so it is first converted to the interface type; the address of
  // the double itself could differ from that of its interface part.
  value.byref = static_cast<IZorEnumItem*>(&other);
  ASSERT_EQ(enumerator_->GetProperty(1, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  // The answer for a foreign item is 0, not the current progress of 3, so a caller must not take
  // it as the new position.
  EXPECT_EQ(value.ulVal, 0u);

  VARIANT wrong{};
  wrong.vt = VT_I4;
  EXPECT_EQ(enumerator_->GetProperty(1, &wrong), E_INVALIDARG);
  EXPECT_EQ(enumerator_->GetProperty(1, nullptr), E_INVALIDARG);
  VARIANT nothing{};
  // The right type with a null pointer inside is refused as well, just like a wrong type or no
  // VARIANT at all.
  nothing.vt = VT_BYREF;
  EXPECT_EQ(enumerator_->GetProperty(1, &nothing), E_INVALIDARG);
  EXPECT_EQ(enumerator_->GetProperty(2, &value), E_NOTIMPL);
}

TEST_F(FilePathEnumeratorTest, CloudPlaceholdersArePassedOverWithoutACount) {
  Files({"drive_d/c/online.exe", "drive_d/c/local.exe"});
  ASSERT_TRUE(winsim::test::SetStoredAttributes(u"D:\\c\\online.exe", FILE_ATTRIBUTE_ARCHIVE | 0x00400000));
  // With a limit of 1, a placeholder that was counted and listed first would end the walk before
  // local.exe was offered.
  controller_.itemLimit = 1;
  Run(u"D:\\c\\");
  ASSERT_EQ(callback_.items.size(), 1u) << "the placeholder does not use up the limit";
  EXPECT_EQ(callback_.items[0].path, u"D:\\c\\local.exe");
}

TEST_F(FilePathEnumeratorTest, AnExcludedPrefixLeavesOutItsFolderWithMessage4) {
  Files({"drive_d/keep/a.exe", "drive_d/keep/skip/b.exe", "drive_d/keep/skipper/c.exe"});
  // The closing backslash makes the prefix match a whole folder name: "skip" is left out while
  // "skipper", which starts with the same letters, is still walked.
  enumerator_->SetOption(u"filepath.exclude_path", u"D:\\keep\\skip\\");
  Run(u"D:\\keep\\,1");
  EXPECT_EQ(callback_.PathSet(), (std::multiset<std::u16string>{u"d:\\keep\\a.exe", u"d:\\keep\\skipper\\c.exe"}));
  const auto leftOut = callback_.MessagesOf(4);
  // One message stands for the whole folder. Its text is the excluded prefix, not the path of
  // b.exe, and its number is 3 where a refused extension sends 1.
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0].wparam, 3u);
  EXPECT_EQ(leftOut[0].text, u"D:\\keep\\skip\\");
}

// ---- Network drives ----------------------------------------------------------------------------

class NetworkTargetTest : public FilePathEnumeratorTest {
 protected:
  // M: is mapped to a share and also has a drive root of its own, so the same folder can be
  // reached by letter and by network path. N: has only the mapping and its share.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    auto settings = FilePathEnumeratorTest::MachineSettings();
    settings.push_back({"netdrives", "M", "\\\\server\\share"});
    settings.push_back({"netdrives", "N", "\\\\other\\pub"});
    settings.push_back({"netshares", "server\\share", "net_m"});
    settings.push_back({"netshares", "other\\pub", "net_n"});
    settings.push_back({"drives", "M", "net_m"});
    return settings;
  }
};

TEST_F(NetworkTargetTest, MappedDriveTargetsWithOptionsAreWalkedAsTheirNetworkPathsLast) {
  Files({"net_m/docs/n.txt", "net_n/p.txt", "drive_d/data/d.txt"});
  Run(u"M:\\docs\\,1|N:\\,0|D:\\data\\|M:\\docs\\");
  std::vector<std::u16string> expected = {u"d:\\data\\d.txt", u"m:\\docs\\n.txt", u"\\\\server\\share\\docs\\n.txt",
                                          u"\\\\other\\pub\\p.txt"};
  EXPECT_EQ(callback_.Paths(), expected);
  // Filled beforehand to show that a path on an unmapped drive clears the output as well as
  // answering false.
  std::u16string out = u"x";
  EXPECT_FALSE(ExpandNetworkItem(u"D:\\data", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(ExpandNetworkItem(u"m:\\a", out));
  EXPECT_EQ(out, u"\\\\server\\share\\a");
}

// ---- The walk as the logged-on user ----------------------------------------------------------

class ImpersonationTest : public FilePathEnumeratorTest {
 protected:
  void SetUp() override {
    FilePathEnumeratorTest::SetUp();
    // Windows needs both query and duplicate rights to impersonate with a process token, so the
    // token is opened with the two.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token_));
    Files({"drive_d/u/1.exe", "drive_d/u/2.exe", "drive_d/plain/3.exe"});
  }
  void TearDown() override {
    // Comes first, so that a test that failed while impersonating does not leave this thread under
    // the other identity for the tests that follow.
    RevertToSelf();
    CloseHandle(token_);
    FilePathEnumeratorTest::TearDown();
  }
  HANDLE token_ = nullptr;
};

TEST_F(ImpersonationTest, AnAtTargetIsWalkedAsTheUserAndRevertedAfterwards) {
  controller_.userToken = token_;
  Run(u"D:\\u\\,@0|D:\\plain\\");
  ASSERT_EQ(callback_.items.size(), 3u);
  for (const auto& found : callback_.items) {
    // The folder name in the path tells which target an item came from. The mark and the
    // impersonation must each agree with it in both directions: set for the '@' target and absent
    // for the plain one.
    const bool asUser = found.path.find(u"\\u\\") != std::u16string::npos;
    EXPECT_EQ((found.flags & kFilePathFlagAsLoggedOnUser) != 0, asUser) << winsim::Utf16ToUtf8(found.path);
    EXPECT_EQ(found.impersonated != 0, asUser) << winsim::Utf16ToUtf8(found.path);
  }
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
}

TEST_F(ImpersonationTest, WithoutATokenTheItemsAreStillMarkedButNobodyIsImpersonated) {
  // The controller's token is null by default. The mark on an item therefore tells how the target
  // was written, not whether impersonation took place.
  Run(u"D:\\u\\,@0");
  ASSERT_EQ(callback_.items.size(), 2u);
  for (const auto& found : callback_.items) {
    EXPECT_NE(found.flags & kFilePathFlagAsLoggedOnUser, 0u);
    EXPECT_EQ(found.impersonated, 0u);
  }
}

// The first impersonation fails, the renewal after the first file succeeds: the target must still
// end reverted, so the next target runs under the scan thread's own identity.
TEST_F(ImpersonationTest, ImpersonationIsRevertedWheneverItWasSetDuringATarget) {
  controller_.userToken = token_;
  // Only the first call fails, so the walk of the '@' target starts under the thread's own
  // identity and changes it between the first and second file. Remembering just the result of that
  // first call would leave the last item impersonated.
  winsim::test::InjectFault("ImpersonateLoggedOnUser", ERROR_ACCESS_DENIED, 1);
  Run(u"D:\\u\\,@0|D:\\plain\\");
  ASSERT_EQ(callback_.items.size(), 3u);
  EXPECT_EQ(callback_.items[0].impersonated, 0u) << "the first impersonation failed";
  EXPECT_NE(callback_.items[1].impersonated, 0u) << "renewed after the first file";
  EXPECT_EQ(callback_.items[2].impersonated, 0u) << "the next target runs as the scan thread";
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
}

}  // namespace
}  // namespace pellan3
