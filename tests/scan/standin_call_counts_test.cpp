// The call counts every stand-in keeps: counted from many threads at once, first uses of a name
// among them, none lost; a reset starts every count again from nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "suite/common/StandinRecord.h"

namespace {

TEST(StandinCallCounts, CallsFromManyThreadsAreAllCounted) {
  standin::CallCounts counts;
  constexpr int kThreads = 8;
  constexpr int kCalls = 5000;
  const char* const names[] = {"Release", "AddItem", "Notify"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts, &names, t] {
      // Each thread also counts a name of its own, first seen while the others count.
      const std::string own = "Own" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        counts.Log(names[i % 3]);
        if (i % 10 == 0) counts.Log(own.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 5000 calls go round the three names: 1667, 1667 and 1666 per thread.
  EXPECT_EQ(counts.Count("Release"), kThreads * 1667u);
  EXPECT_EQ(counts.Count("AddItem"), kThreads * 1667u);
  EXPECT_EQ(counts.Count("Notify"), kThreads * 1666u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.Count(("Own" + std::to_string(t)).c_str()), 500u);
  EXPECT_EQ(counts.Count("Never"), 0u);
  counts.Log(nullptr);
  EXPECT_EQ(counts.Count(nullptr), 1u) << "a null name counts as the empty one";
  EXPECT_EQ(counts.Count(""), 1u);
  counts.ResetCounts();
  EXPECT_EQ(counts.Count("Release"), 0u);
  EXPECT_EQ(counts.Count("Own3"), 0u);
  // After a reset a name counts from nothing again, and new names still join.
  counts.Log("Release");
  counts.Log("Release");
  counts.Log("AfterReset");
  EXPECT_EQ(counts.Count("Release"), 2u);
  EXPECT_EQ(counts.Count("AfterReset"), 1u);
  EXPECT_EQ(counts.Count("Notify"), 0u);
}

}  // namespace
