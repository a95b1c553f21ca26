// Running system commands, process image paths and the backup privilege.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ProcessUtils.h"
#include "support/machine_fixture.h"
#include "winsim/handle.h"
#include "winsim/modulectl.h"
#include "winsim/process.h"
#include "winsim/processctl.h"
#include "winsim/security.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace pellan3::testing {
namespace {

using winsim::test::Identity;

class ProcessUtilsTest : public MachineTest {
 protected:
  // The tests put their programs into the real System32. With WOW64 off, that name isn't
  // redirected and the programs are found.
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
  // A changed clock speed or hidden entry must not reach the next test.
  void TearDown() override {
    winsim::test::SetTimeSpeedup(1);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
};

// A command whose program can't be found and a null command both answer FALSE, and no process is
// created.
TEST_F(ProcessUtilsTest, AMissingProgramStartsNothing) {
  EXPECT_EQ(RunProcessAndWait(u"nosuchtool.exe print"), FALSE);
  EXPECT_TRUE(winsim::test::StartedProcesses().empty());
  EXPECT_EQ(RunProcessAndWait(nullptr), FALSE);
}

// The program runs 20 s, which is 200 ms at a speed of 100, and the wait ends after 10 s, or 100
// ms. The bounds of 90 and 190 ms therefore accept a wait that gave up and reject one that lasted
// for the whole run.
TEST_F(ProcessUtilsTest, StartsHiddenAndStopsWaitingAfterTenSeconds) {
  WriteHostFile("drive_c/Windows/System32/net.exe", "MZ");
  winsim::test::SetProgramBehaviour(u"net.exe", 20000, 0);
  winsim::test::SetTimeSpeedup(100);  // 10 s of simulated time last 100 ms
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcessAndWait(u"net.exe stop ZorSvc"), TRUE);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, std::chrono::milliseconds(90));
  EXPECT_LT(elapsed, std::chrono::milliseconds(190));  // the 20-second run is not waited out

  const auto started = winsim::test::StartedProcesses();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].commandLine, u"net.exe stop ZorSvc");
  // The process is created suspended, so RunProcessAndWait has to resume it as well; otherwise the
  // endless wait at the end of this test would not return.
  EXPECT_EQ(started[0].creationFlags, static_cast<DWORD>(CREATE_SUSPENDED));
  EXPECT_EQ(started[0].startupFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
  EXPECT_EQ(started[0].showWindow, SW_HIDE);
  EXPECT_EQ(started[0].startupSize, sizeof(STARTUPINFOW));
  EXPECT_TRUE(started[0].inheritHandles);

  // The program keeps running after the wait gave up.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started[0].processId);
  ASSERT_NE(process, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  CloseHandle(process);
}

// 3 s at a speed of 100 are 30 ms. An end before 90 ms shows that the wait stops with the program
// and not at the 100 ms limit.
TEST_F(ProcessUtilsTest, AShortProgramIsWaitedFor) {
  WriteHostFile("drive_c/Windows/System32/route.exe", "MZ");
  winsim::test::SetProgramBehaviour(u"route.exe", 3000, 0);
  winsim::test::SetTimeSpeedup(100);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcessAndWait(u"C:\\Windows\\System32\\route.exe delete 1.2.3.4"), TRUE);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, std::chrono::milliseconds(25));
  EXPECT_LT(elapsed, std::chrono::milliseconds(90));
}

// With QueryFullProcessImageNameW available even the system and protected processes give their
// path. Without it another way is used that still works for the user's own process but not for the
// system one, so 8004 then fails. No process 9999 was set up.
TEST_F(ProcessUtilsTest, ImagePathTakesTheFirstOpenThatWorks) {
  winsim::test::SeedProcess(8000, u"C:\\Users\\User\\tool.exe", Identity::User);
  winsim::test::SeedProcess(8004, u"C:\\Windows\\System32\\services.exe", Identity::System);
  winsim::test::SeedProcess(8008, u"C:\\Windows\\System32\\csrss.exe", Identity::Protected);
  struct Case {
    DWORD id;
    bool hideQueryFull;
    bool result;
    const char16_t* path;
  } cases[] = {
      {8000, false, true, u"C:\\Users\\User\\tool.exe"},
      {8000, true, true, u"C:\\Users\\User\\tool.exe"},
      {8004, false, true, u"C:\\Windows\\System32\\services.exe"},
      {8008, false, true, u"C:\\Windows\\System32\\csrss.exe"},
      {8004, true, false, u""},
      {9999, false, false, u""},
  };
  for (const Case& c : cases) {
    winsim::test::ClearHiddenModules();
    if (c.hideQueryFull) winsim::test::SetModuleEntryHidden("kernel32", "QueryFullProcessImageNameW", true);
    // Cleared for each case, so a failed call must leave an empty text and can't pass with the
    // path of an earlier one.
    char16_t buffer[MAX_PATH] = {0};
    EXPECT_EQ(GetProcessImagePath(c.id, buffer), c.result) << c.id;
    EXPECT_EQ(std::u16string(buffer), c.path) << c.id;
  }
}

// An administrator can enable the privilege in its own process and in another administrator's, but
// not in a system process; the system identity can. A plain user fails even on its own process,
// and 4444 is an id that was not set up.
TEST_F(ProcessUtilsTest, BackupPrivilege) {
  winsim::test::SeedProcess(8100, u"C:\\a.exe", Identity::Administrator);
  winsim::test::SeedProcess(8104, u"C:\\b.exe", Identity::System);
  struct Case {
    Identity current;
    DWORD id;  // 0: the current process
    bool result;
  } cases[] = {
      {Identity::Administrator, 0, true},
      {Identity::User, 0, false},
      {Identity::Administrator, 8100, true},
      {Identity::Administrator, 8104, false},  // can't be opened for query
      {Identity::System, 8104, true},
      {Identity::System, 4444, false},
  };
  for (const Case& c : cases) {
    winsim::test::SetCurrentIdentity(c.current);
    const DWORD id = c.id == 0 ? GetCurrentProcessId() : c.id;
    EXPECT_EQ(EnableProcessTokenPrivilege(id), c.result) << int(c.current) << " " << id;
    // The token itself is checked too, because a true result alone would not prove that the
    // privilege is on.
    if (c.result) {
      EXPECT_TRUE(winsim::test::IsPrivilegeEnabled(id, u"SeBackupPrivilege"));
    }
  }
  // A failure to look up the privilege or to open the token must each come back as false, even for
  // the current process.
  winsim::test::InjectFault("LookupPrivilegeValueW", 1313);
  EXPECT_FALSE(EnableProcessTokenPrivilege(GetCurrentProcessId()));
  winsim::test::InjectFault("OpenProcessToken", 5);
  EXPECT_FALSE(EnableProcessTokenPrivilege(GetCurrentProcessId()));
}

}  // namespace
}  // namespace pellan3::testing
