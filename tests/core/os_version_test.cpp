// The corrected operating-system version, its predicates and the WOW64 facts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/OsVersion.h"
#include "core/Wow64Helper.h"
#include "os_support.h"
#include "support/machine_fixture.h"
#include "winsim/crypt.h"
#include "winsim/error.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

class OsVersionTest : public MachineTest {
 protected:
  // Hidden entries come back first, because the refresh works the version out again and would
  // otherwise do so without them.
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    RefreshOsFacts();
    MachineTest::TearDown();
  }
  // Only changes the simulated machine. The cached version and WOW64 facts follow after
  // RefreshOsFacts, so each test calls that next. With lie set, GetVersionExW answers 6.2 whatever
  // the other settings say.
  void Machine(const char* major, const char* minor, const char* build, const char* wow64, bool lie) {
    winsim::test::SetMachineSetting("machine", "os.major", major);
    winsim::test::SetMachineSetting("machine", "os.minor", minor);
    winsim::test::SetMachineSetting("machine", "os.build", build);
    winsim::test::SetMachineSetting("machine", "wow64", wow64);
    winsim::test::SetMachineSetting("machine", "version.lie", lie ? "1" : "0");
  }
  // The image goes into the real System32, which a WOW64 process reaches only under the name
  // SysNative.
  void Kernel(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    WriteHostFile("drive_c/Windows/System32/ntoskrnl.exe", KernelImage(major, minor, build));
  }
  // The size has to be filled in before the call, as GetVersionInfo uses it to decide how much of
  // the record it may write.
  OSVERSIONINFOEXW Version() {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    EXPECT_TRUE(COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&v)));
    return v;
  }
};

// The kernel file's version replaces the reported one only when it is higher: 6.3.9600 with a
// 10.0.17763 kernel becomes 10.0.17763, while 10.0.22000 with a 6.1.7601 kernel stays. The
// exception is 5.2 under WOW64, which keeps its version although the kernel file says 6.1.
TEST_F(OsVersionTest, CorrectionTable) {
  struct Case {
    const char* what;
    const char *major, *minor, *build, *wow64;
    bool lie;
    int kernelMajor, kernelMinor, kernelBuild;  // kernelMajor < 0: no kernel file
    DWORD wantMajor, wantMinor, wantBuild;
    // Expected to be 1 only where the kernel file changed the version. Replacing the false 6.2 by
    // RtlGetVersion's answer leaves it 0, as the first two cases show.
    LONG flag;
  } cases[] = {
      {"GetVersionExW says 6.2, RtlGetVersion 10.0", "10", "0", "19041", "1", true, -1, 0, 0, 10, 0, 19041, 0},
      {"RtlGetVersion 10.0, kernel file agrees", "10", "0", "19041", "1", true, 10, 0, 19041, 10, 0, 19041, 0},
      {"RtlGetVersion 6.3 below the kernel file's 10.0", "6", "3", "9600", "1", false, 10, 0, 17763, 10, 0, 17763, 1},
      {"the same outside WOW64", "6", "3", "9600", "0", false, 10, 0, 17763, 10, 0, 17763, 1},
      {"WOW64 on 5.2 keeps GetVersionExW", "5", "2", "3790", "1", false, 6, 1, 7601, 5, 2, 3790, 0},
      {"5.1 outside WOW64 is corrected", "5", "1", "2600", "0", false, 6, 1, 7601, 6, 1, 7601, 1},
      {"a kernel file below the version changes nothing", "10", "0", "22000", "0", false, 6, 1, 7601, 10, 0, 22000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine(c.major, c.minor, c.build, c.wow64, c.lie);
    if (c.kernelMajor >= 0) {
      Kernel(static_cast<std::uint16_t>(c.kernelMajor), static_cast<std::uint16_t>(c.kernelMinor),
             static_cast<std::uint16_t>(c.kernelBuild));
    } else {
      // The result is ignored because the file need not exist.
      std::remove(HostPath("drive_c/Windows/System32/ntoskrnl.exe").c_str());
    }
    // Needed after both the settings and the file are in place, since the version is cached and
    // would still be that of the case before.
    RefreshOsFacts();
    const OSVERSIONINFOEXW v = Version();
    EXPECT_EQ(v.dwMajorVersion, c.wantMajor);
    EXPECT_EQ(v.dwMinorVersion, c.wantMinor);
    EXPECT_EQ(v.dwBuildNumber, c.wantBuild);
    EXPECT_EQ(COSVersionCheck::Instance().CorrectionFlag(), c.flag);
  }
}

// With RtlGetVersion gone, the false 6.2 from GetVersionExW is the starting point. The kernel
// file's 10.0.19045 is higher and replaces it, so here the flag is 1, unlike in the table's case
// where RtlGetVersion had already given 10.0.
TEST_F(OsVersionTest, WithoutRtlGetVersionTheKernelFileStillCorrects) {
  Machine("10", "0", "19045", "0", true);
  Kernel(10, 0, 19045);
  winsim::test::SetModuleEntryHidden("ntdll", "RtlGetVersion", true);
  RefreshOsFacts();
  const OSVERSIONINFOEXW v = Version();
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwBuildNumber, 19045u);
  EXPECT_EQ(COSVersionCheck::Instance().CorrectionFlag(), 1);
}

