#include "engines/PopupEngineClient.h"

#include <string_view>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "engines/NagScanEngine.h"
#include "pellan3/NagScanLibrary.h"
#include "winsim/module.h"

namespace pellan3 {
namespace {

// The library loaded for one call, its object made, both given back at the end.
class PopupEngineCall {
 public:
  PopupEngineCall() {
    module_ = LoadModuleTrusted(SelfModuleRelativePath(kNagScanLibraryRelativePath).c_str());
    if (module_ == nullptr) return;
    auto create = reinterpret_cast<NagScanCreateObjectFn>(GetProcAddress(module_, kNagScanCreateObject));
    if (create == nullptr) return;
    void* object = nullptr;
    if (FAILED(create(0, CLSID_NagScanRemover, &object)) || object == nullptr) return;
    engine_ = static_cast<INagScanRemover*>(object);
  }
  ~PopupEngineCall() {
    if (engine_ != nullptr) engine_->Release();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  PopupEngineCall(const PopupEngineCall&) = delete;
  PopupEngineCall& operator=(const PopupEngineCall&) = delete;

  INagScanRemover* engine() const { return engine_; }

 private:
  HMODULE module_ = nullptr;
  INagScanRemover* engine_ = nullptr;
};

}  // namespace

bool PopupEngineProbe() { return PopupEngineCall().engine() != nullptr; }

bool PopupEngineQuery(LPCWSTR path) {
  if (path == nullptr || std::u16string_view(path).size() >= kPopupPathChars) return false;
  PopupEngineCall call;
  INagScanRemover* engine = call.engine();
  if (engine == nullptr || FAILED(engine->Init())) return false;
  const DWORD query = kNagOptionValueQuery;
  engine->SetOption(kNagOptionRemove, &query);
  NagQueryRecord record{};
  record.size = sizeof(record);
  std::u16string_view(path).copy(record.path, kPopupPathChars - 1);
  const bool popup = SUCCEEDED(engine->Query(&record)) && record.verdict != 0;
  engine->Uninit();
  return popup;
}

bool PopupEngineRemove(LPCWSTR path) { return NagScanEngine::Remove(path) != 0; }

}  // namespace pellan3
