/*
 * Defines the three process-wide atomics, each 0 until the check changes it.
 */
#include "strongmode/StrongModeState.h"

namespace pellan3 {

std::atomic<DWORD> StrongModeState::stop{0};
std::atomic<DWORD> StrongModeState::alreadyRunDiffScan{0};
std::atomic<LONG> StrongModeState::running{0};

}  // namespace pellan3
