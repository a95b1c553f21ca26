// System folder texts, their cached membership tests and the WOW64 view of the system folders.
#include <gtest/gtest.h>

#include <string>

#include "core/SystemFolders.h"
#include "os_support.h"
#include "support/machine_fixture.h"
#include "winsim/file.h"
#include "winsim/shlwapi.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

class OsFoldersTest : public MachineTest {
 protected:
  // The facts are cached for the whole process and would outlive the test, so they are asked again
  // before the base class tears down.
  void TearDown() override {
    RefreshOsFacts();
    MachineTest::TearDown();
  }
  // Changing the setting alone has no effect on texts already cached, so the refresh belongs to
  // the switch.
  void Wow64(bool on) {
    winsim::test::SetMachineSetting("machine", "wow64", on ? "1" : "0");
    RefreshOsFacts();
  }
};

TEST_F(OsFoldersTest, FolderTexts) {
  for (bool wow64 : {true, false}) {
    Wow64(wow64);
    // The same string is passed to every call in the pass, so each function has to replace the
    // text and not append to it.
    std::u16string out;
    BuildSystemDirPath(out, u"drivers\\x.sys", true);
    EXPECT_EQ(out, wow64 ? u"C:\\Windows\\SysNative\\drivers\\x.sys" : u"C:\\Windows\\System32\\drivers\\x.sys");
    BuildSystemDirPath(out, u"drivers\\x.sys", false);
    EXPECT_EQ(out, wow64 ? u"SysNative\\drivers\\x.sys" : u"System32\\drivers\\x.sys");
    // An empty name gives the folder itself, without a trailing backslash.
    BuildSystemDirPath(out, u"", true);
    EXPECT_EQ(out, wow64 ? u"C:\\Windows\\SysNative" : u"C:\\Windows\\System32");
    // These three texts are the same in both passes: only BuildSystemDirPath picks its folder by
    // the WOW64 state.
    GetSysNativeDirPath(out);
    EXPECT_EQ(out, u"C:\\Windows\\SysNative");
    GetSystem32DirPath(out);
    EXPECT_EQ(out, u"C:\\Windows\\System32");
    GetLastGoodSystem32DirPath(out);
    EXPECT_EQ(out, u"C:\\Windows\\lastgood\\system32");
  }
}

TEST_F(OsFoldersTest, WithoutAWindowsDirectoryTheTextsFallBack) {
  Wow64(true);
  // When the Windows directory can't be read, BuildSystemDirPath and GetSysNativeDirPath leave out
  // the front part and give a relative path, while the other two use the fixed C:\Windows.
  winsim::test::InjectFault("GetSystemWindowsDirectoryW", 8, 10);
  std::u16string out;
  BuildSystemDirPath(out, u"x.sys", true);
  EXPECT_EQ(out, u"SysNative\\x.sys");
  GetSysNativeDirPath(out);
  EXPECT_EQ(out, u"SysNative");
  GetSystem32DirPath(out);
  EXPECT_EQ(out, u"C:\\Windows\\System32");
  GetLastGoodSystem32DirPath(out);
  EXPECT_EQ(out, u"C:\\Windows\\lastgood\\system32");
  winsim::test::ClearFaults();
}

