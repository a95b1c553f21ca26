// Engine timing statistics: adding runs, merging two workers' maps and the host's text.
#include "scan/EngineTimingStats.h"

#include <gtest/gtest.h>

namespace pellan3 {
namespace {

TEST(EngineTimingStatsTest, AddKeepsCountTotalLongestAndShortest) {
  EngineTimingMap map;
  // The zero run comes third, so the shortest time has to drop from 10 to 0 and then stay there
  // when the run of 20 ms follows. The total is 10 + 30 + 0 + 20 = 60.
  for (DWORD ms : {10u, 30u, 0u, 20u}) EngineTimingAdd(map, 14, ms);
  ASSERT_EQ(map.size(), 1u);
  const EngineTimingRecord& record = map.at(14);
  EXPECT_EQ(record.count, 4u);
  EXPECT_EQ(record.totalMs, 60u);
  EXPECT_EQ(record.longestMs, 30u);
  EXPECT_EQ(record.shortestMs, 0u);  // a run of 0 ms counts
  // Totals wrap at 32 bits.
  EngineTimingAdd(map, 14, 0xFFFFFFFFu);
  // 60 + 0xFFFFFFFF is 2^32 + 59, which leaves 59 in 32 bits. The longest time is compared, not
  // summed, so it takes the full value.
  EXPECT_EQ(map.at(14).totalMs, 59u);
  EXPECT_EQ(map.at(14).longestMs, 0xFFFFFFFFu);
}

TEST(EngineTimingStatsTest, MergeSumsCountsAndTakesTheExtremesOverBothMaps) {
  EngineTimingMap first, second;
  EngineTimingAdd(first, 14, 5);
  EngineTimingAdd(first, 14, 50);
  EngineTimingAdd(second, 14, 2);
  EngineTimingAdd(second, 14, 20);
  EngineTimingAdd(second, 1, 7);
  // Starts empty, so the first merge has to create the record of engine 14 and the second has to
  // combine with it.
  EngineTimingMap total;
  EngineTimingMerge(first, total);
  EngineTimingMerge(second, total);
  ASSERT_EQ(total.size(), 2u);
  EXPECT_EQ(total.at(14).count, 4u);
  // 5 + 50 + 2 + 20 = 77; the shortest time comes from the second map and the longest from the
  // first.
  EXPECT_EQ(total.at(14).totalMs, 77u);
  EXPECT_EQ(total.at(14).shortestMs, 2u);
  EXPECT_EQ(total.at(14).longestMs, 50u);
  EXPECT_EQ(total.at(1).count, 1u);
  EXPECT_EQ(total.at(1).shortestMs, 7u);
}

TEST(EngineTimingStatsTest, FormatGivesOnePiecePerEngineInIdOrder) {
  EXPECT_EQ(EngineTimingFormat({}), u"");
  EngineTimingMap map;
  EngineTimingAdd(map, 16, 7);
  EngineTimingAdd(map, 1, 10);
  EngineTimingAdd(map, 1, 30);
  // The fields are id, total, count, average with two decimals, longest and shortest: engine 1
  // gives 10 + 30 = 40 over 2 runs, so 20.00. Engine 16 was added first but is written last.
  EXPECT_EQ(EngineTimingFormat(map), u"1,40,2,20.00,30,10;16,7,1,7.00,7,7;");
  EngineTimingMap thirds;
  for (DWORD ms : {1u, 0u, 0u}) EngineTimingAdd(thirds, 256, ms);
  EXPECT_EQ(EngineTimingFormat(thirds), u"256,1,3,0.33,1,0;");
}

}  // namespace
}  // namespace pellan3
