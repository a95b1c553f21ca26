/*
 * Checks a host's option block by its kind and, for the structured blocks, by the size in the
 * first dword, then copies it into process-wide storage. Later users get the address of that
 * stored copy, never the host's own buffer.
 */
#include "scan/HostOptionBlocks.h"

#include <cstring>

#include "config/GroupManager.h"
#include "core/StatReporter.h"
#include "core/UserExperience.h"
#include "pellan3/HostTable.h"
#include "scan/MainController.h"

namespace pellan3 {

namespace {

// The deep-scan library's option number for the host block.
constexpr ULONG_PTR kGroupOptionHostBlock = 1;

DWORD SizeWord(const void* block) {
  DWORD size = 0;
  std::memcpy(&size, block, sizeof(size));
  return size;
}

}  // namespace

DWORD SetHostOptionBlock(DWORD kind, const void* block) {
  if (block == nullptr) return 0;
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  switch (kind) {
    case ENGLIB_OPTION_HOST_BLOCK:
      // The exact size match comes before the copy because the copy length is fixed; a refusal
      // leaves the earlier block in place.
      if (SizeWord(block) != ENGLIB_HOST_BLOCK_SIZE || !IsUserExperienceEnabled()) return 0;
      std::memcpy(blocks.hostBlock, block, ENGLIB_HOST_BLOCK_SIZE);
      CGroupManager::Instance().SetOption(kGroupOptionHostBlock, reinterpret_cast<ULONG_PTR>(blocks.hostBlock));
      return StatReporterEnsure(blocks.hostBlock) ? 1 : 0;
    case ENGLIB_OPTION_REFUSED:
      return 0;
    case ENGLIB_OPTION_IGNORED:
      return 1;
    case ENGLIB_OPTION_MISKILL_BLOCK: {
      const DWORD size = SizeWord(block);
      if (size == ENGLIB_MISKILL_BLOCK_SHORT_SIZE) {
        std::memcpy(&blocks.misKillBlock, block, ENGLIB_MISKILL_BLOCK_SHORT_SIZE);
        // Only bytes 0 to 783 were copied, so without these two resets the tail would keep values
        // from an earlier 792-byte block.
        blocks.misKillBlock.value784 = ENGLIB_MISKILL_TAIL_784;
        blocks.misKillBlock.value788 = ENGLIB_MISKILL_TAIL_788;
      } else if (size == ENGLIB_MISKILL_BLOCK_SIZE) {
        std::memcpy(&blocks.misKillBlock, block, ENGLIB_MISKILL_BLOCK_SIZE);
      } else {
        return 0;
      }
      // Reached only after a copy; a wrong size returned above, leaving block and mark as they
      // were.
      blocks.misKillBlockGiven = true;
      return 1;
    }
    case ENGLIB_OPTION_DWORD:
      blocks.dwordOption = SizeWord(block);
      return 1;
    default:
      return 0;
  }
}

}  // namespace pellan3
