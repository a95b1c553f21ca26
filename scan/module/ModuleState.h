// The library module's own process-wide state: the locks made when the module is attached, the
// outcome of the base-library check and the localised-texts flag of DSEngLib_Init, and the one
// call that fills the host's entry-point table. Thread-safety as each member says.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "pellan3/HostTable.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3::module {

struct ModuleState {
  // Guards the once-per-process base-library check and load of the localised texts (made at
  // attach, deleted at detach).
  CRITICAL_SECTION entryLock;
  // Guards the binding of the local notification client.
  CRITICAL_SECTION rpcLock;
  // The base-library check: both false until it ran; then exactly one is true for good.
  std::atomic<bool> baseLibraryGood{false};
  std::atomic<bool> baseLibraryFailed{false};
  // Set (under entryLock) once the localised texts were loaded.
  std::atomic<bool> textsLoaded{false};
};

ModuleState& State();

// Process attach and detach of the library module.
void AttachProcess(HMODULE module);
void DetachProcess(bool unloading);

// Writes every entry point of the table (slots 1-38 and 40-51; slot 0 and 39 stay as they are).
void FillHostTable(EngLibFunctionTable* table);

// Stores `function` in `slot`; naming the slot's type (pellan3/HostTable.h) makes a function of
// another signature a compile error.
template <typename Fn>
void PutSlot(EngLibFunctionTable* table, EngLibSlot slot, std::type_identity_t<Fn> function) {
  table->slots[slot] = reinterpret_cast<std::uintptr_t>(function);
}

}  // namespace pellan3::module
