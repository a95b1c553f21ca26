// The kill-failure statistics that repair events reach (a repair starts, a repair ended, the
// per-run reset, the host's store command). The statistics file comes later; until then every
// controller uses the do-nothing recorder below. Implementations must be safe from any thread.
#pragma once

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

struct IKillFailStats {
  virtual ~IKillFailStats() = default;
  // A repair of `item` starts (controller event 1).
  virtual void BeginItem(IDSScanResultItem* item) = 0;
  // The repair begun last ended with `fixResult` (controller event 2).
  virtual void EndItem(DWORD fixResult) = 0;
  // Forgets the tracking state after a direct repair run.
  virtual void ResetState() = 0;
  // Writes what was gathered (host command 101): true when written.
  virtual bool Store() = 0;
};

// Records nothing; Store answers false (nothing was written).
class NullKillFailStats final : public IKillFailStats {
 public:
  void BeginItem(IDSScanResultItem*) override {}
  void EndItem(DWORD) override {}
  void ResetState() override {}
  bool Store() override { return false; }
};

// The process-wide do-nothing recorder.
IKillFailStats& DefaultKillFailStats();

}  // namespace pellan3
