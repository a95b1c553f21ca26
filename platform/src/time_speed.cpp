/*
 * Divides simulated waits by one process-wide factor that tests set. The setter raises 0 to 1,
 * which keeps the division defined; 250 ms at factor 100 becomes 2 ms.
 */
#include "time_speed.h"

#include <atomic>

#include "winsim/processctl.h"
#include "winsim/sync.h"

namespace winsim {
namespace {
std::atomic<DWORD> g_speedup{1};
}

namespace internal {
DWORD SimulatedToRealMilliseconds(DWORD milliseconds) {
  if (milliseconds == INFINITE || milliseconds == 0) return milliseconds;
  const DWORD scaled = milliseconds / g_speedup.load();
  return scaled == 0 ? 1 : scaled;
}
}  // namespace internal

namespace test {
void SetTimeSpeedup(DWORD factor) { g_speedup.store(factor < 1 ? 1 : factor); }
DWORD TimeSpeedup() { return g_speedup.load(); }
}  // namespace test
}  // namespace winsim
