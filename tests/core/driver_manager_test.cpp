// The kernel-driver manager: the driver is loaded by its first user in the whole machine and
// unloaded by its last, across processes (a peer program on the same machine), with the service
// key written, checked and removed, and the simulated kernel's list as the witness.
#include <gtest/gtest.h>
#include <string>

#include "access_fixture.h"
#include "support/driver_peer_client.h"
#include "core/BaseLibrary.h"
#include "core/DriverManager.h"
#include "core/SelfModule.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/kernel.h"
#include "winsim/modulectl.h"
#include "winsim/processctl.h"
#include "winsim/registry.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Prepares what a driver load needs: a self module, the base library loaded beside it, and an
// image file at the path the tests pass to LoadDriver. The simulated kernel's own list and
// counters then show what the lock really did.
class DriverManagerTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    CreateSuiteFolders();
    // Drops a base library that an earlier test in this process may have left loaded, so the load
    // below binds to the files installed here. Both files must be in place before that load.
    BaseLibraryUnload();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    // The path is taken relative to the self module, one folder up, so the module has to be
    // installed first.
    image_ = SelfModuleRelativePath(u"..\\zrz64.sys");
    HANDLE file = CreateFileW(image_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "MZ", 2, &written, nullptr);
    CloseHandle(file);
  }
  void TearDown() override {
    // Faults go first, so that one left over from a failed assertion does not hit the cleanup. The
    // machine itself is taken down last.
    winsim::test::ClearFaults();
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  std::string ImageArgument() const { return "load " + winsim::Utf16ToUtf8(image_); }
  std::u16string SelfPath() const { return SelfModuleFileName(); }

  HMODULE self_ = nullptr;
  std::u16string image_;
};

TEST_F(DriverManagerTest, TwoProcessesShareOneLoad) {
  DriverPeer peer(root_, SelfPath());
  ASSERT_EQ(peer.Line(), "ready");
  {
    CDriverLock lock(kDeepScanDriverName);
    // The tests compare the counters with a value read beforehand and so do not depend on where
    // they start.
    const unsigned loads = winsim::test::KernelLoadCount();
    ASSERT_EQ(lock.LoadDriver(image_), 1);  // first user anywhere: loads
    EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);
    ASSERT_EQ(LoadedKernelModules(), 1u);
    EXPECT_EQ(winsim::test::KernelModules()[0].imagePath, u"\\??\\" + image_);
    EXPECT_TRUE(DriverServiceKeyExists());

    EXPECT_EQ(peer.Ask(ImageArgument()), "1");  // second user: no second load
    EXPECT_EQ(LoadedKernelModules(), 1u);
    EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);

    // An answer of 0 means that the driver stayed loaded, not that the call went wrong: this
    // lock's own count falls to 0 while the peer's use remains.
    EXPECT_EQ(lock.UnloadDriver(), 0);  // the peer still uses it
    EXPECT_EQ(LoadedKernelModules(), 1u);
    EXPECT_TRUE(DriverServiceKeyExists());
    EXPECT_EQ(lock.UseCount(), 0u);
  }
  EXPECT_EQ(peer.Ask("unload"), "1");  // last user: unloads and removes the key
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
}

// The uses are counted, not just noted: of two loads and two unloads, only the second unload
// reaches the kernel and answers 1.
TEST_F(DriverManagerTest, TwoLoadsInOneProcessCountTwoUses) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  EXPECT_EQ(lock.UseCount(), 2u);
  EXPECT_EQ(lock.UnloadDriver(), 0);
  EXPECT_EQ(LoadedKernelModules(), 1u);
  EXPECT_EQ(lock.UnloadDriver(), 1);
  EXPECT_EQ(LoadedKernelModules(), 0u);
}

TEST_F(DriverManagerTest, AStaleCopyIsUnloadedBeforeTheLoad) {
  // Puts the image in the kernel's list with no use counted for it. LoadDriver must take that copy
  // out and load again, giving one unload, one load and a single use.
  winsim::test::SeedKernelModule(u"ZireRIZ", u"\\??\\" + image_);
  const unsigned unloads = winsim::test::KernelUnloadCount();
  const unsigned loads = winsim::test::KernelLoadCount();
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  EXPECT_EQ(winsim::test::KernelUnloadCount(), unloads + 1);
  EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);
  EXPECT_EQ(LoadedKernelModules(), 1u);
  EXPECT_EQ(lock.UseCount(), 1u);
  EXPECT_EQ(lock.UnloadDriver(), 1);
}

