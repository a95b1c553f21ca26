// The kernel-driver manager: the driver is loaded by its first user in the whole machine and
// unloaded by its last, across processes (a peer program on the same machine), with the service
// key written, checked and removed, and the simulated kernel's list as the witness.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "access_fixture.h"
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

// The peer process: commands go to its standard input, answers come back one line each.
class DriverPeer {
 public:
  DriverPeer(const std::string& root, const std::u16string& self) {
    int toPeer[2], fromPeer[2];
    if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toPeer[0], 0);
      dup2(fromPeer[1], 1);
      close(toPeer[1]);
      close(fromPeer[0]);
      const std::string selfPath = winsim::Utf16ToUtf8(self);
      execl(PELLAN3_DRIVER_PEER, PELLAN3_DRIVER_PEER, root.c_str(), selfPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    in_ = fdopen(toPeer[1], "w");
    out_ = fdopen(fromPeer[0], "r");
  }
  ~DriverPeer() {
    Say("exit");
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  DriverPeer(const DriverPeer&) = delete;
  DriverPeer& operator=(const DriverPeer&) = delete;

  void Say(const std::string& command) {
    if (in_ == nullptr) return;
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
  }
  std::string Line() {
    char buffer[256];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string line = buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string Ask(const std::string& command) {
    Say(command);
    return Line();
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\ZireRIZ";

class DriverManagerTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    CreateSuiteFolders();
    BaseLibraryUnload();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    image_ = SelfModuleRelativePath(u"..\\zrz64.sys");
    HANDLE file = CreateFileW(image_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "MZ", 2, &written, nullptr);
    CloseHandle(file);
  }
  void TearDown() override {
    winsim::test::ClearFaults();
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  static bool ServiceKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  static std::size_t Loaded() { return winsim::test::KernelModules().size(); }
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
    const unsigned loads = winsim::test::KernelLoadCount();
    ASSERT_EQ(lock.LoadDriver(image_), 1);  // first user anywhere: loads
    EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);
    ASSERT_EQ(Loaded(), 1u);
    EXPECT_EQ(winsim::test::KernelModules()[0].imagePath, u"\\??\\" + image_);
    EXPECT_TRUE(ServiceKeyExists());

    EXPECT_EQ(peer.Ask(ImageArgument()), "1");  // second user: no second load
    EXPECT_EQ(Loaded(), 1u);
    EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);

    EXPECT_EQ(lock.UnloadDriver(), 0);  // the peer still uses it
    EXPECT_EQ(Loaded(), 1u);
    EXPECT_TRUE(ServiceKeyExists());
    EXPECT_EQ(lock.UseCount(), 0u);
  }
  EXPECT_EQ(peer.Ask("unload"), "1");  // last user: unloads and removes the key
  EXPECT_EQ(Loaded(), 0u);
  EXPECT_FALSE(ServiceKeyExists());
}

TEST_F(DriverManagerTest, TwoLoadsInOneProcessCountTwoUses) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  EXPECT_EQ(lock.UseCount(), 2u);
  EXPECT_EQ(lock.UnloadDriver(), 0);
  EXPECT_EQ(Loaded(), 1u);
  EXPECT_EQ(lock.UnloadDriver(), 1);
  EXPECT_EQ(Loaded(), 0u);
}

TEST_F(DriverManagerTest, AStaleCopyIsUnloadedBeforeTheLoad) {
  winsim::test::SeedKernelModule(u"ZireRIZ", u"\\??\\" + image_);
  const unsigned unloads = winsim::test::KernelUnloadCount();
  const unsigned loads = winsim::test::KernelLoadCount();
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  EXPECT_EQ(winsim::test::KernelUnloadCount(), unloads + 1);
  EXPECT_EQ(winsim::test::KernelLoadCount(), loads + 1);
  EXPECT_EQ(Loaded(), 1u);
  EXPECT_EQ(lock.UseCount(), 1u);
  EXPECT_EQ(lock.UnloadDriver(), 1);
}

TEST_F(DriverManagerTest, ServiceKeyHoldsTheValuesWithATerminatedImagePath) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  const std::u16string nt = u"\\??\\" + image_;
  char16_t path[600] = {};
  DWORD size = sizeof path, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(size, (nt.size() + 1) * 2);  // the terminator is counted
  EXPECT_EQ(std::u16string(path), nt);
  for (auto [name, expected] : {std::pair{u"Type", 1u}, {u"ErrorControl", 1u}, {u"Start", 3u}}) {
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
    EXPECT_EQ(Loaded(), c.loaded) << c.name;
    if (c.answer == 0) {
      EXPECT_EQ(lock.UseCount(), 0u) << c.name;  // a failed load gives the use back
      EXPECT_FALSE(ServiceKeyExists()) << c.name;
    }
    winsim::test::ClearFaults();
    while (lock.UseCount() > 0) lock.CloseCounter();
    DeleteRegKeyRecursive(HKEY_LOCAL_MACHINE, kServiceKey);
  }
}

TEST_F(DriverManagerTest, AUserAccountCannotOpenTheAdministratorsCounter) {
  CDriverLock lock(kDeepScanDriverName);
  ASSERT_EQ(lock.LoadDriver(image_), 1);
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

TEST_F(DriverManagerTest, ModuleListGrowsPastItsFirstBuffer) {
  // 200 records of 284 bytes do not fit the first 40,960 bytes.
  for (int i = 0; i < 200; ++i) winsim::test::SeedKernelModule(u"Other" + winsim::Utf8ToUtf16(std::to_string(i)), u"\\??\\C:\\x.sys");
  winsim::test::SeedKernelModule(u"Late", u"\\??\\" + image_);
  EXPECT_EQ(IsKernelModuleLoaded(image_), 1);
  EXPECT_EQ(IsKernelModuleLoaded(image_ + u"x"), 0);
  winsim::test::SetModuleEntryHidden("ntdll.dll", "ZwQuerySystemInformation", true);
  EXPECT_EQ(IsKernelModuleLoaded(image_), 0);
  winsim::test::ClearHiddenModules();
}

}  // namespace
}  // namespace pellan3::testing
