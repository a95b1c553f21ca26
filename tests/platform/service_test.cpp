// The service control manager over the machine's registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/registry.h"
#include "winsim/service.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Runs the service calls against the simulated machine and checks that registry, handles and
// service state agree. SetUp opens one manager handle that the tests share, Create makes a service
// with fixed settings under it, and State reads the current state back through a given handle.
// Service handles belong to the test that opened them and are closed there, while TearDown closes
// the manager before the base fixture goes away.
class ServiceTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    MachineTest::TearDown();
  }
  // Only name and start type vary; the caller owns the returned handle, which is null if the name
  // is taken.
  SC_HANDLE Create(const char16_t* name, DWORD start = SERVICE_DEMAND_START) {
    return CreateServiceW(manager_, name, u"Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, u"C:\\Program Files\\Zor\\svc.exe -k", nullptr, nullptr, nullptr,
                          nullptr, nullptr);
  }
  DWORD State(SC_HANDLE service) {
    // The struct starts zeroed, so a failed query yields 0, which is not a valid service state and
    // can't match an expected one.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                     &needed));
    return status.dwCurrentState;
  }
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceTest, CreateWritesTheServicesKey) {
  SC_HANDLE service = Create(u"ZorSvc");
  ASSERT_NE(service, nullptr);
  char16_t path[MAX_PATH];
  DWORD size = sizeof path, type = 0;
  ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZorSvc", u"ImagePath", &type, path,
                        &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Zor\\svc.exe -k");
  DWORD start = 0;
  // The size is both input and output and now holds the byte count of the path, so it must be set
  // to the size of the DWORD before the next read.
  size = sizeof start;
  ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZorSvc", u"Start", &type, &start,
                        &size),
            ERROR_SUCCESS);
  EXPECT_EQ(start, SERVICE_DEMAND_START);
  EXPECT_EQ(State(service), SERVICE_STOPPED);
  // Service names are compared without regard to case, so this counts as a duplicate.
  EXPECT_EQ(Create(u"zorsvc"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, OpenFindsSeededServicesAndRejectsOthers) {
  const DWORD kernel = SERVICE_KERNEL_DRIVER;
  // A key with just a Type value, written straight to the registry, is enough for the service to
  // be opened; it then reports that type, the stopped state and no process.
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\zordrv", u"Type", REG_DWORD, &kernel,
                        sizeof kernel),
            ERROR_SUCCESS);
  SC_HANDLE service = OpenServiceW(manager_, u"ZORDRV", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                   &needed));
  EXPECT_EQ(status.dwServiceType, kernel);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwProcessId, 0u);
  // The struct is nine DWORDs, 36 bytes, so a size of 20 is refused and the needed size is
  // reported.
  EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), 20, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 36u);
  CloseServiceHandle(service);

  // An unknown name, an empty name and a bad manager handle each have their own error, so callers
  // can tell them apart.
  EXPECT_EQ(OpenServiceW(manager_, u"NoSuch", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(OpenServiceW(manager_, u"", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // The name is a seeded service, so the failure can come only from the handle value.
  EXPECT_EQ(OpenServiceW(reinterpret_cast<SC_HANDLE>(0x44), u"zordrv", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(ServiceTest, StartControlAndStateAreSharedThroughTheMachine) {
  SC_HANDLE service = Create(u"ZorSvc");
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  // A new service is stopped, and stopping it again is an error rather than a silent success.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(State(service), SERVICE_RUNNING);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  // A second handle sees the same state.
  SC_HANDLE again = OpenServiceW(manager_, u"zorsvc", SERVICE_ALL_ACCESS);
  EXPECT_EQ(State(again), SERVICE_RUNNING);
  // Pause and stop go through the second handle, and the stop works directly from the paused
  // state.
  ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The first handle sees the stop too, because the state belongs to the service and not to the
  // handle.
  EXPECT_EQ(State(service), SERVICE_STOPPED);
  // The service is stopped at this point, yet the error is about the control code, so the code is
  // checked before the state.
  EXPECT_FALSE(ControlService(again, 77, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

  // The test hook sets a state directly, without a start or control call, and returns false for a
  // service that does not exist.
  ASSERT_TRUE(winsim::test::SetServiceState(u"ZorSvc", SERVICE_START_PENDING));
  EXPECT_EQ(State(service), SERVICE_START_PENDING);
  EXPECT_FALSE(winsim::test::SetServiceState(u"NoSuch", SERVICE_RUNNING));

  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
  // The service must be stopped first; otherwise the refused start could be blamed on its pending
  // state instead of the disabled start type.
  ASSERT_TRUE(winsim::test::SetServiceState(u"ZorSvc", SERVICE_STOPPED));
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
  CloseServiceHandle(again);
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, ConfigAnswersItsSizeFirst) {
  SC_HANDLE service = Create(u"ZorSvc", SERVICE_AUTO_START);
  ASSERT_NE(service, nullptr);
  DWORD needed = 0;
  // The first call passes no buffer and fails on purpose, to learn the size needed.
  EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The strings are stored behind the struct, so the needed size is larger than the struct alone.
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
  // Elements of max_align_t give the struct proper alignment, and the extra one covers the
  // remainder: with 16-byte elements, 200 bytes need 200 / 16 + 1 = 13 elements, or 208 bytes.
  std::vector<std::max_align_t> storage(needed / sizeof(std::max_align_t) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(storage.data());
  // One byte too few must fail, which shows that the reported size is exact and not a generous
  // guess.
  EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"C:\\Program Files\\Zor\\svc.exe -k");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Display");
  EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);

  // SERVICE_NO_CHANGE and null pointers leave their fields as they were, so only the path is
  // replaced and the display name survives.
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   u"C:\\new.exe", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // The new path has another length, so the size is asked for again and a second buffer is made
  // for it.
  ASSERT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
  std::vector<std::max_align_t> second(needed / sizeof(std::max_align_t) + 1);
  config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(second.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"C:\\new.exe");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Display");
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, DeleteRemovesTheKeyAndLeavesHandlesStale) {
  SC_HANDLE service = Create(u"ZorSvc");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(DeleteService(service));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZorSvc", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // The handle is still known after the deletion, so the error says that the service is marked for
  // deletion, not that the handle is bad.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  SERVICE_STATUS status{};
  EXPECT_FALSE(QueryServiceStatus(service, &status));
  // A stale handle still has to be closed, and that works once; the second close finds no handle.
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace pellan3::testing
