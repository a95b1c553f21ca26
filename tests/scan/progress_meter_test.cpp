// The scan progress meter: enumerator weights, item and enumerator-record counting with the caps
// at 98 and 99, the pass shares and pass progress, and counting from several threads at once.
#include "scan/ProgressMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/enumerator_double.h"
#include "support/item_doubles.h"
#include "support/stack_double.h"

namespace pellan3 {
namespace {

using testing::FakeScanItem;
using testing::WeightedEnumerator;

// Answers every item with the same progress value and fixed pass counts; counts its questions.
class FixedOwner final : public ProgressMeterOwner {
 public:
  // Zero from here makes the meter count one unit for the item; a nonzero value is taken as the
  // absolute amount done, as the test with 250 shows.
  DWORD GetItemProgress(IDSScanResultItem*) override {
    ++asked;
    return progress;
  }
  // Together with LargeFileCount this sets the ratio in which a pass start divides the percentage
  // still left.
  DWORD PackageCount() override { return packages; }
  DWORD LargeFileCount() override { return largeFiles; }

  DWORD progress = 0;
  DWORD packages = 0;
  DWORD largeFiles = 0;
  // Atomic because the concurrency test lets several threads put items through one meter, and so
  // through one owner.
  std::atomic<int> asked{0};
};

// Clears the raw bytes, padding included, because AllZero compares whole records with memcmp.
// Tests also reuse it before a call so that no field from an earlier answer can satisfy an
// expectation.
ProgressRecord Zeroed() {
  ProgressRecord record;
  std::memset(&record, 0, sizeof record);
  return record;
}

// True only if no byte was written with a nonzero value, so it also covers fields that a test does
// not name.
bool AllZero(const ProgressRecord& record) {
  const ProgressRecord zero = Zeroed();
  return std::memcmp(&record, &zero, sizeof record) == 0;
}

// Raises the overall percentage of a meter with one enumerator of type 4 and weight 100 through
// absolute enumerator records until it reaches `target`.
void ReachOverall(CScanProgress& meter, DWORD target) {
  // The third field marks the value as absolute. With a total weight of 100, a value of 60
  // therefore gives an overall figure of 60.
  EnumProgressRecord progress{sizeof(EnumProgressRecord), 4, 1, 0, u"C:\\x"};
  ProgressRecord record = Zeroed();
  // The loop runs to 100 because a meter with the package switch on stays at 95 for values 95 to
  // 99. A target of 99 is then reached at value 100, when the whole weight is done.
  for (DWORD value = 1; value <= 100 && meter.Overall() < target; ++value) {
    progress.value = value;
    // A fatal assertion leaves just this void helper; the calling test goes on with its next
    // statement.
    ASSERT_EQ(meter.OnProgressRecord(&progress, &record), 1u);
  }
  ASSERT_EQ(meter.Overall(), target);
}

TEST(ProgressMeterTest, EnumeratorWeightsAddUpWithZeroCountingAs500) {
  struct Case {
    DWORD type;
    DWORD weight;
    DWORD totalAfter;
  };
  // Type 4 registered twice: its weight counts twice.
  const Case cases[] = {{4, 0, 500}, {7, 12, 512}, {9, 1234, 1746}, {4, 3, 1749}};
  FixedOwner owner;
  CScanProgress meter(&owner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    WeightedEnumerator enumerator(c.type, c.weight);
    meter.AddEnumerator(&enumerator);
    EXPECT_EQ(meter.TotalWeight(), c.totalAfter);
  }
  // A null enumerator is ignored: it does not count as a weight of 0, which would add 500.
  meter.AddEnumerator(nullptr);
  EXPECT_EQ(meter.TotalWeight(), 1749u);
  // The adjustment is signed, so the total can also shrink: 1749 - 49 = 1700.
  meter.AddWeight(-49);
  EXPECT_EQ(meter.TotalWeight(), 1700u);
  meter.AddWeight(300);
  EXPECT_EQ(meter.TotalWeight(), 2000u);
}

TEST(ProgressMeterTest, FinishedItemsFillTheRecordAndCapAt98And99) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(4, 4);
  meter.AddEnumerator(&enumerator);
  FakeScanItem item;
  item.itemType = 4;
  item.path = u"C:\\a.exe";
  struct Step {
    DWORD percent;
    DWORD overall;
  };
  // The weight is 4 and the owner answers 0, so an item adds one unit, or 25 percent. The fourth
  // item would give 100, but the enumerator's figure stops at 98 and the overall one at 99. The
  // fifth takes the count to 5 of 4 and both caps still hold.
  const Step steps[] = {{25, 25}, {50, 50}, {75, 75}, {98, 99}, {98, 99}};
  DWORD done = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(done);
    ProgressRecord record = Zeroed();
    ASSERT_EQ(meter.GetPercent(&item, &record), 1u);
    ++done;
    EXPECT_EQ(record.type, 4u);
    EXPECT_EQ(record.path, item.GetPath());
    EXPECT_EQ(record.kind, kProgressKindItem);
    EXPECT_EQ(record.percent, step.percent);
    // The done weight is not capped, unlike the two percentages: it reaches 5 although the
    // enumerator weighs 4.
    EXPECT_EQ(record.doneWeight, done);
    EXPECT_EQ(record.overall, step.overall);
    EXPECT_EQ(record.reserved1, 0);
    EXPECT_EQ(record.reserved2, 0);
  }
  // The owner is asked exactly once per counted item.
  EXPECT_EQ(owner.asked.load(), 5);
}

