// The simulated kernel's driver table, the scan driver's device, service enumeration, and the
// DACL that named mutexes keep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/kernel.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/processctl.h"
#include "winsim/registry.h"
#include "winsim/security.h"
#include "winsim/service.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"

namespace {

// Drives the simulated kernel through its public calls and checks the status each one gives. The
// fixture supplies a driver file, service keys and the load privilege, which the driver tests
// combine step by step, while other tests seed the driver table directly. The scan driver's device
// depends on that same table: it can be opened only while its driver is listed. The remaining
// tests cover the services enumerated from registry keys and the access rules and lifetime of
// named mutexes.
class KernelTest : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    WriteHostFile("drive_c/drv.sys", "MZ");
  }
  // Entries hidden by a test are shown again here, so that they don't stay hidden for later tests.
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  static void ServiceKey(const char16_t* name, const std::u16string& image) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(u"System\\CurrentControlSet\\Services\\") + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * 2));
    RegCloseKey(key);
  }
  // Changes the token of the process itself, so the privilege stays enabled for the calls that
  // follow, after the token handle is closed.
  static void EnableLoadPrivilege() {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    LookupPrivilegeValueW(nullptr, u"SeLoadDriverPrivilege", &p.Privileges[0].Luid);
    AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr);
    CloseHandle(token);
  }
  // RtlInitUnicodeString copies nothing: the string structure points at the caller's text, which
  // must live until fn returns.
  static NTSTATUS Call(NTSTATUS (*fn)(UNICODE_STRING*), const char16_t* name) {
    UNICODE_STRING s{};
    RtlInitUnicodeString(&s, name);
    return fn(&s);
  }
};

// The kernel's spelling of the key that ServiceKey(u"drv", ...) creates under HKEY_LOCAL_MACHINE.
constexpr char16_t kRegistryName[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\drv";

TEST_F(KernelTest, LoadAndUnloadByRegistryName) {
  // Each step removes just one obstacle, which shows the order of the checks. The key is missing
  // here too, yet the privilege is what gets reported.
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), STATUS_PRIVILEGE_NOT_HELD);
  EnableLoadPrivilege();
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), STATUS_OBJECT_NAME_NOT_FOUND);  // no service key
  // A name outside the Services key is refused as a parameter, not looked up and reported as
  // missing.
  EXPECT_EQ(Call(ZwLoadDriver, u"\\Registry\\Machine\\Software\\drv"), STATUS_INVALID_PARAMETER);
  ServiceKey(u"drv", u"\\??\\C:\\absent.sys");
  // The key now exists, so the failure moves on to the image file it names.
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), STATUS_NO_SUCH_FILE);
  ServiceKey(u"drv", u"\\??\\C:\\drv.sys");
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), STATUS_SUCCESS);
  ASSERT_EQ(winsim::test::KernelModules().size(), 1u);
  EXPECT_EQ(winsim::test::KernelModules()[0].imagePath, u"\\??\\C:\\drv.sys");
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), STATUS_IMAGE_ALREADY_LOADED);
  EXPECT_EQ(Call(ZwUnloadDriver, kRegistryName), STATUS_SUCCESS);
  EXPECT_EQ(Call(ZwUnloadDriver, kRegistryName), STATUS_OBJECT_NAME_NOT_FOUND);
  // After the unload the key, the file and the privilege are still in place, so without the fault
  // this load would succeed.
  winsim::test::InjectFault("ZwLoadDriver", 0xC0000035u);
  EXPECT_EQ(Call(ZwLoadDriver, kRegistryName), static_cast<NTSTATUS>(0xC0000035u));
}

