#include "scan/ScanStageBridges.h"

#include "pellan3/FileInfo.h"

namespace pellan3 {

bool CStrongModeChecker::Start(IMainController*) { return false; }
void CStrongModeChecker::Wait() {}
void CStrongModeChecker::Stop(DWORD) {}

DWORD RunPrescanGuarded() { return 0; }

DWORD RunEmpScan(IMainController*, DWORD* ended, DWORD* handled) {
  if (ended != nullptr) *ended = 0;
  if (handled != nullptr) *handled = 0;
  return 0;
}

bool EmpCloudLogOpen() { return false; }

}  // namespace pellan3
