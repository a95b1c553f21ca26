// Processes, tokens, native process information and the system DLL entries of the simulated
// machine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/crypt.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/process.h"
#include "winsim/processctl.h"
#include "winsim/security.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/sysdlls.h"
#include "winsim/sysinfo.h"
#include "winsim/thread.h"

namespace pellan3::testing {
namespace {

using winsim::test::Identity;

// Starts each test on a machine with WOW64 off. The time speed-up and the hidden module entries
// are set back in TearDown, so a test that changes them need not undo it even when an assertion
// ends it early.
class ProcessTest : public MachineTest {
 protected:
  // ProductInfoAndIsOs relies on this value: it expects IsOS(OS_WOW6432) to be false until it
  // turns the setting on itself.
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
  void TearDown() override {
    winsim::test::SetTimeSpeedup(1);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  // A program file in the system folder.
  void AddProgram(const std::string& name) { WriteHostFile("drive_c/Windows/System32/" + name, "MZ"); }
};

// Each row names who opens, whom, and with what rights. An Administrator gets full access to User
// and Administrator processes but only limited information on a System one; a Protected process
// refuses memory reading even to System.
TEST_F(ProcessTest, OpenProcessChecksTheIdentities) {
  struct Case {
    Identity opener, target;
    DWORD access;
    DWORD error;  // 0: opened
  } cases[] = {
      {Identity::Administrator, Identity::User, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 0},
      {Identity::Administrator, Identity::Administrator, PROCESS_ALL_ACCESS, 0},
      {Identity::Administrator, Identity::System, PROCESS_QUERY_INFORMATION, ERROR_ACCESS_DENIED},
      {Identity::Administrator, Identity::System, PROCESS_QUERY_LIMITED_INFORMATION, 0},
      {Identity::User, Identity::Administrator, PROCESS_QUERY_INFORMATION, ERROR_ACCESS_DENIED},
      {Identity::User, Identity::Administrator, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, 0},
      {Identity::System, Identity::System, PROCESS_VM_READ, 0},
      {Identity::System, Identity::Protected, PROCESS_VM_READ, ERROR_ACCESS_DENIED},
      {Identity::System, Identity::Protected, PROCESS_QUERY_LIMITED_INFORMATION, 0},
  };
  for (const Case& c : cases) {
    winsim::test::SetCurrentIdentity(c.opener);
    // Seeding the same id again replaces the process of the previous pass, so one id serves for
    // all the target identities.
    winsim::test::SeedProcess(5000, u"C:\\Windows\\System32\\svc.exe", c.target);
    // Clears the error left by the previous pass, so a refusal has to set its own code.
    SetLastError(0);
    HANDLE process = OpenProcess(c.access, FALSE, 5000);
    SCOPED_TRACE(::testing::Message() << int(c.opener) << " opens " << int(c.target) << " for " << c.access);
    if (c.error == 0) {
      ASSERT_NE(process, nullptr);
      EXPECT_EQ(GetProcessId(process), 5000u);
      EXPECT_TRUE(CloseHandle(process));
    } else {
      EXPECT_EQ(process, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // No process has id 4242. An unknown id is reported as an invalid parameter, not as a missing
  // file or a refusal.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4242), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The last row opened this process with the same right and the same identity, so the failure
  // that follows is due to the removal alone.
  winsim::test::RemoveProcess(5000);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 5000), nullptr);
}

// The two name functions ask for different rights: GetModuleFileNameExW needs the full query and
// read access, while QueryFullProcessImageNameW is content with limited information.
TEST_F(ProcessTest, ImageNamesNeedTheirAccess) {
  const std::u16string image = u"C:\\Program Files\\Tool\\tool.exe";
  winsim::test::SeedProcess(6000, image, Identity::User);
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 6000);
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 6000);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(limited, nullptr);

