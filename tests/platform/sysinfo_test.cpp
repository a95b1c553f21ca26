// System facts from the machine's settings: version (true and lowered), WOW64, processor,
// languages, computer and user names.
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/sysinfo.h"
#include "winsim/testctl.h"

namespace {

using winsim::test::SetMachineSetting;

using SystemFacts = pellan3::testing::MachineTest;

class OlderSystem : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "os.major", "6"},         {"machine", "os.minor", "1"},
            {"machine", "os.build", "7601"},      {"machine", "os.spmajor", "1"},
            {"machine", "os.csdversion", "Service Pack 1"}, {"machine", "os.producttype", "3"},
            {"machine", "version.lie", "1"},      {"machine", "wow64", "0"}};
  }
};

TEST_F(SystemFacts, VersionIsTheMachinesUnlessTheCompatibilityLieIsOn) {
  OSVERSIONINFOEXW info{};
  // The caller states the record's size before the call, which is how the short and the extended
  // layout are told apart behind the same pointer type.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(info.wSuiteMask, VER_SUITE_SINGLEUSERTS);
  // The build sits in the high word, the minor version in the second byte and the major version in
  // the lowest byte.
  EXPECT_EQ(GetVersion(), (19045u << 16) | 10u);

  // The setting takes effect on the next call, within the same test.
  SetMachineSetting("machine", "version.lie", "1");
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 2u);
  EXPECT_EQ(info.dwBuildNumber, 9200u);
  // 6.2 packs to (2 << 8) | 6 = 0x206 in the low word.
  EXPECT_EQ(GetVersion(), (9200u << 16) | (2u << 8) | 6u);

  OSVERSIONINFOEXW truth{};
  truth.dwOSVersionInfoSize = sizeof truth;
  // The lie is still on here, yet this call must answer the real version.
  ASSERT_EQ(RtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&truth)), STATUS_SUCCESS);
  EXPECT_EQ(truth.dwMajorVersion, 10u);
  EXPECT_EQ(truth.dwBuildNumber, 19045u);
}

TEST_F(OlderSystem, OlderVersionsAreNotLoweredAndCarryTheirServicePack) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 1");
  EXPECT_EQ(info.wServicePackMajor, 1u);
  EXPECT_EQ(info.wProductType, VER_NT_SERVER);
}

TEST_F(SystemFacts, VersionRecordsMustCarryAKnownSize) {
  // The short record is filled without touching what follows it.
  struct {
    OSVERSIONINFOW info;
    BYTE after[8];
  } shortRecord{};
  // States the short size, so the fields found only in the extended record must not be written.
  // They would land in the guard bytes that follow, whose 0xCC filling would change.
  shortRecord.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  std::fill(std::begin(shortRecord.after), std::end(shortRecord.after), BYTE{0xCC});
  ASSERT_TRUE(GetVersionExW(&shortRecord.info));
  EXPECT_EQ(shortRecord.info.dwMajorVersion, 10u);
  EXPECT_EQ(shortRecord.after[0], 0xCC);
  EXPECT_EQ(RtlGetVersion(&shortRecord.info), STATUS_SUCCESS);
  EXPECT_EQ(shortRecord.after[7], 0xCC);

  OSVERSIONINFOW bad{};
  // 100 is the size of neither record, so both calls must refuse it. One reports through the last
  // error, the other through its status.
  bad.dwOSVersionInfoSize = 100;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetVersionExW(nullptr));
  EXPECT_EQ(RtlGetVersion(&bad), STATUS_INVALID_PARAMETER);
}

