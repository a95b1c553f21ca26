#include "scan/ObjectFactory.h"

namespace pellan3 {

HRESULT CreateZorObject(DWORD context, const CLSID& classId, void** object) {
  // No class is made here yet: the engines, the DNS protection object, the settings object and
  // the file-path enumerator join when the host surface is built. Until then every engine comes
  // from its configured module.
  return E_NOTIMPL;
}

}  // namespace pellan3
