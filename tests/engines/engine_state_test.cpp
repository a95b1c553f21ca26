// The engine state setter: every request replaces the state except "ready" over "cancelled".
#include "engines/EngineState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pellan3 {
namespace {

TEST(EngineStateTest, ReadyNeverReplacesCancelled) {
  struct Case {
    DWORD from, requested, after;
  };
  const Case cases[] = {
      {kEngineNotInitialised, kEngineReady, kEngineReady},
      {kEngineReady, kEngineWorking, kEngineWorking},
      {kEngineWorking, kEngineReady, kEngineReady},
      {kEngineWorking, kEngineCancelled, kEngineCancelled},
      {kEngineCancelled, kEngineReady, kEngineCancelled},  // a batch ending after Cancel
      {kEngineCancelled, kEngineWorking, kEngineWorking},  // the next batch starts
      {kEngineCancelled, kEngineNotInitialised, kEngineNotInitialised},
      {kEngineCancelled, kEngineInitFailed, kEngineInitFailed},
      {kEngineInitFailed, kEngineReady, kEngineReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.requested);
    EngineState state;
    EXPECT_EQ(state.Get(), kEngineNotInitialised);
    if (c.from != kEngineNotInitialised) state.Set(c.from);
    EXPECT_EQ(state.Set(c.requested), c.from);
    EXPECT_EQ(state.Get(), c.after);
  }
}

TEST(EngineStateTest, ACancelRacingBatchEndsIsNeverLost) {
  // Workers end batches (ready) while the canceller cancels once; whatever the interleaving,
  // the state after the cancel is cancelled until a new batch sets working.
  for (int round = 0; round < 50; ++round) {
    EngineState state;
    state.Set(kEngineWorking);
    std::atomic<bool> cancelled{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&] {
        for (int n = 0; n < 500; ++n) state.Set(kEngineReady);
      });
    }
    std::thread canceller([&] {
      state.Set(kEngineCancelled);
      cancelled = true;
    });
    canceller.join();
    for (std::thread& t : workers) t.join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(state.Get(), kEngineCancelled);
  }
}

}  // namespace
}  // namespace pellan3
