#include "engines/PopupEngineClient.h"

#include <string_view>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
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
    if (started_) engine_->Uninit();
    if (engine_ != nullptr) engine_->Release();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  PopupEngineCall(const PopupEngineCall&) = delete;
  PopupEngineCall& operator=(const PopupEngineCall&) = delete;

  INagScanRemover* engine() const { return engine_; }

  // Initialises the engine and sets option 0 to the decision engine's value; the engine is
  // uninitialised at the end of the call. False when there is no engine or Init fails.
  bool Start() {
    if (engine_ == nullptr || FAILED(engine_->Init())) return false;
    started_ = true;
    const DWORD option = kNagOptionValueDecisionEngine;
    engine_->SetOption(kNagOptionRemove, &option);
    return true;
  }

 private:
  HMODULE module_ = nullptr;
  INagScanRemover* engine_ = nullptr;
  bool started_ = false;
};

// Whether `path` fits a record's path field with its terminator (a longer one would name
// another file).
bool FitsRecord(LPCWSTR path) { return path != nullptr && std::u16string_view(path).size() < kPopupPathChars; }

// A zeroed query or remove record naming `path` (which fits it).
template <class Record>
Record RecordNaming(LPCWSTR path) {
  Record record{};
  record.size = sizeof(record);
  std::u16string_view(path).copy(record.path, kPopupPathChars - 1);
  return record;
}

}  // namespace

bool PopupEngineProbe() { return PopupEngineCall().engine() != nullptr; }

bool PopupEngineQuery(LPCWSTR path) {
  if (!FitsRecord(path)) return false;
  PopupEngineCall call;
  if (!call.Start()) return false;
  NagQueryRecord record = RecordNaming<NagQueryRecord>(path);
  return SUCCEEDED(call.engine()->Query(&record)) && record.verdict != 0;
}

bool PopupEngineRemove(LPCWSTR path) {
  if (!FitsRecord(path)) return false;
  PopupEngineCall call;
  if (!call.Start()) return false;
  const NagRemoveRecord record = RecordNaming<NagRemoveRecord>(path);
  return SUCCEEDED(call.engine()->Remove(&record));
}

}  // namespace pellan3
