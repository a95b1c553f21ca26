/*
 * Bodies that return at once and keep no state, so call order is free.
 */
#include "scan/ScanStageBridges.h"

namespace pellan3 {

bool CStrongModeChecker::Start(IMainController*) { return false; }
void CStrongModeChecker::Wait() {}
void CStrongModeChecker::Stop(DWORD) {}

}  // namespace pellan3
