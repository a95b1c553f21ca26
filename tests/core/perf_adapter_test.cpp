// The process I/O priority and thread priority adapter.
#include <gtest/gtest.h>

#include "core/PerfAdapter.h"
#include "support/machine_fixture.h"
#include "winsim/handle.h"
#include "winsim/modulectl.h"
#include "winsim/processctl.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace pellan3::testing {
namespace {

class PerfAdapterTest : public MachineTest {
 protected:
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
};

DWORD Idle(LPVOID) { return 0; }

// Zero means gentle: I/O priority 0 and the lowest thread priority. Any other value, such as 1 or
// 7, gives I/O priority 2 and normal. Going back to 0 after 1 shows that the change works in both
// directions.
TEST_F(PerfAdapterTest, GentleAndNormal) {
  HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  struct Case {
    int normal;
    ULONG io;
    int priority;
  } cases[] = {{0, 0, THREAD_PRIORITY_LOWEST}, {1, 2, THREAD_PRIORITY_NORMAL}, {0, 0, THREAD_PRIORITY_LOWEST},
               {7, 2, THREAD_PRIORITY_NORMAL}};
  for (const Case& c : cases) {
    CPerfAdapter adapter;
    EXPECT_EQ(adapter.SetProcessIoPriority(c.normal), 1);
    SetCurrentThreadPriorityKeep(thread, c.normal);
    EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), c.io) << c.normal;
    EXPECT_EQ(GetThreadPriority(thread), c.priority) << c.normal;
  }
  // The thread was created suspended and served only as a target for the priority; it must run to
  // its end or the wait below would never return.
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Both entries are needed: with either one hidden the call answers 0 and the priority stays at 2.
TEST_F(PerfAdapterTest, WithoutTheNativeFunctionsNothingChanges) {
  for (const char* entry : {"NtSetInformationProcess", "NtQueryInformationProcess"}) {
    winsim::test::ClearHiddenModules();
    // Hidden before the adapter is created, so it never gets to see the entry.
    winsim::test::SetModuleEntryHidden("ntdll", entry, true);
    CPerfAdapter adapter;
    EXPECT_EQ(adapter.SetProcessIoPriority(0), 0) << entry;
    EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), 2u) << entry;
  }
}

TEST_F(PerfAdapterTest, AFailingNativeCallAnswersZero) {
  winsim::test::InjectFault("NtSetInformationProcess", 5);
  CPerfAdapter adapter;
  EXPECT_EQ(adapter.SetProcessIoPriority(0), 0);
  EXPECT_EQ(winsim::test::CurrentProcessIoPriority(), 2u);
}

}  // namespace
}  // namespace pellan3::testing
