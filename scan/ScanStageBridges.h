// The least objects behind the scan stages that remediation and reporting build later: the
// strong-mode checker, the pre-scan fix data's "prescan" stage and the emp scan. Each answers
// "not run" or "none",
// never a success it did not earn, so the scan run takes every step in its order and the stages
// join as they are built. Thread-safety: every call may come from any thread.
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

// The pre-scan fix data's guarded "prescan" stage: 0, the stage did not run.
DWORD RunPrescanGuarded();

// The emp scan over the emp list: 0, it did not run (both out values 0).
DWORD RunEmpScan(IMainController* owner, DWORD* ended, DWORD* handled);
// Opens the emp cloud log: false (no log).
bool EmpCloudLogOpen();

}  // namespace pellan3