TEST_F(KernelTest, ModuleListRecordsAndTheLengthProtocol) {
  winsim::test::SeedKernelModule(u"a", u"\\??\\C:\\a.sys");
  winsim::test::SeedKernelModule(u"b", u"\\??\\C:\\b.sys");
  // A count of 4 bytes, then one record of 284 bytes for each module: 4 + 2 * 284 = 572. The first
  // buffer is one byte short of that, and the call must still report the full length.
  const ULONG needed = 4 + 2 * 284;
  std::vector<unsigned char> small(needed - 1);
  ULONG returned = 0;
  EXPECT_EQ(ZwQuerySystemInformation(11, small.data(), static_cast<ULONG>(small.size()), &returned),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(returned, needed);
  std::vector<unsigned char> list(needed);
  ASSERT_EQ(ZwQuerySystemInformation(11, list.data(), needed, &returned), STATUS_SUCCESS);
  ULONG count = 0;
  std::memcpy(&count, list.data(), 4);
  EXPECT_EQ(count, 2u);
  // The second record starts at 4 + 284 = 288 and its path 28 bytes further on, at 316. This also
  // shows that records keep the order of seeding.
  EXPECT_STREQ(reinterpret_cast<const char*>(list.data() + 4 + 284 + 28), "\\??\\C:\\b.sys");
  EXPECT_EQ(ZwQuerySystemInformation(5, list.data(), needed, &returned), STATUS_INVALID_INFO_CLASS);
}

TEST_F(KernelTest, EachEntryOfNtdllCanBeHidden) {
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  for (const char* entry : {"ZwLoadDriver", "ZwUnloadDriver", "ZwQuerySystemInformation"}) {
    EXPECT_NE(GetProcAddress(ntdll, entry), nullptr) << entry;
    // Entries stay hidden as the loop goes on, so each one is first checked to be still present
    // after the earlier ones were hidden.
    winsim::test::SetModuleEntryHidden("ntdll.dll", entry, true);
    EXPECT_EQ(GetProcAddress(ntdll, entry), nullptr) << entry;
  }
}

TEST_F(KernelTest, TheScanDriversDeviceExistsWhileItsDriverIsListed) {
  winsim::test::SetMachineSetting("scandriver", "service", "scan");
  winsim::test::SetMachineSetting("scandriver", "device", "\\\\.\\ScanDev");
  winsim::test::SetMachineSetting("scandriver", "list2", "C:\\list2.bin");
  WriteHostFile("drive_c/list2.bin", "0123456789");
  // A fresh open at each call, because the device comes and goes with the driver table during the
  // test.
  auto open = [] { return CreateFileW(u"\\\\.\\ScanDev", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr); };
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  // Seeded as "Scan" while the setting says "scan": the driver is matched by its name without
  // regard to case, and the image path plays no part, as it names drv.sys.
  winsim::test::SeedKernelModule(u"Scan", u"\\??\\C:\\drv.sys");
  HANDLE device = open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DWORD size = 0, returned = 0;
  // The same code serves two steps: with four bytes of output it gives the list's size, here 10,
  // and with a buffer of that size it gives the contents.
  ASSERT_TRUE(DeviceIoControl(device, kScanDriverList2Code, nullptr, 0, &size, 4, &returned, nullptr));
  EXPECT_EQ(size, 10u);
  char data[10];
  ASSERT_TRUE(DeviceIoControl(device, kScanDriverList2Code, data, 10, data, 10, &returned, nullptr));
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(std::string(data, 10), "0123456789");
  ASSERT_TRUE(DeviceIoControl(device, kScanDriverList1Code, nullptr, 0, &size, 4, &returned, nullptr));
  EXPECT_EQ(size, 0u);  // no list-1 file
  // The fault goes by a name of its own, not DeviceIoControl. The request is the one that
  // succeeded above, so only the fault can make it fail.
  winsim::test::InjectFault("ScanDriverControl", ERROR_GEN_FAILURE);
  EXPECT_FALSE(DeviceIoControl(device, kScanDriverList2Code, nullptr, 0, &size, 4, &returned, nullptr));
  CloseHandle(device);
  // With the driver off the list, the name that opened before is gone again.
  winsim::test::ClearKernelModules();
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
}

TEST_F(KernelTest, ServiceEnumerationByTypeStateAndGroup) {
  // Writes the registry values the enumeration filters on. Sizes are in bytes with the terminator,
  // so u"x" takes 4. A service that isn't running gets no state set at all.
  auto service = [](const char16_t* name, DWORD type, const char16_t* group, bool running) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(key, u"Group", 0, REG_SZ, reinterpret_cast<const BYTE*>(group),
                   static_cast<DWORD>((std::char_traits<char16_t>::length(group) + 1) * 2));
    RegSetValueExW(key, u"ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
    RegCloseKey(key);
    if (running) winsim::test::SetServiceState(name, SERVICE_RUNNING);
  };
  // The query below asks for types 0xB = 1 + 2 + 8, active, in group "Base". k1 and k2 pass, k2
  // showing that the group ignores case; k3 fails by state, w1 by type and k4, whose type 8 would
  // pass, by group.
  service(u"k1", 1, u"Base", true);
  service(u"k2", 2, u"base", true);
  service(u"k3", 1, u"Base", false);  // not active
  service(u"w1", 0x10, u"Base", true);  // not a driver
  service(u"k4", 8, u"Other", true);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  // The count starts at 7 so that the 0 expected after the failed call must have been written by
  // it.
  DWORD needed = 0, count = 7;
  // With no buffer the call fails but reports the bytes it needs, which size the buffer for the
  // second call.
  EXPECT_FALSE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, 0xB, SERVICE_ACTIVE, nullptr, 0, &needed, &count,
                                     nullptr, u"Base"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(count, 0u);
  ASSERT_GT(needed, 0u);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, 0xB, SERVICE_ACTIVE, buffer.data(), needed, &needed,
                                    &count, nullptr, u"Base"));
  ASSERT_EQ(count, 2u);
  const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  EXPECT_EQ(std::u16string(records[0].lpServiceName), u"k1");
  EXPECT_EQ(std::u16string(records[1].lpServiceName), u"k2");
  CloseServiceHandle(manager);
}