  char16_t buffer[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameExW(full, nullptr, buffer, MAX_PATH), image.size());
  EXPECT_EQ(std::u16string(buffer), image);
  EXPECT_EQ(GetModuleFileNameExW(limited, nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Five units hold four characters and the terminator. The cut name is still returned with its
  // length, and only the last error tells the caller that it is incomplete.
  EXPECT_EQ(GetModuleFileNameExW(full, nullptr, buffer, 5), 4u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\P");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // size goes in as the capacity with the terminator and comes back as the length without it.
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(limited, 0, buffer, &size));
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(std::u16string(buffer), image);
  // The name has 30 characters and needs 31 units. Unlike GetModuleFileNameExW, this call fails
  // outright instead of cutting the name, and it leaves size at 30.
  size = static_cast<DWORD>(image.size());  // no room for the terminator
  EXPECT_FALSE(QueryFullProcessImageNameW(limited, 0, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, image.size());
  // SYNCHRONIZE allows waiting but carries no query right, so even the limited name look-up is
  // refused.
  HANDLE synchronizeOnly = OpenProcess(SYNCHRONIZE, FALSE, 6000);
  size = MAX_PATH;
  EXPECT_FALSE(QueryFullProcessImageNameW(synchronizeOnly, 0, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The current process is the host executable.
  size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"C:\\Program Files (x86)\\ZorSuite\\ZorHost.exe");
  for (HANDLE h : {full, limited, synchronizeOnly}) CloseHandle(h);
}

// Follows one program through its life: recorded at creation, held while suspended, run for its
// simulated time after the resume, then ended with the exit code set for it.
TEST_F(ProcessTest, CreateProcessRecordsAndSimulatesTheProgram) {
  AddProgram("route.exe");
  // The name is given in capitals while the file and the command line use small letters; exit code
  // 7 at the end shows that the behaviour was matched without case.
  winsim::test::SetProgramBehaviour(u"ROUTE.EXE", 20000, 7);
  // At a speed-up of 100 the 20000 ms run takes about 200 ms of real time, and the timeouts below
  // shrink in the same way.
  winsim::test::SetTimeSpeedup(100);

  // CreateProcessW takes a writable command line, so a string object is used instead of a literal.
  std::u16string line = u"route.exe add 10.0.0.0 mask 255.0.0.0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &info));
  auto started = winsim::test::StartedProcesses();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].commandLine, line);
  // The command line has a bare name, so the recorded path comes from a search that reaches the
  // system folder. Case is ignored because the folder was written as System32.
  EXPECT_TRUE(winsim::EqualsNoCase(started[0].applicationPath, u"C:\\Windows\\system32\\route.exe"));
  EXPECT_EQ(started[0].creationFlags, static_cast<DWORD>(CREATE_SUSPENDED));
  EXPECT_EQ(started[0].showWindow, SW_HIDE);
  EXPECT_EQ(started[0].processId, info.dwProcessId);

  // Suspended: the run has not begun, so even a long wait times out.
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  // The run time starts here, not at creation. A wait of 10000 simulated ms is therefore still too
  // short for the 20000 ms run, although 30000 ms have already been waited.
  ResumeThread(info.hThread);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(info.hThread, INFINITE), WAIT_OBJECT_0);
  // A zero timeout only tests the state: once the main thread has ended, the process has to be
  // signalled as well.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  // The steady clock measures real time. Without the speed-up the run alone would take 20 seconds,
  // so this limit also proves that the waits were shortened.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// A missing file and a missing folder give different errors, and a line of blanks names no program
// at all, which makes it an invalid parameter.
TEST_F(ProcessTest, CreateProcessFailsForAMissingProgram) {
  struct Case {
    const char16_t* application;
    const char16_t* line;
    DWORD error;
  } cases[] = {
      {nullptr, u"nosuch.exe /x", ERROR_FILE_NOT_FOUND},
      {nullptr, u"\"C:\\Windows\\System32\\nosuch.exe\" /x", ERROR_FILE_NOT_FOUND},
      {u"C:\\NoFolder\\x.exe", nullptr, ERROR_PATH_NOT_FOUND},
      {nullptr, u"   ", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::u16string line = c.line ? c.line : u"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The null pointer has to be kept where the row has no line, because an empty string is not
    // the same argument as no command line.
    EXPECT_FALSE(CreateProcessW(c.application, c.line ? line.data() : nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A start that fails leaves no entry in the record of started programs.
  EXPECT_TRUE(winsim::test::StartedProcesses().empty());
}

TEST_F(ProcessTest, TerminateEndsARunningProgramAndAQuotedNameWithoutExtensionIsFound) {
  AddProgram("net.exe");
  // The longest run time below INFINITE, so the program cannot end by itself during the test and
  // only TerminateProcess can signal it.
  winsim::test::SetProgramBehaviour(u"net.exe", INFINITE - 1, 0);
  // The quoted path lacks its extension; the start succeeds only if .exe is added to find the
  // net.exe made above.
  std::u16string line = u"\"C:\\Windows\\System32\\net\" stop x";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(info.hProcess, 3));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  // The code passed to TerminateProcess wins over the 0 set as the program's own exit code.
  EXPECT_EQ(code, 3u);
  // The simulated call refuses to end the current process, which here is the one running the
  // tests.
  EXPECT_FALSE(TerminateProcess(GetCurrentProcess(), 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, PrivilegesFollowTheIdentity) {
  LUID backup{};
  // Privilege names are matched without case. The LUID found here, 17 for the backup privilege,
  // goes into the requests below.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"sebackupprivilege", &backup));
  EXPECT_EQ(backup.LowPart, 17u);
  LUID unknown{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &unknown));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

  struct Case {
    Identity identity;
    DWORD error;
    bool enabled;
  } cases[] = {
      {Identity::Administrator, ERROR_SUCCESS, true},
      {Identity::System, ERROR_SUCCESS, true},
      {Identity::User, ERROR_NOT_ALL_ASSIGNED, false},
  };
  for (const Case& c : cases) {
    winsim::test::SetCurrentIdentity(c.identity);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES request{1, {{backup, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    // A value that no row expects, so ERROR_SUCCESS has to be written by the call itself and
    // cannot be left over.
    SetLastError(12345);
    // The call returns TRUE even when the token lacks the privilege. A caller must read the last
    // error to tell ERROR_SUCCESS from ERROR_NOT_ALL_ASSIGNED.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &request, sizeof previous, &previous, &length));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(winsim::test::IsPrivilegeEnabled(GetCurrentProcessId(), u"SeBackupPrivilege"), c.enabled);
    // The previous state lists only privileges that were changed. It is 1 for System too, so the
    // change of identity must have left the privilege off although the Administrator pass had
    // enabled it.
    EXPECT_EQ(previous.PrivilegeCount, c.enabled ? 1u : 0u);
    CloseHandle(token);
  }

  // TOKEN_QUERY does not allow changes. Here the call itself returns FALSE, unlike the case of a
  // privilege that is not held.
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
  TOKEN_PRIVILEGES request{1, {{backup, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &request, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(queryOnly);
}

// Privileges are kept per process: a token opened from another process changes that process and
// leaves the caller's own privileges alone.
TEST_F(ProcessTest, TokensOfOtherProcesses) {
  winsim::test::SetCurrentIdentity(Identity::Administrator);
  winsim::test::SeedProcess(7000, u"C:\\a.exe", Identity::User);
  winsim::test::SeedProcess(7004, u"C:\\Windows\\System32\\lsass.exe", Identity::System);
  HANDLE user = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 7000);
  HANDLE system = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 7004);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(user, TOKEN_ADJUST_PRIVILEGES, &token));
  LUID shutdown{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &shutdown));
  TOKEN_PRIVILEGES request{1, {{shutdown, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &request, 0, nullptr, nullptr));
  EXPECT_TRUE(winsim::test::IsPrivilegeEnabled(7000, u"SeShutdownPrivilege"));
  EXPECT_FALSE(winsim::test::IsPrivilegeEnabled(GetCurrentProcessId(), u"SeShutdownPrivilege"));
  // With TRUE as the second argument the request is ignored and the token's privileges are all
  // disabled, so null is passed for it.
  EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(winsim::test::IsPrivilegeEnabled(7000, u"SeShutdownPrivilege"));
  CloseHandle(token);
  HANDLE systemToken = nullptr;
  // An Administrator gets a limited handle to the System process, but that handle does not lead to
  // its token.
  EXPECT_FALSE(OpenProcessToken(system, TOKEN_ADJUST_PRIVILEGES, &systemToken));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(user);
  CloseHandle(system);
}

// The native calls return their status directly, so these checks compare NTSTATUS values and do
// not look at the last error. The priority starts at 2.
TEST_F(ProcessTest, IoPriorityThroughTheNativeCalls) {
  EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), 2u);
  ULONG value = 0;
  EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), ProcessIoPriority, &value, sizeof value), STATUS_SUCCESS);
  EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), 0u);
  // Starts at 9, a value that was not set as priority, so the 0 expected below must have been
  // written by the query.
  ULONG read = 9, length = 0;
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessIoPriority, &read, sizeof read, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(length, 4u);
  // Information class 34 is not supported, and a length of 2 does not match the four-byte ULONG.
  // Both are refused by a status of their own.
  EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), 34, &value, sizeof value), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), ProcessIoPriority, &value, 2), STATUS_INFO_LENGTH_MISMATCH);
  value = 4;
  EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), ProcessIoPriority, &value, sizeof value),
            STATUS_INVALID_PARAMETER);
  // The value is still 4, which was just refused, yet the status is about the handle: the handle
  // is checked before the value.
  EXPECT_EQ(NtSetInformationProcess(reinterpret_cast<HANDLE>(0x7770), ProcessIoPriority, &value, sizeof value),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), 0u);
}

