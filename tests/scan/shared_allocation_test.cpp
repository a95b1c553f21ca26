// The shared block of an item and its file information: a block comes back for reuse only once
// every part placed in it is gone, only for a request of its own size, and counts its parts anew.
#include "scan/SharedAllocation.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pellan3 {
namespace {

class SharedAllocationTest : public ::testing::Test {
 protected:
  // Blocks other tests of this process gave back are not part of these cases.
  void SetUp() override { SharedAllocation::FreeGivenBack(); }
  void TearDown() override { SharedAllocation::FreeGivenBack(); }

  // A block whose whole room is written, so that a block too small for the request shows.
  static SharedAllocation* MakeFilled(std::size_t bytes, int parts) {
    SharedAllocation* block = SharedAllocation::Make(bytes, parts);
    if (block != nullptr) std::memset(block->Room(), 0xA5, bytes);
    return block;
  }
};

TEST_F(SharedAllocationTest, ABlockComesBackOnlyAfterItsLastPart) {
  SharedAllocation* first = MakeFilled(96, 2);
  ASSERT_NE(first, nullptr);
  first->PartDestroyed();
  // One part still lives in `first`: a new request gets another block.
  SharedAllocation* second = MakeFilled(96, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  first->PartDestroyed();
  EXPECT_EQ(MakeFilled(96, 2), first);
  for (SharedAllocation* block : {first, first, second, second}) block->PartDestroyed();
}

TEST_F(SharedAllocationTest, AReusedBlockCountsTheNewNumberOfParts) {
  SharedAllocation* block = MakeFilled(96, 1);
  ASSERT_NE(block, nullptr);
  block->PartDestroyed();
  ASSERT_EQ(MakeFilled(96, 3), block);
  block->PartDestroyed();
  block->PartDestroyed();
  SharedAllocation* other = MakeFilled(96, 1);
  EXPECT_NE(other, block);  // the third part still lives
  block->PartDestroyed();
  EXPECT_EQ(MakeFilled(96, 1), block);
  block->PartDestroyed();
  other->PartDestroyed();
}

TEST_F(SharedAllocationTest, AGivenBackBlockIsNotReusedForAnotherSize) {
  SharedAllocation* small = MakeFilled(96, 1);
  ASSERT_NE(small, nullptr);
  small->PartDestroyed();
  // The small block is freed, not handed out for the larger room (a wrong reuse would write
  // past its end above).
  SharedAllocation* large = MakeFilled(4096, 1);
  ASSERT_NE(large, nullptr);
  EXPECT_NE(large, small);
  large->PartDestroyed();
  EXPECT_EQ(MakeFilled(4096, 1), large);
  large->PartDestroyed();
}

}  // namespace
}  // namespace pellan3