TEST_F(OsVersionTest, ASmallRecordGetsOnlyItsOwnBytes) {
  RefreshOsFacts();
  OSVERSIONINFOEXW v;
  // The 0xAB pattern makes any write beyond the announced size visible.
  std::memset(&v, 0xAB, sizeof v);
  // The buffer is a full extended record but claims to be the shorter one, so everything from that
  // size on must keep its pattern.
  v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ASSERT_TRUE(COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
  for (std::size_t i = sizeof(OSVERSIONINFOW); i < sizeof v; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
  EXPECT_FALSE(COSVersionCheck::Instance().GetVersionInfo(nullptr));
}

// The rows sit on the edges of the predicates. Version 5.2 is neither XP nor Vista, yet counts as
// XP SP2 or later even with service pack 0. Product types 2 and 3 are servers, 1 is not. Builds
// 15062 and 15063 differ only in the last predicate that looks at the build.
TEST_F(OsVersionTest, Predicates) {
  struct Case {
    const char *major, *minor, *build, *sp, *productType;
    bool vista, xp, xpSp2, server, server2003, win10_15063;
  } cases[] = {
      {"5", "1", "2600", "1", "1", false, true, false, false, false, false},
      {"5", "1", "2600", "2", "1", false, true, true, false, false, false},
      {"5", "2", "3790", "0", "3", false, false, true, true, true, false},
      {"6", "1", "7601", "1", "1", true, false, true, false, false, false},
      {"10", "0", "15062", "0", "1", true, false, true, false, false, false},
      {"10", "0", "15063", "0", "2", true, false, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.major) + "." + c.minor + "." + c.build);
    Machine(c.major, c.minor, c.build, "0", false);
    // Machine doesn't cover the service pack and the product type, so they are set here, still
    // ahead of the refresh.
    winsim::test::SetMachineSetting("machine", "os.spmajor", c.sp);
    winsim::test::SetMachineSetting("machine", "os.producttype", c.productType);
    RefreshOsFacts();
    EXPECT_EQ(IsOsVistaOrLater(), c.vista);
    EXPECT_EQ(IsOsWindowsXp(), c.xp);
    EXPECT_EQ(IsOsXpSp2OrLater(), c.xpSp2);
    EXPECT_EQ(IsOsServer(), c.server);
    EXPECT_EQ(IsOsServer2003(), c.server2003);
    EXPECT_EQ(IsWin10Build15063OrLater(), c.win10_15063);
  }
}

// Four threads keep copying the version while this one calls IsOsServer. If that call used the
// shared record as its working space, a reader could catch a changed build number or size and
// count it in wrong.
TEST_F(OsVersionTest, IsOsServerNeverRewritesTheSharedRecord) {
  RefreshOsFacts();
  const DWORD build = Version().dwBuildNumber;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&v));
        if (v.dwBuildNumber != build || v.dwOSVersionInfoSize != sizeof v) ++wrong;
      }
    });
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(IsOsServer());
  // Has to come before the joins, as the readers loop until they see it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Version 5.1 gets a provider handle and 6.0 gets 0 without opening a context. A failed acquire