// The comparison ignores case and must end at a folder boundary: System32 itself is a member,
// System32x and WindowsApps are not. Under WOW64 the system folder is SysNative, so a file in
// System32 fails IsPathInSystemDir. Regedit counts only directly in the Windows folder.
TEST_F(OsFoldersTest, MembershipTests) {
  Wow64(true);
  struct Case {
    bool (*test)(LPCWSTR);
    const char16_t* path;
    bool expected;
  } cases[] = {
      {IsPathInSystem32Dir, u"C:\\Windows\\System32", true},
      {IsPathInSystem32Dir, u"C:\\Windows\\System32x", false},
      {IsPathInSystem32Dir, u"c:\\windows\\system32\\drivers\\a.sys", true},
      {IsPathInSystemDir, u"C:\\Windows\\SysNative\\a.dll", true},
      {IsPathInSystemDir, u"C:\\Windows\\System32\\a.dll", false},
      {IsPathInSysNativeDir, u"C:\\WINDOWS\\sysnative", true},
      {IsPathInLastGoodSystem32Dir, u"C:\\Windows\\LastGood\\System32\\a.dll", true},
      {IsPathInLastGoodSystem32Dir, u"C:\\Windows\\LastGood", false},
      {IsPathInWindowsDir, u"C:\\Windows\\notepad.exe", true},
      {IsPathInWindowsDir, u"C:\\WindowsApps\\x.exe", false},
      {IsRegeditPath, u"c:\\windows\\REGEDIT.EXE", true},
      {IsRegeditPath, u"C:\\Windows\\System32\\regedit.exe", false},
      {IsPathInKeySystemFolder, u"C:\\Windows\\regedit.exe", true},
      {IsPathInKeySystemFolder, u"C:\\Windows\\lastgood\\system32\\k.dll", true},
      {IsPathInKeySystemFolder, u"C:\\Windows\\SysNative\\k.dll", true},
      {IsPathInKeySystemFolder, u"C:\\Windows\\Temp\\k.dll", false},
      {IsPathInSystem32Dir, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.path), c.expected) << (c.path ? winsim::Utf16ToUtf8(c.path) : "null");
}

TEST_F(OsFoldersTest, TheFolderTextIsKeptForTheProcess) {
  Wow64(true);
  // This first call builds the cached text, which the next steps depend on.
  EXPECT_TRUE(IsPathInSystemDir(u"C:\\Windows\\SysNative\\a.dll"));
  winsim::test::SetMachineSetting("machine", "wow64", "0");
  // Only the WOW64 fact is asked again here. RefreshOsFacts would also drop the folder texts and
  // hide what is being tested.
  CWow64Helper::Instance().Refresh();
  // Built once: the cached text still names SysNative.
  EXPECT_TRUE(IsPathInSystemDir(u"C:\\Windows\\SysNative\\a.dll"));
  // The next test rebuilds the text with WOW64 off, which gives System32, so the SysNative path no
  // longer matches.
  ResetSystemFolderCaches();
  EXPECT_FALSE(IsPathInSystemDir(u"C:\\Windows\\SysNative\\a.dll"));
}

// Each file exists in one of the two real folders only, so whether it is found tells which folder
// the path reached.
TEST_F(OsFoldersTest, RedirectionThroughTheFolderTexts) {
  WriteHostFile("drive_c/Windows/System32/native.dll", "n");
  WriteHostFile("drive_c/Windows/SysWOW64/wow.dll", "w");
  struct Case {
    bool wow64;
    bool viaSystemDir;  // BuildSystemDirPath (else GetSystem32DirPath)
    const char16_t* file;
    bool exists;
  } cases[] = {
      {true, true, u"native.dll", true},    // SysNative reaches the real System32
      {true, true, u"wow.dll", false},
      {true, false, u"wow.dll", true},      // System32 is redirected to SysWOW64
      {true, false, u"native.dll", false},
      {false, true, u"native.dll", true},
      {false, false, u"native.dll", true},
      {false, false, u"wow.dll", false},
  };
  for (const Case& c : cases) {
    Wow64(c.wow64);
    std::u16string path;
    if (c.viaSystemDir) {
      BuildSystemDirPath(path, c.file, true);
    } else {
      GetSystem32DirPath(path);
      path += u"\\";
      path += c.file;
    }
    EXPECT_EQ(PathFileExistsW(path.c_str()) != FALSE, c.exists) << winsim::Utf16ToUtf8(path) << " wow64 " << c.wow64;
  }
  // Outside WOW64 the SysNative name leads nowhere, so native.dll isn't found through it although
  // it is in System32.
  Wow64(false);
  std::u16string sysnative;
  GetSysNativeDirPath(sysnative);
  EXPECT_FALSE(PathFileExistsW((sysnative + u"\\native.dll").c_str()));
}

}  // namespace
}  // namespace pellan3::testing