TEST(ProgressMeterTest, ZeroWeightEnumeratorCountsAgainst500) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(4, 0);
  meter.AddEnumerator(&enumerator);
  FakeScanItem item;
  item.itemType = 4;
  owner.progress = 250;  // absolute: half of the assumed 500
  ProgressRecord record = Zeroed();
  ASSERT_EQ(meter.GetPercent(&item, &record), 1u);
  EXPECT_EQ(record.percent, 50);
  EXPECT_EQ(record.overall, 50);
  // The owner's value is taken as the amount done and not as one finished item, so a single call
  // moves the count from 0 to 250.
  EXPECT_EQ(record.doneWeight, 250u);
}

TEST(ProgressMeterTest, HalvesRoundToTheEvenNeighbour) {
  struct Case {
    DWORD done;
    DWORD percent;
  };
  // Weight 8: 12.5 -> 12, 37.5 -> 38, 62.5 -> 62.
  const Case cases[] = {{1, 12}, {3, 38}, {5, 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    // A new meter for each case, since the done count of an earlier case would otherwise carry
    // over.
    FixedOwner owner;
    CScanProgress meter(&owner);
    WeightedEnumerator enumerator(4, 8);
    meter.AddEnumerator(&enumerator);
    const EnumProgressRecord progress{sizeof(EnumProgressRecord), 4, 1, c.done, u"C:\\p"};
    ProgressRecord record = Zeroed();
    ASSERT_EQ(meter.OnProgressRecord(&progress, &record), 1u);
    EXPECT_EQ(record.percent, c.percent);
    // One enumerator makes up the whole weight, so its own figure and the overall one round from
    // the same fraction.
    EXPECT_EQ(record.overall, c.percent);
  }
}

TEST(ProgressMeterTest, AbsoluteValuesOnlyMoveForward) {
  struct Case {
    DWORD absolute;
    // Ignored for a relative record: 77 moves the count from 6 to 7, and 3.5 percent rounds to 4.
    // An absolute record with value 0 is also counted as one unit, which is why the last case goes
    // from 200 to 201.
    DWORD value;
    DWORD doneWeight;
    DWORD percent;
  };
  // An absolute value below the done count changes nothing; relative adds one.
  // Weight 200: 199 done would round to 100; the enumerator's figure stops at 98.
  const Case cases[] = {{1, 6, 6, 3},       {1, 4, 6, 3},       {0, 77, 7, 4},
                        {1, 196, 196, 98}, {1, 199, 199, 98}, {1, 200, 200, 98},
                        {1, 0, 201, 98}};
  FixedOwner owner;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(6, 200);
  meter.AddEnumerator(&enumerator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const EnumProgressRecord progress{sizeof(EnumProgressRecord), 6, c.absolute, c.value, u"C:\\p"};
    ProgressRecord record = Zeroed();
    ASSERT_EQ(meter.OnProgressRecord(&progress, &record), 1u);
    EXPECT_EQ(record.type, 6u);
    EXPECT_EQ(record.kind, kProgressKindItem);
    EXPECT_EQ(record.doneWeight, c.doneWeight);
    EXPECT_EQ(record.percent, c.percent);
    EXPECT_EQ(meter.DoneWeight(), c.doneWeight);
    // The overall figure stays at 99 also where 199 of 200 would round to 100.
    EXPECT_LE(record.overall, 99);
  }
}

TEST(ProgressMeterTest, PackageSwitchKeepsOverallAtOrBelow95UntilTheTotalIsDone) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  meter.SetPackageSwitch(1);
  // The switch alone reserves 5 percent for the package pass, before any package is counted. This
  // is what holds the overall figure at 100 - 5 = 95 below.
  EXPECT_EQ(meter.PackageShare(), 5u);
  WeightedEnumerator first(4, 30);
  WeightedEnumerator second(7, 0);
  meter.AddEnumerator(&first);
  meter.AddEnumerator(&second);
  FakeScanItem item;
  // All items go to type 7, whose weight of 0 counts as 500. The overall figure compares sums, so
  // the units beyond 500 also fill the 30 that belong to type 4.
  item.itemType = 7;
  DWORD highest = 0;
  // Runs 529 times, one short of the total weight of 30 + 500. At 529 of 530 the share would round
  // to 100, yet the reserve still holds it at 95.
  for (DWORD i = 0; i + 1 < 530; ++i) {
    ProgressRecord record = Zeroed();
    ASSERT_EQ(meter.GetPercent(&item, &record), 1u);
    EXPECT_LE(record.overall, 95);
    EXPECT_GE(record.overall, highest);
    highest = record.overall;
  }
  EXPECT_EQ(highest, 95u);
  ProgressRecord record = Zeroed();
  ASSERT_EQ(meter.GetPercent(&item, &record), 1u);
  // Unit 530 completes the total, which lifts the reserve; from here the general cap of 99
  // applies.
  EXPECT_EQ(record.overall, 99);
  meter.SetPackageSwitch(0);
  EXPECT_EQ(meter.PackageShare(), 0u);
}

