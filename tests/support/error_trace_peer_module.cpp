// A second module of the process that links the shared error-record code: it joins the store when
// it is loaded and leaves it when unloaded, and offers its own recording and reading calls, so
// tests can show that two modules of one process share one store.
#include "core/ErrorTrace.h"
#include "winsim/module.h"

using namespace pellan3;

extern "C" {

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ErrorTrace::AcquireSharedStore();
  if (reason == DLL_PROCESS_DETACH) ErrorTrace::ReleaseSharedStore();
  return TRUE;
}

// The store this module uses (null when none).
void* PeerModuleStore() { return ErrorTrace::ModuleStore(); }

// SetLibraryError through this module's copy of the code.
std::int32_t PeerSetLibraryError(DWORD code) { return ErrorTrace::SetLibraryError(code); }

// The calling thread's recorded (kind, code) as this module reads them; false without a record.
BOOL PeerReadRecord(DWORD* kind, DWORD* code) {
  const ErrorTrace::ErrorRecordBody* body = ErrorTrace::CurrentRecord();
  if (body == nullptr) return FALSE;
  *kind = body->kind;
  *code = body->code;
  return TRUE;
}

}  // extern "C"