// Look-ups must return the address of the simulated function itself. The DLL name may come with or
// without its extension and in any mix of case, and the shlwapi row asks by ordinal, with the
// number 437 in place of the name pointer.
TEST_F(ProcessTest, SystemDllEntriesCanBeMadeAbsent) {
  struct Case {
    const char16_t* dll;
    const char* entry;
    FARPROC expected;
  } cases[] = {
      {u"kernel32", "IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)},
      {u"kernel32.dll", "IsWow64Process2", reinterpret_cast<FARPROC>(&IsWow64Process2)},
      {u"KERNEL32.DLL", "GetProductInfo", reinterpret_cast<FARPROC>(&GetProductInfo)},
      {u"Kernel32.dll", "QueryFullProcessImageNameW", reinterpret_cast<FARPROC>(&QueryFullProcessImageNameW)},
      {u"ntdll", "RtlGetVersion", reinterpret_cast<FARPROC>(&RtlGetVersion)},
      {u"ntdll.dll", "NtSetInformationProcess", reinterpret_cast<FARPROC>(&NtSetInformationProcess)},
      {u"ntdll", "NtQueryInformationProcess", reinterpret_cast<FARPROC>(&NtQueryInformationProcess)},
      {u"shlwapi.dll", reinterpret_cast<const char*>(static_cast<ULONG_PTR>(437)), reinterpret_cast<FARPROC>(&IsOS)},
  };
  for (const Case& c : cases) {
    HMODULE module = GetModuleHandleW(c.dll);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, c.entry), c.expected);
  }
  // Hiding works on a single entry: RtlGetVersion is gone from ntdll while NtSetInformationProcess
  // can still be found there.
  winsim::test::SetModuleEntryHidden("ntdll.dll", "RtlGetVersion", true);
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"ntdll"), "RtlGetVersion"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(GetProcAddress(GetModuleHandleW(u"ntdll"), "NtSetInformationProcess"), nullptr);
}