TEST(ProgressMeterTest, RecordsThatCannotBeCountedChangeNothing) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(4, 10);
  meter.AddEnumerator(&enumerator);
  FakeScanItem stranger;
  stranger.itemType = 5;
  ProgressRecord record = Zeroed();
  // Type 5 has no enumerator, so the item is turned away before the owner is asked for its
  // progress.
  EXPECT_EQ(meter.GetPercent(&stranger, &record), 0u);
  EXPECT_EQ(owner.asked.load(), 0);
  FakeScanItem item;
  item.itemType = 4;
  EXPECT_EQ(meter.GetPercent(&item, nullptr), 0u);

  const EnumProgressRecord unknownType{sizeof(EnumProgressRecord), 5, 0, 0, u"C:\\p"};
  const EnumProgressRecord noPath{sizeof(EnumProgressRecord), 4, 0, 0, nullptr};
  const EnumProgressRecord good{sizeof(EnumProgressRecord), 4, 0, 0, u"C:\\p"};
  EXPECT_EQ(meter.OnProgressRecord(&unknownType, &record), 0u);
  EXPECT_EQ(meter.OnProgressRecord(&noPath, &record), 0u);
  EXPECT_EQ(meter.OnProgressRecord(nullptr, &record), 0u);
  EXPECT_EQ(meter.OnProgressRecord(&good, nullptr), 0u);
  // One record served all the refused calls above, so this proves that none of them wrote to it.
  EXPECT_TRUE(AllZero(record));
  EXPECT_EQ(meter.DoneWeight(), 0u);

  // A null item counts nothing but still reports the overall figure.
  ASSERT_EQ(meter.OnProgressRecord(&good, &record), 1u);
  ProgressRecord bare = Zeroed();
  EXPECT_EQ(meter.GetPercent(nullptr, &bare), 1u);
  // One unit of 10 is done, from the good record just counted. The type and done weight stay 0
  // because there is no item to take them from.
  EXPECT_EQ(bare.overall, 10);
  EXPECT_EQ(bare.type, 0u);
  EXPECT_EQ(bare.doneWeight, 0u);
  EXPECT_EQ(meter.DoneWeight(), 1u);
}

