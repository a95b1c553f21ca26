// Process-wide state of the strong-mode check, shared by every controller of the process: the
// stop request the controller's message delivery also reads, the once-per-process "already run"
// flag (also set by a controller option), the running claim of the one checker thread, and what
// the native script library asks the checker that runs the script. The flags are atomics, so any
// thread may read or write them.
#pragma once

#include <atomic>

#include "winsim/types.h"

namespace pellan3 {

struct StrongModeState {
  // Global stop request: set to stop the check; message 305 is dropped while it is set.
  static std::atomic<DWORD> stop;
  // The check has run in this process (or a controller option said so).
  static std::atomic<DWORD> alreadyRunDiffScan;
  // 1 while a checker thread exists; changed only by compare-exchange.
  static std::atomic<LONG> running;
};

// What the native script library asks the checker whose script it serves (on the checker's
// thread, inside the script).
class IStrongModeScriptOwner {
 public:
  virtual ~IStrongModeScriptOwner() = default;
  // 1 when the check is to stop (after posting the stop poll to the host), else 0.
  virtual int IsStopRequested() = 0;
  // 1 with *result filled when the rule functions' trust query answered 0; 0 otherwise.
  virtual int QueryTrust(const char16_t* path, DWORD level, DWORD flags, DWORD* result) = 0;
};

}  // namespace pellan3