// also answers 0.
TEST_F(OsVersionTest, AesProviderOnlyBeforeVista) {
  Machine("5", "1", "2600", "0", false);
  RefreshOsFacts();
  const HCRYPTPROV provider = AcquireAesProviderBeforeVista();
  EXPECT_NE(provider, 0u);
  EXPECT_EQ(winsim::test::OpenCryptContexts(), 1u);
  // The handle belongs to the caller. Without this release the final count of open contexts would
  // not be 0.
  CryptReleaseContext(provider, 0);
  winsim::test::InjectFault("CryptAcquireContextW", 5);
  EXPECT_EQ(AcquireAesProviderBeforeVista(), 0u);
  Machine("6", "0", "6002", "0", false);
  RefreshOsFacts();
  EXPECT_EQ(AcquireAesProviderBeforeVista(), 0u);
  EXPECT_EQ(winsim::test::OpenCryptContexts(), 0u);
}

// The text is a row of numbers joined by dots: 64 or 32 by the WOW64 state, then major, minor and
// build, the suite mask 256, and further on the product number 48. When GetProductInfo is absent
// the last number is left out together with its dot.
TEST_F(OsVersionTest, ProductText) {
  Machine("10", "0", "19041", "1", false);
  winsim::test::SetMachineSetting("machine", "os.suitemask", "256");
  winsim::test::SetMachineSetting("machine", "os.productinfo", "48");
  RefreshOsFacts();
  char16_t text[64];
  ASSERT_TRUE(GetOsProductText(text));
  EXPECT_EQ(std::u16string(text), u"64.10.0.19041.256.1.48");
  winsim::test::SetModuleEntryHidden("kernel32", "GetProductInfo", true);
  winsim::test::SetMachineSetting("machine", "wow64", "0");
  RefreshOsFacts();
  ASSERT_TRUE(GetOsProductText(text));
  EXPECT_EQ(std::u16string(text), u"32.10.0.19041.256.1");
}

// IsWow64Process is asked first and the shell only when that entry is absent; with neither the
// answer is FALSE. The processor test depends on IsWow64Process2: without it even an ARM64 host is
// taken for x86 or x64.
TEST_F(OsVersionTest, Wow64Detection) {
  struct Case {
    const char* what;
    const char* wow64;
    const char* native;
    const char* hideEntry;   // kernel32 entry made absent
    bool hideShell;
    BOOL wantWow64, wantX86OrX64;
  } cases[] = {
      {"WOW64 on x64", "1", "amd64", nullptr, false, TRUE, TRUE},
      {"native 32-bit", "0", "x86", nullptr, false, FALSE, TRUE},
      {"ARM64 host", "1", "arm64", nullptr, false, TRUE, FALSE},
      {"no IsWow64Process2: assume x86/x64", "1", "arm64", "IsWow64Process2", false, TRUE, TRUE},
      {"no IsWow64Process: the shell answers", "1", "amd64", "IsWow64Process", false, TRUE, TRUE},
      {"neither", "1", "amd64", "IsWow64Process", true, FALSE, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries hidden for the case before would otherwise still be missing in this one.
    winsim::test::ClearHiddenModules();
    winsim::test::SetMachineSetting("machine", "wow64", c.wow64);
    winsim::test::SetMachineSetting("machine", "native", c.native);
    if (c.hideEntry) winsim::test::SetModuleEntryHidden("kernel32", c.hideEntry, true);
    if (c.hideShell) winsim::test::SetModuleHidden("shlwapi.dll", true);
    CWow64Helper::Instance().Refresh();
    EXPECT_EQ(CWow64Helper::Instance().isWow64, c.wantWow64);
    EXPECT_EQ(CWow64Helper::Instance().isX86OrX64, c.wantX86OrX64);
  }
  winsim::test::ClearHiddenModules();
  // IsOsWow6432 depends on the shell library alone: with it hidden the answer is false and the
  // last error 1150, although IsWow64Process is available.
  winsim::test::SetModuleHidden("shlwapi.dll", true);
  SetLastError(0);
  EXPECT_FALSE(CWow64Helper::IsOsWow6432());
  EXPECT_EQ(GetLastError(), 1150u);
  winsim::test::ClearHiddenModules();
  // A leftover value of 77 shows that a successful call sets the last error to 0. The machine
  // still has WOW64 on from the last case, so the answer is true.
  SetLastError(77);
  EXPECT_TRUE(CWow64Helper::IsOsWow6432());
  EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
}  // namespace pellan3::testing
