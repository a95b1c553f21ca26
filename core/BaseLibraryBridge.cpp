// Until the base library is bound, none of its functions is available. The binding of the suite's
// base and configuration libraries replaces this file.
#include "core/BaseLibrary.h"

namespace pellan3 {

HRESULT BaseLibraryGetFunction(unsigned index, void** function) {
  if (function != nullptr) *function = nullptr;
  return E_FAIL;
}

}  // namespace pellan3
