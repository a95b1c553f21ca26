// Process attach and detach of pellan3.dll.
#include "config/ServerUrls.h"
#include "core/BaseLibrary.h"
#include "core/ErrorTrace.h"
#include "core/LocalisedTexts.h"
#include "core/ModuleUnload.h"
#include "scan/module/ModuleState.h"
#include "winsim/module.h"

namespace pellan3::module {

ModuleState& State() {
  static ModuleState state;
  return state;
}

void AttachProcess(HMODULE module) {
  // The shared error records are joined first, as the module's global initialisation does.
  ErrorTrace::AcquireSharedStore();
  ModuleState& state = State();
  InitializeCriticalSection(&state.rpcLock);
  InitializeCriticalSection(&state.entryLock);
  // Every sibling is found from the module's own file name, so the handle goes first.
  BaseLibrarySetModuleHandle(module);
  RegisterOwnStringTable(module);
  // Made now, filled on first use.
  CServerUrls::Instance();
}

void DetachProcess(bool unloading) {
  // A library unloaded while the process goes on runs the clean-ups of its process-wide objects,
  // which give back the siblings they bound; at process exit nothing is unloaded any more.
  if (unloading) RunUnloadCleanUps();
  ModuleState& state = State();
  DeleteCriticalSection(&state.entryLock);
  DeleteCriticalSection(&state.rpcLock);
  // Last: the clean-ups above may still record errors.
  ErrorTrace::ReleaseSharedStore();
}

}  // namespace pellan3::module

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      pellan3::module::AttachProcess(module);
      break;
    case DLL_PROCESS_DETACH:
      pellan3::module::DetachProcess(reserved == nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
