// The stage timing registry: one entry per stage, replaced on each record, safe from many threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "report/StatsRegistry.h"

namespace pellan3 {
namespace {

TEST(StatsRegistryTest, KeepsTheLastTickAndValueOfEachStage) {
  StatsRegistry registry;
  EXPECT_FALSE(registry.Lookup(3).has_value());
  registry.Record(3, 1000, 7);
  registry.Record(9, 2000, 0);
  registry.Record(3, 1500, 8);
  ASSERT_TRUE(registry.Lookup(3).has_value());
  EXPECT_EQ(*registry.Lookup(3), std::make_pair(DWORD{1500}, DWORD{8}));
  EXPECT_EQ(*registry.Lookup(9), std::make_pair(DWORD{2000}, DWORD{0}));
  registry.Clear();
  EXPECT_FALSE(registry.Lookup(9).has_value());
  // The process-wide one is a single object.
  EXPECT_EQ(&StatsRegistry::Instance(), &StatsRegistry::Instance());
}

TEST(StatsRegistryTest, ConcurrentRecordersEachLeaveTheirStage) {
  StatsRegistry registry;
  std::vector<std::thread> threads;
  for (DWORD stage = 1; stage <= 11; ++stage) {
    threads.emplace_back([&registry, stage] {
      for (DWORD i = 0; i < 500; ++i) registry.Record(stage, i, stage * 1000 + i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (DWORD stage = 1; stage <= 11; ++stage) {
    ASSERT_TRUE(registry.Lookup(stage).has_value());
    EXPECT_EQ(*registry.Lookup(stage), std::make_pair(DWORD{499}, stage * 1000 + 499));
  }
}

}  // namespace
}  // namespace pellan3
