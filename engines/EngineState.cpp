#include "engines/EngineState.h"

namespace pellan3 {

DWORD EngineState::Set(DWORD state) {
  if (state != kEngineReady) return state_.exchange(state);
  // Ready must not overwrite a cancellation that lands between the test and the write.
  DWORD current = state_.load();
  while (current != kEngineCancelled) {
    if (state_.compare_exchange_weak(current, state)) return current;
  }
  return current;
}

}  // namespace pellan3
