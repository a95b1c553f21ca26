// Process attach and detach of pellan3.dll.
#include "config/ServerUrls.h"
#include "core/BaseLibrary.h"
#include "core/LocalisedTexts.h"
#include "scan/module/ModuleState.h"
#include "winsim/module.h"

namespace pellan3::module {

ModuleState& State() {
  static ModuleState state;
  return state;
}

void AttachProcess(HMODULE module) {
  ModuleState& state = State();
  InitializeCriticalSection(&state.rpcLock);
  InitializeCriticalSection(&state.entryLock);
  // Every sibling is found from the module's own file name, so the handle goes first.
  BaseLibrarySetModuleHandle(module);
  RegisterOwnStringTable(module);
  // Made now, filled on first use.
  CServerUrls::Instance();
}

void DetachProcess() {
  ModuleState& state = State();
  DeleteCriticalSection(&state.entryLock);
  DeleteCriticalSection(&state.rpcLock);
}

}  // namespace pellan3::module

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      pellan3::module::AttachProcess(module);
      break;
    case DLL_PROCESS_DETACH:
      pellan3::module::DetachProcess();
      break;
    default:
      break;
  }
  return TRUE;
}
