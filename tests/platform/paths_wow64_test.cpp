// WOW64 file-system redirection of System32 / SysWOW64 / Sysnative, per thread.
#include <thread>

#include "files_test_util.h"
#include "winsim/sysdir.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// Each system folder holds a file naming the folder, so a read shows where a path really went.
class Wow64Base : public FilesTest {
 protected:
  // catroot2, spool, LogFiles and drivers/etc are written below System32 alone, so wrongly
  // redirecting them would make the read fail. drivers/where.txt is in both folders, to show that
  // the exemption covers drivers/etc and not drivers as a whole.
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/Windows/System32/where.txt", "System32");
    WriteHostFile("drive_c/Windows/SysWOW64/where.txt", "SysWOW64");
    WriteHostFile("drive_c/Windows/System32/drivers/etc/hosts", "hosts of System32");
    WriteHostFile("drive_c/Windows/System32/drivers/where.txt", "drivers of System32");
    WriteHostFile("drive_c/Windows/SysWOW64/drivers/where.txt", "drivers of SysWOW64");
    WriteHostFile("drive_c/Windows/System32/catroot2/where.txt", "catroot2 of System32");
    WriteHostFile("drive_c/Windows/System32/spool/where.txt", "spool of System32");
    WriteHostFile("drive_c/Windows/System32/LogFiles/where.txt", "LogFiles of System32");
  }
};

class Wow64Process : public Wow64Base {};

// With the wow64 setting at 0, paths go where they say, so these tests reuse the unredirected
// column of the table.
class NativeProcess : public Wow64Base {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
};

// Differs from NativeProcess in its x86 native setting, which also takes away the SysWOW64 folder.
class Native32BitMachine : public Wow64Base {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "wow64", "0"}, {"machine", "native", "x86"}};
  }
};

struct Case {
  const char16_t* path;
  const char* redirected;   // redirection on
  const char* unredirected; // redirection turned off for the thread
};

// "<error 3>" is the text for a failed read with ERROR_PATH_NOT_FOUND. Sysnative resolves just
// while redirection is on. The System32x row checks that a whole component is compared, not a
// prefix.
const Case kCases[] = {
    {u"C:\\Windows\\System32\\where.txt", "SysWOW64", "System32"},
    {u"c:\\windows\\system32\\WHERE.TXT", "SysWOW64", "System32"},
    {u"C:\\Windows\\SysWOW64\\where.txt", "SysWOW64", "SysWOW64"},
    {u"C:\\Windows\\Sysnative\\where.txt", "System32", "<error 3>"},
    {u"C:\\Windows\\System32\\drivers\\where.txt", "drivers of SysWOW64", "drivers of System32"},
    {u"C:\\Windows\\System32\\drivers\\etc\\hosts", "hosts of System32", "hosts of System32"},
    {u"C:\\Windows\\System32\\catroot2\\where.txt", "catroot2 of System32", "catroot2 of System32"},
    {u"C:\\Windows\\System32\\spool\\where.txt", "spool of System32", "spool of System32"},
    {u"C:\\Windows\\System32\\logfiles\\where.txt", "LogFiles of System32", "LogFiles of System32"},
    {u"C:\\Windows\\System32x\\where.txt", "<error 3>", "<error 3>"},
};

TEST_F(Wow64Process, SystemFoldersAreRedirectedUntilTheThreadTurnsItOff) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Contents(c.path), c.redirected);
  }
  PVOID old = nullptr;
  // Stores the previous state in old, which the matching revert at the end needs.
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_FALSE(winsim::IsFsRedirectionActive());
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Contents(c.path), c.unredirected);
  }
  // Other threads keep their own switch.
  std::string seenByOther;
  // The new thread starts with redirection on although this one has switched it off. join()
  // finishes before seenByOther is read, so the two threads do not race on it.
  std::thread([&] { seenByOther = Contents(u"C:\\Windows\\System32\\where.txt"); }).join();
  EXPECT_EQ(seenByOther, "SysWOW64");

  // Nested: a second disable saves "off", reverting it keeps redirection off.
  PVOID inner = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&inner));
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(inner));
  EXPECT_EQ(Contents(u"C:\\Windows\\System32\\where.txt"), "System32");
  // Reverts go in reverse order: inner restored "off", and old now restores the state from before
  // the first disable.
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
  EXPECT_EQ(Contents(u"C:\\Windows\\System32\\where.txt"), "SysWOW64");
}

