#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/sync.h"

namespace {

using MachineBasics = pellan3::testing::MachineTest;

TEST_F(MachineBasics, SettingsComeFromMachineIni) {
  EXPECT_EQ(winsim::MachineSettingInt("machine", "os.build", 0), 19045);
  winsim::test::SetMachineSetting("Machine", "OS.Build", "7601");
  EXPECT_EQ(winsim::MachineSettingInt("MACHINE", "os.build", 0), 7601);
}

TEST_F(MachineBasics, ClosingAnUnknownHandleFailsWithInvalidHandle) {
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x12344)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

TEST_F(MachineBasics, DuplicatingTheThreadPseudoHandleGivesAWaitableThreadHandle) {
  HANDLE real = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(real, GetCurrentThread());
  // The calling thread is running, so a wait on its own handle times out.
  EXPECT_EQ(WaitForSingleObject(real, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(real));
}


// A setting changed, or another machine selected, is seen by the next look-up of every thread,
// threads that read the facts before too; names of any length are found without regard to case.
TEST_F(MachineBasics, ChangedSettingsReachThreadsThatReadThemBefore) {
  const std::string longKey(100, 'k');
  winsim::test::SetMachineSetting("machine", longKey, "long");
  std::atomic<int> step{0};
  std::vector<long long> builds;
  std::string longValue, otherRoot, otherUser;
  std::thread reader([&] {
    builds.push_back(winsim::MachineSettingInt("machine", "os.build", 0));
    longValue = winsim::MachineSettingOr("MACHINE", std::string(100, 'K'), "");
    step = 1;
    while (step != 2) std::this_thread::yield();
    builds.push_back(winsim::MachineSettingInt("machine", "os.build", 0));
    step = 3;
    while (step != 4) std::this_thread::yield();
    otherRoot = winsim::MachineRoot();
    otherUser = winsim::MachineSettingOr("machine", "username", "");
  });
  while (step != 1) std::this_thread::yield();
  winsim::test::SetMachineSetting("machine", "os.build", "7601");
  step = 2;
  while (step != 3) std::this_thread::yield();
  pellan3::testing::TempDir other;
  ASSERT_TRUE(winsim::test::CreateMachine(other.path() + "/m", {{"machine", "username", "Other"}}));
  step = 4;
  reader.join();
  EXPECT_EQ(builds, (std::vector<long long>{19045, 7601}));
  EXPECT_EQ(longValue, "long");
  EXPECT_EQ(otherUser, "Other");
  EXPECT_EQ(otherRoot, winsim::MachineRoot());
  EXPECT_NE(otherRoot, root_);
  ASSERT_TRUE(winsim::UseMachine(root_));
}

// Handles made and closed by many threads at once: every value is given once, and a closed
// handle stays invalid for every call.
TEST_F(MachineBasics, HandlesStayUniqueAndClosedOnesInvalidUnderConcurrency) {
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::vector<HANDLE>> made(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr || !SetEvent(event)) ++wrong;
        made[t].push_back(event);
        // Every other one is closed at once, while the other threads make and close theirs.
        if (i % 2 == 0) {
          if (!CloseHandle(event)) ++wrong;
          SetLastError(0);
          if (SetEvent(event) || GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  std::set<HANDLE> distinct;
  for (const auto& handles : made) distinct.insert(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& handles : made)
    for (std::size_t i = 0; i < handles.size(); ++i) {
      SetLastError(0);
      EXPECT_EQ(CloseHandle(handles[i]), i % 2 == 1 ? TRUE : FALSE);
      if (i % 2 == 0) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
