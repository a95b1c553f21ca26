// The package enumerator of the deep-scan library, made for the package pass.
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "pellan3/ComPtr.h"
#include "pellan3/DeepScanObjects.h"
#include "pellan3/ZorObjectFactory.h"
#include "scan/MainController.h"
#include "winsim/module.h"

namespace pellan3 {

void CMainController::CreatePackageEnumerator(IZorEnumerator** enumerator, bool noLimit, const CLSID& classId) {
  if (enumerator == nullptr) return;
  const std::u16string path = SelfModuleRelativePath(u"..\\deepscan.dll");
  HMODULE library = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
  if (library == nullptr) return;
  // The deep-scan library's factory has its own shape (class pointer first, null here).
  auto create = reinterpret_cast<DeepScanCreateObjectFn>(GetProcAddress(library, kDeepScanCreateObjectExport));
  IDsUnknown* object = nullptr;
  IZorEnumerator* made = nullptr;
  if (create != nullptr && SUCCEEDED(create(nullptr, &classId, reinterpret_cast<void**>(&object))) && object != nullptr) {
    if (FAILED(object->QueryInterface(IID_IZorEnumerator, reinterpret_cast<void**>(&made)))) made = nullptr;
    object->Release();
  }
  // The library stays loaded while an enumerator of it may live: one load is kept for all of
  // them, any further one is given back at once.
  if (made == nullptr || packageEnumeratorModule_ != nullptr) {
    FreeLibrary(library);
  } else {
    packageEnumeratorModule_ = library;
  }
  if (made == nullptr) return;
  *enumerator = made;
  if (made->GetType() == kPackageEnumeratorType && noLimit) made->SetOption(u"pkgenumerator.nolimit_maxtrajon", u"1");
}

void CMainController::FreePackageEnumeratorModule() {
  if (packageEnumeratorModule_ == nullptr) return;
  FreeLibrary(packageEnumeratorModule_);
  packageEnumeratorModule_ = nullptr;
}

}  // namespace pellan3