TEST_F(SystemFacts, Wow64AndProcessorFollowTheMachine) {
  // One row holds two machine settings and the answers expected from them. For a process under
  // WOW64 on amd64, GetSystemInfo answers INTEL and GetNativeSystemInfo AMD64; without WOW64 the
  // process machine is UNKNOWN and only the native one is named.
  struct Case {
    const char* wow64;
    const char* native;
    BOOL isWow64;
    WORD processArchitecture;
    WORD nativeArchitecture;
    USHORT processMachine;
    USHORT nativeMachine;
  };
  const Case cases[] = {
      {"1", "amd64", TRUE, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_AMD64, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_AMD64},
      {"0", "amd64", FALSE, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_AMD64, IMAGE_FILE_MACHINE_UNKNOWN,
       IMAGE_FILE_MACHINE_AMD64},
      {"0", "x86", FALSE, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL, IMAGE_FILE_MACHINE_UNKNOWN,
       IMAGE_FILE_MACHINE_I386},
      {"1", "arm64", TRUE, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_ARM64, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_ARM64},
  };
  for (const Case& c : cases) {
    // Settings carry over from one row to the next, so both are written each time.
    SetMachineSetting("machine", "wow64", c.wow64);
    SetMachineSetting("machine", "native", c.native);
    // Neither -1 here nor the 1 in the machine fields below is an expected answer, so a call that
    // succeeded without writing its result would be noticed.
    BOOL wow64 = -1;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_EQ(wow64, c.isWow64) << c.wow64 << " " << c.native;
    USHORT process = 1, native = 1;
    ASSERT_TRUE(IsWow64Process2(GetCurrentProcess(), &process, &native));
    EXPECT_EQ(process, c.processMachine);
    EXPECT_EQ(native, c.nativeMachine);
    SYSTEM_INFO seen{}, real{};
    GetSystemInfo(&seen);
    GetNativeSystemInfo(&real);
    EXPECT_EQ(seen.wProcessorArchitecture, c.processArchitecture) << c.wow64 << " " << c.native;
    EXPECT_EQ(real.wProcessorArchitecture, c.nativeArchitecture) << c.wow64 << " " << c.native;
    EXPECT_EQ(seen.dwPageSize, 4096u);
    EXPECT_EQ(seen.dwAllocationGranularity, 65536u);
    EXPECT_GE(seen.dwNumberOfProcessors, 1u);
  }
  SetMachineSetting("machine", "processors", "3");
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 3u);
  // The mask has one bit for each processor: 3 processors give binary 111, which is 7.
  EXPECT_EQ(info.dwActiveProcessorMask, 7u);

  BOOL wow64 = FALSE;
  SetLastError(0);
  // A made-up handle value, with a valid output pointer, so the handle is the only thing to
  // refuse.
  EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(std::uintptr_t{0x4444}), &wow64));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SystemFacts, LanguagesComeFromTheMachine) {
  // User and system languages differ, so a call that read the wrong setting would fail its check.
  SetMachineSetting("machine", "uilanguage", "2052");
  SetMachineSetting("machine", "systemlanguage", "1033");
  EXPECT_EQ(GetUserDefaultUILanguage(), 2052);
  EXPECT_EQ(GetUserDefaultLangID(), 2052);
  EXPECT_EQ(GetUserDefaultLCID(), 2052u);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 1033);
  EXPECT_EQ(GetSystemDefaultLangID(), 1033);
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  // Until a thread sets its own locale, it answers the user's.
  EXPECT_EQ(GetThreadLocale(), 2052u);
  ASSERT_TRUE(SetThreadLocale(1041));
  EXPECT_EQ(GetThreadLocale(), 1041u);
  EXPECT_FALSE(SetThreadLocale(0));
  // The locale belongs to the thread, which goes on to run later tests, so it is put back to the
  // user's value.
  ASSERT_TRUE(SetThreadLocale(2052));
}

TEST_F(SystemFacts, NamesFollowTheirBufferRules) {
  SetMachineSetting("machine", "computername", "ZOR-PC");
  SetMachineSetting("machine", "username", "Alice");
  char16_t buffer[16];
  // The size goes in as the buffer's capacity in characters and comes back as a length, so it must
  // be set again before each call.
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"ZOR-PC");
  EXPECT_EQ(size, 6u) << "without the terminator";
  // Six letters need a seventh place for the terminator, so 6 is too small. The failed call
  // answers 7, the size needed, although success answered 6.
  size = 6;
  EXPECT_FALSE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 7u);

  size = 16;
  ASSERT_TRUE(GetUserNameW(buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"Alice");
  EXPECT_EQ(size, 6u) << "with the terminator";
  // "Alice" needs 5 letters plus the terminator. This call counts the terminator on success as
  // well as on failure, so both answer 6, and its error code differs from the computer name's.
  size = 5;
  EXPECT_FALSE(GetUserNameW(buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 6u);
  EXPECT_FALSE(GetUserNameW(buffer, nullptr));
}

}  // namespace
