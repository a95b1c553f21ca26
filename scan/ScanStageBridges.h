// The least object behind the scan stage that remediation builds later: the strong-mode checker.
// It answers "not run", never a success it did not earn, so the scan run takes every step in its
// order. Thread-safety: every call may come from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

struct IMainController;

// The strong-mode checker of a scan (its thread and script host come with remediation).
class CStrongModeChecker {
 public:
  CStrongModeChecker() = default;
  CStrongModeChecker(const CStrongModeChecker&) = delete;
  CStrongModeChecker& operator=(const CStrongModeChecker&) = delete;

  // Starts the checker's thread: false, nothing started (no checker here yet).
  bool Start(IMainController* owner);
  // Waits for a running checker without time-out: returns at once when none runs.
  void Wait();
  // Stops a running checker, waiting at most `waitMs`: nothing runs, so nothing waits.
  void Stop(DWORD waitMs);
  bool IsRunning() const { return false; }
};

}  // namespace pellan3
