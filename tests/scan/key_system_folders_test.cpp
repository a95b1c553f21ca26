// The key system folders: the exact lists under 64-bit Windows with the real-SysNative switch off
// and on, under 32-bit Windows, and how the list is read and rebuilt.
#include "scan/KeySystemFolders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "support/machine_fixture.h"
#include "winsim/testctl.h"

namespace pellan3 {
namespace {

// Next ends the loop by refusing the first index past the end, so the vector holds the folders in
// index order and its length is where the reading stopped. Comparing it with a literal list
// therefore checks order and count together.
std::vector<std::u16string> ListOf(const CKeyPaths& keys) {
  std::vector<std::u16string> list;
  std::u16string folder;
  for (int index = 0; keys.Next(index, folder); ++index) list.push_back(folder);
  return list;
}

// A machine whose Windows lies in D:\WinNT, so no entry can come from a built-in default.
class KeySystemFoldersTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The helper and the folder caches outlive a single test, so they are renewed only after the
    // base SetUp has put this machine in place. Done earlier, they could still describe the
    // machine before it.
    CWow64Helper::Instance().Refresh();
    ResetSystemFolderCaches();
  }
  void TearDown() override {
    MachineTest::TearDown();
    // The same two calls follow the base TearDown, so that no later test in the process starts
    // with D:\WinNT in a cache.
    CWow64Helper::Instance().Refresh();
    ResetSystemFolderCaches();
  }
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "windir", "D:\\WinNT"}, {"drives", "D", "drive_d"}, {"drivetypes", "D", "3"}};
  }
};

TEST_F(KeySystemFoldersTest, SixtyFourBitWithTheSwitchOffReachesTheNativeFoldersThroughSysNative) {
  // The expected list holds only for a 32-bit process on 64-bit Windows, so the test stops here if
  // the machine is anything else.
  ASSERT_TRUE(CWow64Helper::Instance().isWow64);
  CKeyPaths keys;
  keys.Build(false);
  // Windows redirects system32 to syswow64 for such a process, and SysNative is the alias that
  // reaches the native folder. Each native entry follows its syswow64 counterpart, and vector
  // equality makes that order part of the check.
  const std::vector<std::u16string> expected = {
      u"D:\\WinNT",          u"D:\\WinNT\\syswow64",         u"D:\\WinNT\\syswow64\\wbem",
      u"D:\\WinNT\\SysNative", u"D:\\WinNT\\SysNative\\wbem",  u"D:\\WinNT\\system",
      u"D:\\WinNT\\fonts",   u"D:\\WinNT\\syswow64\\drivers", u"D:\\WinNT\\SysNative\\drivers",
      u"D:\\WinNT\\temp",    u"D:\\WinNT\\tasks",            u"D:\\WinNT\\intel",
      u"D:\\WinNT\\syswow64\\com", u"D:\\WinNT\\SysNative\\com", u"D:\\WinNT\\inf"};
  EXPECT_EQ(ListOf(keys), expected);
  EXPECT_EQ(keys.Count(), 15u);
}

TEST_F(KeySystemFoldersTest, SixtyFourBitWithTheSwitchOnAlsoNamesThePlainSystem32Folders) {
  CKeyPaths keys;
  keys.Build(true);
  // Compared with the switch off, SysNative itself stays and system32 is added after it, while
  // wbem, drivers and com move from SysNative to system32. With lastgood\system32 at the end, 15
  // entries become 17.
  const std::vector<std::u16string> expected = {
      u"D:\\WinNT",           u"D:\\WinNT\\syswow64",          u"D:\\WinNT\\syswow64\\wbem",
      u"D:\\WinNT\\SysNative", u"D:\\WinNT\\system32",          u"D:\\WinNT\\system32\\wbem",
      u"D:\\WinNT\\system",   u"D:\\WinNT\\fonts",             u"D:\\WinNT\\syswow64\\drivers",
      u"D:\\WinNT\\system32\\drivers", u"D:\\WinNT\\temp",     u"D:\\WinNT\\tasks",
      u"D:\\WinNT\\intel",    u"D:\\WinNT\\syswow64\\com",     u"D:\\WinNT\\system32\\com",
      u"D:\\WinNT\\inf",      u"D:\\WinNT\\lastgood\\system32"};
  EXPECT_EQ(ListOf(keys), expected);
}

class KeySystemFolders32BitTest : public KeySystemFoldersTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // Starting from the parent's settings keeps Windows in D:\WinNT; only the two appended ones
    // make the machine 32-bit.
    auto settings = KeySystemFoldersTest::MachineSettings();
    settings.push_back({"machine", "wow64", "0"});
    settings.push_back({"machine", "native", "x86"});
    return settings;
  }
};

TEST_F(KeySystemFolders32BitTest, ThirtyTwoBitGivesElevenFoldersWhateverTheSwitch) {
  ASSERT_FALSE(CWow64Helper::Instance().isWow64);
  const std::vector<std::u16string> expected = {
      u"D:\\WinNT",        u"D:\\WinNT\\system32",         u"D:\\WinNT\\system32\\wbem",
      u"D:\\WinNT\\system", u"D:\\WinNT\\fonts",           u"D:\\WinNT\\system32\\drivers",
      u"D:\\WinNT\\temp",  u"D:\\WinNT\\tasks",            u"D:\\WinNT\\intel",
      u"D:\\WinNT\\system32\\com", u"D:\\WinNT\\inf"};
  // A fresh object for each switch value keeps the second result independent of the first.
  for (const bool realSysNative : {false, true}) {
    CKeyPaths keys;
    keys.Build(realSysNative);
    EXPECT_EQ(ListOf(keys), expected) << "switch " << realSysNative;
  }
}

TEST_F(KeySystemFoldersTest, NextRefusesIndexesOutsideTheListAndLeavesTheOutputAlone) {
  CKeyPaths keys;
  std::u16string out = u"untouched";
  EXPECT_FALSE(keys.Next(0, out)) << "nothing before the first Build";
  keys.Build(false);
  EXPECT_FALSE(keys.Next(-1, out));
  // After Build(false) the valid indexes are 0 to 14, so Count() itself, 15, is the first one
  // refused at the upper end.
  EXPECT_FALSE(keys.Next(static_cast<int>(keys.Count()), out));
  EXPECT_EQ(out, u"untouched");
  // A valid index does overwrite the same string, which shows that the refusals above left it
  // alone on purpose.
  ASSERT_TRUE(keys.Next(0, out));
  EXPECT_EQ(out, u"D:\\WinNT");
}

TEST_F(KeySystemFoldersTest, ASecondBuildReplacesTheList) {
  CKeyPaths keys;
  keys.Build(true);
  // If Build appended to the old list, the count here would be 17 + 15 = 32. Going from the longer
  // list to the shorter and back also shows that no entry is left over.
  keys.Build(false);
  EXPECT_EQ(keys.Count(), 15u);
  keys.Build(true);
  EXPECT_EQ(keys.Count(), 17u);
}

}  // namespace
}  // namespace pellan3
