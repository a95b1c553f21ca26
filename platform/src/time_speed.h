// Internal: the simulated-time speed-up (winsim/processctl.h) as timed waits and simulated
// processes apply it.
#pragma once

#include "winsim/types.h"

namespace winsim::internal {
// The real milliseconds that `milliseconds` of simulated time last (INFINITE stays INFINITE;
// at least 1 for a non-zero time).
DWORD SimulatedToRealMilliseconds(DWORD milliseconds);
}  // namespace winsim::internal
