// The process's option blocks as slot 24 stores them: what each kind keeps, the tail of the
// kind-4 block, and the kind-1 block's dependence on the user-experience switch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/StatReporter.h"
#include "scan/HostOptionBlocks.h"
#include "scan/MainController.h"
#include "support/machine_fixture.h"
#include "winsim/registry.h"
#include "winsim/shlwapi.h"

namespace pellan3::testing {
namespace {

// The option blocks belong to the whole process, so the fixture copies them before each test and
// puts them back afterwards. A block stored by one test would otherwise be seen by the next.
class HostOptionBlocksTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    saved_ = ProcessHostOptionBlocks();
  }
  void TearDown() override {
    ProcessHostOptionBlocks() = saved_;
    // The reporter is process-wide state too, and storing a kind-1 block can involve it, so it is
    // reset while the test machine still stands.
    StatReporterReset();
    MachineTest::TearDown();
  }
  // A block of `size` bytes, each byte `fill`, with its size word.
  static std::vector<uint8_t> Block(uint32_t size, uint8_t fill) {
    // The size word overwrites the first four fill bytes, so size must be at least 4.
    std::vector<uint8_t> block(size, fill);
    std::memcpy(block.data(), &size, sizeof(size));
    return block;
  }
  HostOptionBlocks saved_;
};

TEST_F(HostOptionBlocksTest, ShortMisKillBlockResetsTheTailLongOneReplacesIt) {
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  // Cleared first, so that the flag seen below can only come from this call.
  blocks.misKillBlockGiven = false;
  const std::vector<uint8_t> full = Block(ENGLIB_MISKILL_BLOCK_SIZE, 0xAB);
  ASSERT_EQ(SetHostOptionBlock(ENGLIB_OPTION_MISKILL_BLOCK, full.data()), 1u);
  EXPECT_TRUE(blocks.misKillBlockGiven);
  EXPECT_EQ(std::memcmp(&blocks.misKillBlock, full.data(), full.size()), 0);
  EXPECT_EQ(blocks.misKillBlock.value788, 0xABABABABu);

  // The full block left 0xABABABAB in the tail. The short one must put the default tail values
  // there, not keep the old ones.
  const std::vector<uint8_t> shorter = Block(ENGLIB_MISKILL_BLOCK_SHORT_SIZE, 0x11);
  ASSERT_EQ(SetHostOptionBlock(ENGLIB_OPTION_MISKILL_BLOCK, shorter.data()), 1u);
  EXPECT_EQ(std::memcmp(&blocks.misKillBlock, shorter.data(), shorter.size()), 0);
  EXPECT_EQ(blocks.misKillBlock.value784, ENGLIB_MISKILL_TAIL_784);
  EXPECT_EQ(blocks.misKillBlock.value788, ENGLIB_MISKILL_TAIL_788);

  // 788 matches neither accepted size, so the size word still shows the short block stored before.
  const std::vector<uint8_t> wrong = Block(788, 0x22);
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_MISKILL_BLOCK, wrong.data()), 0u);
  EXPECT_EQ(blocks.misKillBlock.size, ENGLIB_MISKILL_BLOCK_SHORT_SIZE) << "a refused block stores nothing";
}

TEST_F(HostOptionBlocksTest, DwordAndIgnoredKinds) {
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  const uint32_t value = 0x01020304;
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_DWORD, &value), 1u);
  EXPECT_EQ(blocks.dwordOption, value);
  // Taken after the dword is stored, so the comparison covers just the next two calls: they answer
  // differently, yet neither changes a byte.
  const HostOptionBlocks before = blocks;
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_IGNORED, &value), 1u);
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_REFUSED, &value), 0u);
  EXPECT_EQ(std::memcmp(&before, &blocks, sizeof(blocks)), 0);
}

TEST_F(HostOptionBlocksTest, HostBlockNeedsTheUserExperienceSwitch) {
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  // With zeros here, a 0x5A at byte 100 would prove that a refused call had stored its block.
  std::memset(blocks.hostBlock, 0, sizeof(blocks.hostBlock));
  const std::vector<uint8_t> host = Block(ENGLIB_HOST_BLOCK_SIZE, 0x5A);
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_HOST_BLOCK, host.data()), 0u);
  EXPECT_EQ(blocks.hostBlock[100], 0) << "switch off: nothing stored";

  const DWORD on = 1;
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on, 4),
            ERROR_SUCCESS);
  // The switch is now on, so the size alone causes this refusal.
  const std::vector<uint8_t> wrongSize = Block(2064, 0x5A);
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_HOST_BLOCK, wrongSize.data()), 0u);
  EXPECT_EQ(blocks.hostBlock[100], 0);
  // Stored even though no base library is there to make the statistics reporter (answer 0).
  EXPECT_EQ(SetHostOptionBlock(ENGLIB_OPTION_HOST_BLOCK, host.data()), 0u);
  // The answer 0 is the same as for a refusal, so only the stored bytes show that the block was
  // taken.
  EXPECT_EQ(std::memcmp(blocks.hostBlock, host.data(), host.size()), 0);
}

}  // namespace
}  // namespace pellan3::testing
