// The package enumerator of the deep-scan library, made for the package pass.
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ZorObjectFactory.h"
#include "scan/MainController.h"
#include "winsim/module.h"

namespace pellan3 {

void CMainController::CreatePackageEnumerator(IZorEnumerator** enumerator, bool noLimit, const CLSID& classId) {
  if (enumerator == nullptr) return;
  const std::u16string path = SelfModuleRelativePath(u"..\\deepscan.dll");
  HMODULE library = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
  if (library == nullptr) return;
  auto create = reinterpret_cast<CreateZorObjectEntry>(GetProcAddress(library, "CreateZorObject"));
  IDsUnknown* object = nullptr;
  // The deep-scan library stays loaded (the enumerator's code lives in it; its manager frees it).
  if (create == nullptr || FAILED(create(0, &classId, reinterpret_cast<void**>(&object))) || object == nullptr) return;
  if (SUCCEEDED(object->QueryInterface(IID_IZorEnumerator, reinterpret_cast<void**>(enumerator))) && *enumerator != nullptr &&
      (*enumerator)->GetType() == kPackageEnumeratorType && noLimit) {
    (*enumerator)->SetOption(u"pkgenumerator.nolimit_maxtrajon", u"1");
  }
  object->Release();
}

}  // namespace pellan3
