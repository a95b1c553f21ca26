// Mapped network drives and network shares: WNetGetConnectionW from the machine settings, UNC
// paths reaching the shares' folders, and the drive letters of mapped drives.
#include "files_test_util.h"
#include "winsim/module.h"
#include "winsim/mpr.h"
#include "winsim/testctl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

class NetworkDrives : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"netshares", "fileserver\\docs", "shares/docs"},
            {"netdrives", "N", "\\\\fileserver\\docs"},
            {"netdrives", "P", "\\\\printhost\\queue"}};  // a drive whose share the machine lacks
  }
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("shares/docs/report.doc", "report");
    WriteHostFile("shares/docs/sub/notes.txt", "notes");
  }

  // The names a listing of `pattern` yields, "." and ".." left out, sorted.
  static std::vector<std::string> List(const char16_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = Narrow(data.cFileName);
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(NetworkDrives, ConnectionAnswersByDriveLetter) {
  struct Case {
    const char16_t* local;
    DWORD size;
    DWORD answer;
    const char* remote;  // expected text on success
    DWORD sizeAfter;
  } cases[] = {
      {u"N:", 260, NO_ERROR, "\\\\fileserver\\docs", 260},
      {u"n:", 260, NO_ERROR, "\\\\fileserver\\docs", 260},
      {u"P:", 260, ERROR_CONNECTION_UNAVAIL, "\\\\printhost\\queue", 260},  // remembered only
      {u"N:", 17, ERROR_MORE_DATA, nullptr, 18},  // 17 characters need 18 with the terminator
      {u"N:", 18, NO_ERROR, "\\\\fileserver\\docs", 18},
      {u"C:", 260, ERROR_NOT_CONNECTED, nullptr, 260},
      {u"Q:", 260, ERROR_NOT_CONNECTED, nullptr, 260},
      {u"N", 260, ERROR_BAD_DEVICE, nullptr, 260},
      {u"N:\\", 260, ERROR_BAD_DEVICE, nullptr, 260},
      {u"LPT1", 260, ERROR_BAD_DEVICE, nullptr, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.local) + " size " + std::to_string(c.size));
    char16_t remote[260] = u"untouched";
    DWORD size = c.size;
    EXPECT_EQ(WNetGetConnectionW(c.local, remote, &size), c.answer);
    EXPECT_EQ(GetLastError(), c.answer);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(Narrow(remote), c.remote != nullptr ? c.remote : "untouched");
  }
  DWORD size = 10;
  char16_t remote[10];
  EXPECT_EQ(WNetGetConnectionW(nullptr, remote, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WNetGetConnectionW(u"N:", remote, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Without a buffer only the needed size is told.
  size = 0;
  EXPECT_EQ(WNetGetConnectionW(u"N:", nullptr, &size), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 18u);
}

TEST_F(NetworkDrives, TheCallIsAnMprEntryAndTakesInjectedFaults) {
  HMODULE mpr = LoadLibraryW(u"mpr.dll");
  ASSERT_NE(mpr, nullptr);
  EXPECT_EQ(GetProcAddress(mpr, "WNetGetConnectionW"), reinterpret_cast<FARPROC>(&WNetGetConnectionW));
  FreeLibrary(mpr);

  winsim::test::InjectFault("WNetGetConnectionW", ERROR_NO_NET_OR_BAD_PATH);
  char16_t remote[260];
  DWORD size = 260;
  EXPECT_EQ(WNetGetConnectionW(u"N:", remote, &size), static_cast<DWORD>(ERROR_NO_NET_OR_BAD_PATH));
  EXPECT_EQ(WNetGetConnectionW(u"N:", remote, &size), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(winsim::test::CallCount("WNetGetConnectionW"), 2u);
}

TEST_F(NetworkDrives, UncPathsReachTheSharesFolder) {
  EXPECT_EQ(List(u"\\\\fileserver\\docs\\*.*"), (std::vector<std::string>{"report.doc", "sub"}));
  EXPECT_EQ(List(u"\\\\FILESERVER\\Docs\\sub\\*"), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(Contents(u"\\\\fileserver\\docs\\report.doc"), "report");
  EXPECT_EQ(Contents(u"\\\\?\\UNC\\fileserver\\docs\\sub\\notes.txt"), "notes");
  EXPECT_NE(GetFileAttributesW(u"\\\\fileserver\\docs") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(GetFileAttributesW(u"\\\\fileserver\\docs\\") & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // A share the machine does not have, or a text that names no share, is no network path.
  for (const char16_t* missing : {u"\\\\fileserver\\other\\report.doc", u"\\\\printhost\\queue\\x",
                                  u"\\\\fileserver", u"\\\\?\\UNC\\nowhere\\share\\x"}) {
    SCOPED_TRACE(Narrow(missing));
    EXPECT_EQ(GetFileAttributesW(missing), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  }
  EXPECT_EQ(GetFileAttributesW(u"\\\\fileserver\\docs\\absent.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NetworkDrives, AMappedLetterIsARemoteDriveOverItsShare) {
  EXPECT_EQ(GetDriveTypeW(u"N:\\"), static_cast<UINT>(DRIVE_REMOTE));
  EXPECT_EQ(Contents(u"N:\\sub\\notes.txt"), "notes");
  EXPECT_NE(GetLogicalDrives() & (1u << ('N' - 'A')), 0u);
  // The letter of a share the machine lacks has no folder to reach.
  EXPECT_EQ(GetDriveTypeW(u"P:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // An explicit type still wins.
  winsim::test::SetMachineSetting("drivetypes", "N", "3");
  EXPECT_EQ(GetDriveTypeW(u"N:\\"), static_cast<UINT>(DRIVE_FIXED));
}

}  // namespace