TEST(ProgressMeterTest, RegisteringATypeAgainRestartsItsDoneCount) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(4, 10);
  meter.AddEnumerator(&enumerator);
  const EnumProgressRecord progress{sizeof(EnumProgressRecord), 4, 1, 8, u"C:\\p"};
  ProgressRecord record = Zeroed();
  ASSERT_EQ(meter.OnProgressRecord(&progress, &record), 1u);
  EXPECT_EQ(record.percent, 80);
  meter.AddEnumerator(&enumerator);
  // The weight is added again although the type is already known: 10 + 10 = 20.
  EXPECT_EQ(meter.TotalWeight(), 20u);
  // The entry starts again at 0, so value 8 counts its full difference once more.
  ASSERT_EQ(meter.OnProgressRecord(&progress, &record), 1u);
  EXPECT_EQ(record.percent, 80);
  // The sum over all enumerators keeps the first 8 units while the entry restarts at 0, giving 8 +
  // 8 = 16. The entry reads 8 of 10 and the overall figure 16 of 20, so both show 80.
  EXPECT_EQ(record.doneWeight, 16u);
  EXPECT_EQ(record.overall, 80);

  meter.Reset();
  EXPECT_EQ(meter.TotalWeight(), 0u);
  EXPECT_EQ(meter.DoneWeight(), 0u);
  EXPECT_EQ(meter.Overall(), 0u);
  // Reset also forgets the registered types, so a record that was counted a moment ago is now
  // refused.
  EXPECT_EQ(meter.OnProgressRecord(&progress, &record), 0u);
}

