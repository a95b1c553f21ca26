// Test control of the simulated clocks: set or advance the tick count, set the system clock,
// inspect multimedia timer requests. Waits and the performance counter are never affected.
// Thread-safe.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace winsim::test {

// The tick count (GetTickCount64 and its 32-bit low half) is `value` now and advances from it
// in real time.
void SetTickCount(ULONGLONG value);
// Moves the tick count forward by `milliseconds`.
void AdvanceTickCount(ULONGLONG milliseconds);
// The system clock (UTC) is `now` now and runs on from it.
void SetSystemTime(const FILETIME& now);
// Both clocks follow the host again; timer-period requests are forgotten.
void ResetClock();
// Periods begun with timeBeginPeriod and not yet ended.
std::size_t TimerPeriodRequests();

}  // namespace winsim::test