TEST_F(DriverManagerTest, ServiceKeyHoldsTheValuesWithATerminatedImagePath) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverServiceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  const std::u16string nt = u"\\??\\" + image_;
  char16_t path[600] = {};
  DWORD size = sizeof path, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // The size is in bytes and each character takes two: a path of 30 characters must be stored as
  // 62 bytes.
  EXPECT_EQ(size, (nt.size() + 1) * 2);  // the terminator is counted
  EXPECT_EQ(std::u16string(path), nt);
  // In Windows terms these are a kernel driver, normal error control and start on demand, so the
  // system does not start it by itself at boot.
  for (auto [name, expected] : {std::pair{u"Type", 1u}, {u"ErrorControl", 1u}, {u"Start", 3u}}) {
    // The size is reset for each value, because the query writes the stored size back into it.
    DWORD value = 0, valueSize = 4;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &valueSize), ERROR_SUCCESS);
    EXPECT_EQ(value, expected);
  }
  RegCloseKey(key);
  EXPECT_EQ(lock.UnloadDriver(), 1);
}

TEST_F(DriverManagerTest, KernelAnswersAndAccessFailures) {
  struct Case {
    const char* name;
    const char* call;
    DWORD injected;
    int answer;
    std::size_t loaded;
  };
  // The injected status takes the place of the real load, so the kernel's list stays empty even in
  // the two rows that answer 1.
  const Case cases[] = {
      {"already loaded counts as loaded", "ZwLoadDriver", 0xC000010Eu, 1, 0},
      {"name collision counts as loaded", "ZwLoadDriver", 0xC0000035u, 1, 0},
      {"another load status fails", "ZwLoadDriver", 0xC0000001u, 0, 0},
      {"counter access denied gives 0", "OpenMutexW", ERROR_ACCESS_DENIED, 0, 0},
  };
  for (const Case& c : cases) {
    CDriverLock lock(kDeepScanDriverName);
    winsim::test::InjectFault(c.call, c.injected);
    EXPECT_EQ(lock.LoadDriver(image_), c.answer) << c.name;
    EXPECT_EQ(LoadedKernelModules(), c.loaded) << c.name;
    if (c.answer == 0) {
      EXPECT_EQ(lock.UseCount(), 0u) << c.name;  // a failed load gives the use back
      EXPECT_FALSE(DriverServiceKeyExists()) << c.name;
    }
    // The rows that answered 1 still hold a use and the service key, though nothing was loaded.
    // Closing the counter and deleting the key here keeps them from affecting the next row.
    winsim::test::ClearFaults();
    while (lock.UseCount() > 0) lock.CloseCounter();
    DeleteRegKeyRecursive(HKEY_LOCAL_MACHINE, kDriverServiceKey);
  }
}

TEST_F(DriverManagerTest, AUserAccountCannotOpenTheAdministratorsCounter) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  // The mutex was created under the administrator identity. Access denied, and not a missing name,
  // shows that it exists and keeps the user out. The identity is switched back before the unload.
  winsim::test::SetCurrentIdentity(winsim::test::Identity::User);
  HANDLE counter = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\\ds_ZireRIZ_Counter_ZorRaRuviMutex");
  EXPECT_EQ(counter, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  winsim::test::SetCurrentIdentity(winsim::test::Identity::Administrator);
  EXPECT_EQ(lock.UnloadDriver(), 1);
}

TEST_F(DriverManagerTest, NoDeviceBeforeAnyLoad) {
  CDriverLock lock(kDeepScanDriverName);
  EXPECT_EQ(lock.OpenDevice(u"\\\\.\\ZireRIZ"), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(lock.DeviceIoControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr));
}

// 200 × 284 is 56,800 bytes, while 40,960 hold 144 records. The image is seeded last, so it is
// found only if the whole list is fetched.
TEST_F(DriverManagerTest, ModuleListGrowsPastItsFirstBuffer) {
  // 200 records of 284 bytes do not fit the first 40,960 bytes.
  for (int i = 0; i < 200; ++i) winsim::test::SeedKernelModule(u"Other" + winsim::Utf8ToUtf16(std::to_string(i)), u"\\??\\C:\\x.sys");
  winsim::test::SeedKernelModule(u"Late", u"\\??\\" + image_);
  EXPECT_EQ(IsKernelModuleLoaded(image_), 1);
  // One added character must not match, so the full path is compared and not just its beginning.
  EXPECT_EQ(IsKernelModuleLoaded(image_ + u"x"), 0);
  // Without the query function the answer is a plain 0, even though the module is still in the
  // list.
  winsim::test::SetModuleEntryHidden("ntdll.dll", "ZwQuerySystemInformation", true);
  EXPECT_EQ(IsKernelModuleLoaded(image_), 0);
  winsim::test::ClearHiddenModules();
}

}  // namespace
}  // namespace pellan3::testing
