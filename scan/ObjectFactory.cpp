#include "scan/ObjectFactory.h"

#include "config/GlobalSettings.h"

namespace pellan3 {

HRESULT CreateZorObject(DWORD context, const CLSID& classId, void** object) {
  // The settings interface is not a class of its own: the one process-wide settings object
  // answers for it, so a plug-in asking for "settings" gets the same object every time.
  if (classId == IID_IDeepScanSettings) return GetGlobalSettings().QueryInterface(classId, object);
  // The engines, the DNS protection object and the file-path enumerator are made here once they
  // exist in this library; until then every engine comes from its configured module.
  return E_NOTIMPL;
}

}  // namespace pellan3