TEST_F(Wow64Process, RedirectionAppliesToEveryCall) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Windows\\System32\\made32", nullptr));
  EXPECT_TRUE(HostExists("drive_c/Windows/SysWOW64/made32"));
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\Windows\\Sysnative\\where.txt", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 8u);  // "System32"
  FindClose(f);
  // The source reaches the real System32 through Sysnative while the target is redirected, so the
  // copy lands in SysWOW64 with the text "System32".
  ASSERT_TRUE(CopyFileW(u"C:\\Windows\\Sysnative\\where.txt", u"C:\\Windows\\System32\\copy.txt", TRUE));
  EXPECT_EQ(HostContents("drive_c/Windows/SysWOW64/copy.txt"), "System32");
}

TEST_F(NativeProcess, NothingIsRedirectedAndSysnativeDoesNotExist) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Contents(c.path), c.unredirected);
  }
  PVOID old = nullptr;
  // With no redirection to control, both calls fail with ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_FALSE(Wow64RevertWow64FsRedirection(old));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // A 64-bit machine still has its WOW64 folder.
  char16_t buffer[MAX_PATH];
  // The count returned excludes the terminator, so it serves directly as the length of the view.
  const UINT n = GetSystemWow64DirectoryW(buffer, MAX_PATH);
  EXPECT_EQ(Narrow(std::u16string_view(buffer, n)), "C:\\Windows\\SysWOW64");
}

TEST_F(Native32BitMachine, HasNoWow64Folder) {
  char16_t buffer[MAX_PATH];
  // Zero signals failure here, not an empty path; the reason is in the last error.
  EXPECT_EQ(GetSystemWow64DirectoryW(buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

// When the buffer is large enough the result is the text length without the terminator. Otherwise
// it is the size needed including it: "C:\\Windows" gives 10 on success and 11 for a buffer of 4.
TEST_F(Wow64Process, SystemFolderTextsFollowTheBufferRule) {
  struct Case {
    const char* name;
    UINT (*call)(LPWSTR, UINT);
    const char* expected;
  } cases[] = {
      {"windows", GetWindowsDirectoryW, "C:\\Windows"},
      {"system windows", GetSystemWindowsDirectoryW, "C:\\Windows"},
      {"system", GetSystemDirectoryW, "C:\\Windows\\system32"},
      {"wow64", GetSystemWow64DirectoryW, "C:\\Windows\\SysWOW64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buffer[MAX_PATH];
    const UINT n = c.call(buffer, MAX_PATH);
    EXPECT_EQ(Narrow(std::u16string_view(buffer, n)), c.expected);
    // The marker shows that a call with too small a buffer leaves its first character alone.
    char16_t small[4] = {u'#'};
    EXPECT_EQ(c.call(small, 4), n + 1);
    EXPECT_EQ(small[0], u'#');
    EXPECT_EQ(c.call(small, 0), n + 1);
  }
  // The setting is changed after start-up and must show in the next call. Its trailing backslash
  // must not be doubled when "system32" is joined on.
  winsim::test::SetMachineSetting("machine", "windir", "D:\\WinNT\\");
  char16_t buffer[MAX_PATH];
  EXPECT_EQ(Narrow(std::u16string_view(buffer, GetSystemDirectoryW(buffer, MAX_PATH))), "D:\\WinNT\\system32");
}

}  // namespace
