/*
 * Looks up shell folders by CSIDL on a simulated machine and compares the paths with fixed
 * expectations. The fixture names the user Ann, so per-user paths fall under C:\Users\Ann, and its
 * Folder helper expects success before handing the path back. The tests go from the default paths
 * to one overridden folder, creation of a folder on the host disk, and refused calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/shlobj.h"
#include "winsim/testctl.h"

namespace {

class ShellFoldersTest : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "username", "Ann"}};
  }

  static std::u16string Folder(int csidl) {
    // The buffer starts as "?" so that a call failing without writing still leaves a terminated
    // text, and one that matches no expected path.
    char16_t path[MAX_PATH] = {u'?', 0};
    const HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    EXPECT_EQ(hr, S_OK) << csidl;
    return path;
  }
};

TEST_F(ShellFoldersTest, FoldersFollowTheMachine) {
  struct Case {
    int csidl;
    const char16_t* folder;
  } cases[] = {
      {CSIDL_INTERNET_CACHE, u"C:\\Users\\Ann\\AppData\\Local\\Microsoft\\Windows\\INetCache"},
      {CSIDL_LOCAL_APPDATA, u"C:\\Users\\Ann\\AppData\\Local"},
      {CSIDL_APPDATA, u"C:\\Users\\Ann\\AppData\\Roaming"},
      {CSIDL_PROFILE, u"C:\\Users\\Ann"},
      {CSIDL_DESKTOPDIRECTORY, u"C:\\Users\\Ann\\Desktop"},
      {CSIDL_COMMON_APPDATA, u"C:\\ProgramData"},
      {CSIDL_WINDOWS, u"C:\\Windows"},
      {CSIDL_SYSTEM, u"C:\\Windows\\system32"},
      {CSIDL_SYSTEMX86, u"C:\\Windows\\SysWOW64"},
      {CSIDL_PROGRAM_FILES, u"C:\\Program Files (x86)"},  // a 32-bit process on a 64-bit machine
      {CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Folder(c.csidl), c.folder) << c.csidl;
}

TEST_F(ShellFoldersTest, MachineSettingOverridesOneFolder) {
  // The test body runs after SetUp, so the lookup has to take up a setting changed later. The
  // parent folder is checked too: moving the cache must not move AppData\Local.
  winsim::test::SetMachineSetting("shellfolders", "Cache", "D:\\Cache");
  EXPECT_EQ(Folder(CSIDL_INTERNET_CACHE), u"D:\\Cache");
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), u"C:\\Users\\Ann\\AppData\\Local");
}

TEST_F(ShellFoldersTest, SpecialFolderPathCreatesOnRequest) {
  const std::string host = HostPath("drive_c/Users/Ann/AppData/Local/Microsoft/Windows/INetCache");
  // The folder has to be gone first, or the later directory check would pass without anything
  // being created.
  std::filesystem::remove_all(host);
  char16_t path[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_INTERNET_CACHE, FALSE));
  EXPECT_EQ(std::u16string(path), u"C:\\Users\\Ann\\AppData\\Local\\Microsoft\\Windows\\INetCache");
  EXPECT_FALSE(std::filesystem::exists(host));  // answered without creating
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_INTERNET_CACHE, TRUE));
  EXPECT_TRUE(std::filesystem::is_directory(host));
}

TEST_F(ShellFoldersTest, UnknownFoldersAndBadArgumentsAreRefused) {
  char16_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
  // This form returns only a BOOL, so the reason is read from the last error.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7F, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The arguments below are valid, so only the injected fault can make the call fail.
  winsim::test::InjectFault("SHGetFolderPathW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

}  // namespace
