// The state word every engine keeps (not initialised, ready, working, cancelled, failed), changed
// only by interlocked operations through one setter, so any thread may read or set it without a
// lock. The setter keeps a cancellation: a batch that ends after Cancel leaves the engine
// cancelled until its next batch starts.
#pragma once

#include <atomic>

#include "pellan3/EngineBase.h"
#include "winsim/types.h"

namespace pellan3 {

class EngineState {
 public:
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // The current state (EngineStateValue).
  DWORD Get() const { return state_.load(); }
  // Sets `state` and answers the state before. A request for kEngineReady while the state is
  // kEngineCancelled changes nothing (and answers kEngineCancelled); every other request,
  // including kEngineWorking, replaces the state.
  DWORD Set(DWORD state);

 private:
  std::atomic<DWORD> state_{kEngineNotInitialised};
};

}  // namespace pellan3