TEST(ProgressMeterTest, PassStartsSplitWhatIsLeft) {
  struct Case {
    const char* name;
    bool largeFilePass;  // message 150, else 120
    DWORD packageSwitch;
    DWORD packages;
    DWORD largeFiles;
    DWORD overall;
    DWORD packageShare;
    DWORD largeFileShare;
  };
  // With 60 reached, 40 is left, and 3 packages to 1 large file split it into 30 and 10. With 10
  // reached, 90 is left and 2 to 1 gives 60 and 30. If nothing was collected, the shares stay as
  // the switch set them, 5 or 0. At 99 just 1 is left, less than the 5 already reserved, so no new
  // split is made.
  const Case cases[] = {
      {"packages first", false, 1, 3, 1, 60, 30, 10},
      {"large files first", true, 1, 1, 3, 60, 10, 30},
      {"only packages", false, 1, 2, 0, 40, 60, 0},
      {"nothing collected", false, 1, 0, 0, 60, 5, 0},
      {"nothing collected, large files", true, 0, 0, 0, 60, 0, 0},
      {"shares already fill the rest", false, 1, 3, 1, 99, 5, 0},
      {"rounded share", true, 0, 2, 1, 10, 60, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedOwner owner;
    owner.packages = c.packages;
    owner.largeFiles = c.largeFiles;
    CScanProgress meter(&owner);
    meter.SetPackageSwitch(c.packageSwitch);
    WeightedEnumerator enumerator(4, 100);
    meter.AddEnumerator(&enumerator);
    // Must come before the pass starts, because the start divides what is left at that moment.
    ReachOverall(meter, c.overall);
    ProgressRecord record = Zeroed();
    if (c.largeFilePass) {
      LargeFilePassProgress pass{};
      ASSERT_EQ(meter.OnLargeFilePass(&pass, 150, &record), 1u);
    } else {
      PackagePassProgress pass{};
      ASSERT_EQ(meter.OnPackagePass(&pass, 120, &record), 1u);
    }
    EXPECT_EQ(meter.PackageShare(), c.packageShare);
    EXPECT_EQ(meter.LargeFileShare(), c.largeFileShare);
    // A start only sets the shares; the overall figure moves with later progress messages.
    EXPECT_EQ(meter.Overall(), c.overall);
    EXPECT_TRUE(AllZero(record));
  }
}

TEST(ProgressMeterTest, PackagePassProgressUsesItsShareOverTheBase) {
  FixedOwner owner;
  owner.packages = 3;
  owner.largeFiles = 1;
  CScanProgress meter(&owner);
  meter.SetPackageSwitch(1);
  WeightedEnumerator enumerator(4, 100);
  meter.AddEnumerator(&enumerator);
  ReachOverall(meter, 60);  // the last item record made 60 the base
  // Taken after the item records, so that the steps below measure just the units that pass
  // messages add.
  const DWORD doneWeight = meter.DoneWeight();
  PackagePassProgress pass{};
  pass.size = sizeof pass;
  pass.totalSize = 200;
  pass.path = u"C:\\p.zip";
  ProgressRecord record = Zeroed();
  ASSERT_EQ(meter.OnPackagePass(&pass, 120, &record), 1u);
  // 40 percent is left and the counts are 3 to 1, so packages get 30.
  ASSERT_EQ(meter.PackageShare(), 30u);

  struct Step {
    DWORD message;
    LONGLONG done;
    DWORD percent;
    DWORD overall;
    // Growth since the start of the pass, not per step. Message 123 adds one unit each time, while
    // 125 reports progress without adding to the done weight.
    DWORD doneWeightGrowth;
  };
  // 30 x 75% is 22.5: halves go to the even neighbour.
  const Step steps[] = {{125, 0, 0, 60, 0}, {125, 100, 50, 75, 0}, {123, 150, 75, 82, 1},
                        {123, 200, 100, 90, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.done);
    pass.done = step.done;
    record = Zeroed();
    ASSERT_EQ(meter.OnPackagePass(&pass, step.message, &record), 1u);
    EXPECT_EQ(record.type, kProgressTypePackagePass);
    EXPECT_EQ(record.path, pass.path);
    EXPECT_EQ(record.kind, step.message);
    EXPECT_EQ(record.percent, step.percent);
    // The base stays at 60 throughout the pass: half done gives 60 + 15 = 75, and 75 percent gives
    // 60 + 22 = 82. Adding to the latest figure instead would count earlier progress twice.
    EXPECT_EQ(record.overall, step.overall);
    EXPECT_EQ(record.doneWeight, doneWeight + step.doneWeightGrowth);
    EXPECT_EQ(meter.Overall(), step.overall);
  }
  // Messages that carry no progress leave the record all zero.
  for (DWORD message : {122u, 124u, 126u, 127u, 128u, 129u, 130u, 131u}) {
    SCOPED_TRACE(message);
    record = Zeroed();
    EXPECT_EQ(meter.OnPackagePass(&pass, message, &record), 1u);
    EXPECT_TRUE(AllZero(record));
    EXPECT_EQ(meter.Overall(), 90u);
  }
  // The end of the pass adds the share.
  EXPECT_EQ(meter.OnPackagePass(&pass, 121, &record), 1u);
  EXPECT_EQ(meter.Overall(), 120u);
}

TEST(ProgressMeterTest, LargeFilePassStartsFromItsOwnBase) {
  FixedOwner owner;
  owner.packages = 1;
  owner.largeFiles = 1;
  CScanProgress meter(&owner);
  WeightedEnumerator enumerator(4, 100);
  meter.AddEnumerator(&enumerator);
  ReachOverall(meter, 40);
  ProgressRecord record = Zeroed();
  PackagePassProgress packagePass{};
  ASSERT_EQ(meter.OnPackagePass(&packagePass, 120, &record), 1u);
  // With 40 reached, the remaining 60 is split evenly between one package and one large file.
  ASSERT_EQ(meter.PackageShare(), 30u);
  ASSERT_EQ(meter.LargeFileShare(), 30u);
  // The end message adds the full share, 40 + 30 = 70, even though no progress was reported during
  // the pass.
  ASSERT_EQ(meter.OnPackagePass(&packagePass, 121, &record), 1u);
  ASSERT_EQ(meter.Overall(), 70u);

  // Shares (60) no longer fit in what is left (30): the split stays, the base becomes 70.
  LargeFilePassProgress pass{};
  pass.size = sizeof pass;
  pass.totalSize = 1000;
  pass.path = u"C:\\big.iso";
  ASSERT_EQ(meter.OnLargeFilePass(&pass, 150, &record), 1u);
  EXPECT_EQ(meter.LargeFileShare(), 30u);
  EXPECT_TRUE(AllZero(record));
  const DWORD doneWeight = meter.DoneWeight();
  pass.bytesDone = 500;
  ASSERT_EQ(meter.OnLargeFilePass(&pass, 153, &record), 1u);
  EXPECT_EQ(record.type, kProgressTypeLargeFilePass);
  EXPECT_EQ(record.kind, 153u);
  EXPECT_EQ(record.path, pass.path);
  EXPECT_EQ(record.percent, 50);
  // Half of the large file share on top of the new base: 70 + 15 = 85.
  EXPECT_EQ(record.overall, 85);
  EXPECT_EQ(record.doneWeight, doneWeight + 1);
  pass.bytesDone = 1000;
  record = Zeroed();
  ASSERT_EQ(meter.OnLargeFilePass(&pass, 154, &record), 1u);
  EXPECT_EQ(record.percent, 100);
  // Pass records are not held at 99 as item records are: 70 + 30 gives a full 100.
  EXPECT_EQ(record.overall, 100);
  // Message 153 added the one unit; 154 reports progress without adding another.
  EXPECT_EQ(record.doneWeight, doneWeight + 1);
  record = Zeroed();
  ASSERT_EQ(meter.OnLargeFilePass(&pass, 152, &record), 1u);
  EXPECT_TRUE(AllZero(record));
  ASSERT_EQ(meter.OnLargeFilePass(&pass, 151, &record), 1u);
  EXPECT_EQ(meter.Overall(), 130u);
}

TEST(ProgressMeterTest, PassMessagesWithoutARecordChangeNothing) {
  FixedOwner owner;
  owner.packages = 1;
  CScanProgress meter(&owner);
  meter.SetPackageSwitch(1);
  WeightedEnumerator enumerator(4, 100);
  meter.AddEnumerator(&enumerator);
  ReachOverall(meter, 50);
  PackagePassProgress packagePass{};
  LargeFilePassProgress largePass{};
  ProgressRecord record = Zeroed();
  // The plain scan reports the end of the package pass without a pass record.
  EXPECT_EQ(meter.OnPackagePass(nullptr, 121, &record), 0u);
  EXPECT_EQ(meter.OnPackagePass(nullptr, 123, &record), 0u);
  EXPECT_EQ(meter.OnPackagePass(&packagePass, 123, nullptr), 0u);
  EXPECT_EQ(meter.OnLargeFilePass(nullptr, 151, &record), 0u);
  EXPECT_EQ(meter.OnLargeFilePass(&largePass, 153, nullptr), 0u);
  EXPECT_TRUE(AllZero(record));
  // Without a pass record the end message does not add the reserved 5 percent, so the figure stays
  // at 50.
  EXPECT_EQ(meter.Overall(), 50u);
  EXPECT_EQ(meter.PackageShare(), 5u);
  // A pass without a total reports 0 rather than dividing by zero.
  ASSERT_EQ(meter.OnPackagePass(&packagePass, 125, &record), 1u);
  EXPECT_EQ(record.percent, 0);
  // No start message was sent, so the base is the 50 left by the last item record, plus 0 percent
  // of the share.
  EXPECT_EQ(record.overall, 50);
}

TEST(ProgressMeterTest, ConcurrentCountingLosesNoUnit) {
  FixedOwner owner;
  CScanProgress meter(&owner);
  // Both weights of 0 count as 500, which makes the starting total 1000.
  WeightedEnumerator items(4, 0);
  WeightedEnumerator records(7, 0);
  meter.AddEnumerator(&items);
  meter.AddEnumerator(&records);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // running. The item and the records are local to a thread, which leaves the meter, the owner
    // and the failure counter as shared state.
    threads.emplace_back([&, t] {
      FakeScanItem item;
      item.itemType = 4;
      const EnumProgressRecord progress{sizeof(EnumProgressRecord), 7, 0, 0, u"C:\\p"};
      for (int i = 0; i < kPerThread; ++i) {
        ProgressRecord record = Zeroed();
        // Even threads count items and odd ones count enumerator records, so both ways into the
        // meter run against each other.
        const DWORD answer = (t % 2 == 0) ? meter.GetPercent(&item, &record)
                                          : meter.OnProgressRecord(&progress, &record);
        if (answer != 1 || record.overall > 99) ++failures;
        // Changes the total while others compute percentages from it. It runs at 0, 50 and so on
        // up to 350, which is 8 times per thread.
        if (i % 50 == 0) meter.AddWeight(1);
      }
    });
  }
  // The totals below are final only once all threads have ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 400 calls make 2400 units; a lost update between threads would leave the sum
  // lower.
  EXPECT_EQ(meter.DoneWeight(), static_cast<DWORD>(kThreads * kPerThread));
  // 1000 + 6 * 8 = 1048, which the 2400 units done exceed, so the overall figure ends at its cap
  // of 99.
  EXPECT_EQ(meter.TotalWeight(), 1000u + kThreads * (kPerThread / 50));
  EXPECT_EQ(meter.Overall(), 99u);
}

}  // namespace
}  // namespace pellan3
