// A module for the module-loading tests. It records every DllMain notification in a log file
// (PELLAN3_TEST_MODULE_LOG), which the test reads even after the module is unloaded.
#include <cstdio>
#include <cstdlib>

#include "winsim/module.h"

namespace {

void Record(const char* event) {
  const char* path = std::getenv("PELLAN3_TEST_MODULE_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", event);
    std::fclose(log);
  }
}

}  // namespace

extern "C" {

BOOL DllMain(HMODULE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      Record("process_attach");
#ifdef TEST_MODULE_REFUSES_ATTACH
      return FALSE;
#else
      return TRUE;
#endif
    case DLL_PROCESS_DETACH:
      Record("process_detach");
      return TRUE;
    case DLL_THREAD_ATTACH:
      Record("thread_attach");
      return TRUE;
    case DLL_THREAD_DETACH:
      Record("thread_detach");
      return TRUE;
  }
  return TRUE;
}

// An export to look up by name.
int TestModuleAnswer() { return 42; }

}  // extern "C"