TEST_F(ProcessTest, ProductInfoAndIsOs) {
  DWORD kind = 0;
  EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &kind));
  EXPECT_EQ(kind, PRODUCT_PROFESSIONAL);
  // Settings changed while the machine runs take effect on the next call; no new machine is
  // needed.
  winsim::test::SetMachineSetting("machine", "os.productinfo", "4");
  EXPECT_TRUE(GetProductInfo(6, 1, 1, 0, &kind));
  EXPECT_EQ(kind, PRODUCT_ENTERPRISE);
  // Product information exists from major version 6 on. For 5 the call fails and also overwrites
  // the earlier kind with PRODUCT_UNDEFINED.
  EXPECT_FALSE(GetProductInfo(5, 1, 3, 0, &kind));
  EXPECT_EQ(kind, PRODUCT_UNDEFINED);
  EXPECT_FALSE(IsOS(OS_WOW6432));
  winsim::test::SetMachineSetting("machine", "wow64", "1");
  EXPECT_TRUE(IsOS(OS_WOW6432));
  EXPECT_FALSE(IsOS(OS_ANYSERVER));
  // Product type 3 is a server in the Windows version information, which is what OS_ANYSERVER asks
  // for.
  winsim::test::SetMachineSetting("machine", "os.producttype", "3");
  EXPECT_TRUE(IsOS(OS_ANYSERVER));
}

TEST_F(ProcessTest, CryptContexts) {
  HCRYPTPROV provider = 0;
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, 0));
  EXPECT_NE(provider, 0u);
  EXPECT_EQ(winsim::test::OpenCryptContexts(), 1u);
  // The failed call gets the address of the live handle. That handle must stay unchanged, since it
  // is released successfully further down.
  EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, 99, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_PROV_TYPE);
  HCRYPTPROV other = 0;
  EXPECT_FALSE(CryptAcquireContextW(&other, nullptr, u"No Such Provider", PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  // A second release of the same handle is refused and does not lower the count again, so the
  // count ends at 0.
  EXPECT_FALSE(CryptReleaseContext(provider, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_EQ(winsim::test::OpenCryptContexts(), 0u);
}

}  // namespace
}  // namespace pellan3::testing
