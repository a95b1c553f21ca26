// The "windir" repair the controller's initialisation starts with: paths in the suite's settings
// use "%windir%", and some launchers start the host with an empty one.
#include "scan/MainController.h"
#include "winsim/environment.h"

namespace pellan3 {

void RepairWindirEnvironment() {
  char16_t windir[MAX_PATH] = {};
  GetEnvironmentVariableW(u"windir", windir, MAX_PATH);
  if (windir[0] != 0) return;
  char16_t systemRoot[MAX_PATH] = {};
  GetEnvironmentVariableW(u"systemroot", systemRoot, MAX_PATH);
  if (systemRoot[0] != 0) SetEnvironmentVariableW(u"windir", systemRoot);
}

}  // namespace pellan3
