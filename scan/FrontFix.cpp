#include "scan/FrontFix.h"

namespace pellan3 {

CFrontFix& CFrontFix::Instance() {
  static CFrontFix frontFix;
  return frontFix;
}

void CFrontFix::RunOnce() {
  if (done_.exchange(true)) return;
  // No repair is registered yet: the set of front-fix repairs belongs to remediation.
}

}  // namespace pellan3