TEST_F(KernelTest, AMutexKeepsItsCreatorsDacl) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  // The list has this single entry, for the Administrators group. A DACL denies whatever it
  // doesn't grant, so an ordinary user gets nothing.
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  // With TRUSTEE_IS_SID the name field carries a pointer to the SID, hence the cast; it is not
  // read as text.
  entry.Trustee.ptstrName = static_cast<LPWSTR>(admins);
  ACL* acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE guarded = CreateMutexW(&sa, FALSE, u"Global\\Guarded");
  HANDLE open = CreateMutexW(nullptr, FALSE, u"Global\\Open");
  // The list and the SID are freed before any access check, so the checks below can rest only on
  // what the mutex itself kept.
  LocalFree(acl);
  FreeSid(admins);
  ASSERT_NE(guarded, nullptr);
  // The identity changes only after both mutexes exist. Their handles stay open, which keeps the
  // names alive for the attempts below.
  winsim::test::SetCurrentIdentity(winsim::test::Identity::User);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\\Guarded"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Creating a mutex under an existing name means opening it, so the DACL applies here as well and
  // can't be got round by CreateMutexW.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\Guarded"), nullptr);
  // The mutex made without security attributes opens for the same user, so the refusals above come
  // from the DACL and not from the identity alone.
  HANDLE other = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\\Open");
  EXPECT_NE(other, nullptr);
  CloseHandle(other);
  winsim::test::SetCurrentIdentity(winsim::test::Identity::Administrator);
  HANDLE admin = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\\Guarded");
  EXPECT_NE(admin, nullptr);
  CloseHandle(admin);
  CloseHandle(guarded);
  CloseHandle(open);
}

// Owning a mutex does not keep its name alive: once its last handle is closed, the name is gone
// (the driver manager's counter mutex relies on this).
TEST_F(KernelTest, AnOwnedMutexIsGoneWithItsLastHandle) {
  HANDLE owned = CreateMutexW(nullptr, TRUE, u"Global\OwnedThenClosed");
  ASSERT_NE(owned, nullptr);
  CloseHandle(owned);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\OwnedThenClosed"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
