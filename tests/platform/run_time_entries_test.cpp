// Entries that callers look up at run time: the multimedia timer of "winmm" and the WOW64
// redirection switch of "kernel32", each reachable through GetProcAddress and removable one by one.
#include <gtest/gtest.h>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/sysdir.h"
#include "winsim/time.h"
#include "winsim/timectl.h"

namespace {

// Checks that function pointers found by name at run time behave like the directly linked calls.
// The tests load or find a module, cast what GetProcAddress returns to a matching pointer type and
// call through it, then compare the result with the simulator's own view of clock, timer periods
// and redirection. Hidden entries and the simulated clock outlive a single call, so TearDown puts
// both back before the base fixture is taken down.
class RunTimeEntries : public pellan3::testing::MachineTest {
 protected:
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    winsim::test::ResetClock();
    pellan3::testing::MachineTest::TearDown();
  }
};

using TimeGetTime = DWORD (*)();
using TimePeriod = MMRESULT (*)(UINT);
using DisableRedirection = BOOL (*)(PVOID*);
using RevertRedirection = BOOL (*)(PVOID);

TEST_F(RunTimeEntries, EachEntryIsTheCallItNames) {
  struct Case {
    const char16_t* dll;
    const char* entry;
    FARPROC expected;
  } cases[] = {
      {u"winmm.dll", "timeGetTime", reinterpret_cast<FARPROC>(&timeGetTime)},
      {u"WINMM", "timeBeginPeriod", reinterpret_cast<FARPROC>(&timeBeginPeriod)},
      {u"winmm", "timeEndPeriod", reinterpret_cast<FARPROC>(&timeEndPeriod)},
      {u"kernel32", "Wow64DisableWow64FsRedirection", reinterpret_cast<FARPROC>(&Wow64DisableWow64FsRedirection)},
      {u"KERNEL32.DLL", "Wow64RevertWow64FsRedirection", reinterpret_cast<FARPROC>(&Wow64RevertWow64FsRedirection)},
  };
  // The names differ in case and in having the ".dll" suffix, so the loop also proves that both
  // spellings find the module.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    HMODULE module = LoadLibraryW(c.dll);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, c.entry), c.expected);
    // This look-up must fail in both modules, and it also sets the error that the next line reads,
    // so no call may come between them.
    EXPECT_EQ(GetProcAddress(module, "timeKillEvent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    FreeLibrary(module);
  }
}

TEST_F(RunTimeEntries, TheTimerThroughItsEntriesFollowsTheTickCountAndRecordsPeriods) {
  HMODULE winmm = LoadLibraryW(u"winmm.dll");
  ASSERT_NE(winmm, nullptr);
  auto now = reinterpret_cast<TimeGetTime>(GetProcAddress(winmm, "timeGetTime"));
  auto begin = reinterpret_cast<TimePeriod>(GetProcAddress(winmm, "timeBeginPeriod"));
  auto end = reinterpret_cast<TimePeriod>(GetProcAddress(winmm, "timeEndPeriod"));
  ASSERT_TRUE(now && begin && end);
  winsim::test::SetTickCount(1'000'000);
  const DWORD before = now();
  // From 1,000,000 the count moves to 1,060,000, so a step of 60,000 to 69,999 passes. The
  // unsigned subtraction stays right even if the count wraps.
  winsim::test::AdvanceTickCount(60'000);
  // The clock runs on in real time between the reads: allow a little more than the step.
  const DWORD step = now() - before;
  EXPECT_GE(step, 60'000u);
  EXPECT_LT(step, 70'000u);
  EXPECT_EQ(begin(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(winsim::test::TimerPeriodRequests(), 1u);
  // A period of 0 is refused and must not be counted: the one request from begin(1) is still the
  // only one, and end(1) brings the count to 0.
  EXPECT_EQ(begin(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
  EXPECT_EQ(end(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(winsim::test::TimerPeriodRequests(), 0u);
  FreeLibrary(winmm);
}

TEST_F(RunTimeEntries, RedirectionSwitchThroughItsEntriesTurnsTheThreadsRedirectionOffAndBack) {
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  ASSERT_NE(kernel32, nullptr);
  auto disable = reinterpret_cast<DisableRedirection>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
  auto revert = reinterpret_cast<RevertRedirection>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  ASSERT_TRUE(disable && revert);
  ASSERT_TRUE(winsim::ProcessIsWow64());
  ASSERT_TRUE(winsim::IsFsRedirectionActive());
  // The value stored here by the disable call must be handed back to the revert call, which
  // restores the earlier state from it.
  PVOID old = nullptr;
  ASSERT_TRUE(disable(&old));
  EXPECT_FALSE(winsim::IsFsRedirectionActive());
  EXPECT_TRUE(revert(old));
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
}

TEST_F(RunTimeEntries, AMissingEntryOrModuleIsReportedAsOnWindows) {
  winsim::test::SetModuleEntryHidden("kernel32.dll", "Wow64DisableWow64FsRedirection", true);
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"kernel32"), "Wow64DisableWow64FsRedirection"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Hiding works per entry, so the neighbouring entry of the same module is still found.
  EXPECT_NE(GetProcAddress(GetModuleHandleW(u"kernel32"), "Wow64RevertWow64FsRedirection"), nullptr);

  winsim::test::SetModuleHidden("winmm", true);
  EXPECT_EQ(LoadLibraryW(u"winmm.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Showing the module again is enough for the next load to succeed.
  winsim::test::SetModuleHidden("winmm", false);
  HMODULE winmm = LoadLibraryW(u"winmm.dll");
  ASSERT_NE(winmm, nullptr);
  EXPECT_NE(GetProcAddress(winmm, "timeGetTime"), nullptr);
  FreeLibrary(winmm);
}

}  // namespace
