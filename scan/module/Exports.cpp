// The eight exports of pellan3.dll.
#include <atomic>
#include <new>
#include <string_view>

#include "config/BlackWhiteRuleTypes.h"
#include "config/GlobalSettings.h"
#include "core/BaseLibrary.h"
#include "core/FsapiBinding.h"
#include "core/LocalisedTexts.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/Pellan3Exports.h"
#include "repair/DriverDeviceChannel.h"
#include "scan/FrontFix.h"
#include "core/ModErrMgr.h"
#include "scan/ObjectFactory.h"
#include "strongmode/RecordedPaths.h"
#include "scan/module/ModuleState.h"

#define PELLAN3_API extern "C" __attribute__((visibility("default")))

namespace pellan3::module {
namespace {

// Whether the suite's base library can make its digest object: asked once per process, and the
// answer, good or bad, is kept for good. Concurrent first callers wait under the entry lock for
// the one question, so the base library is asked exactly once.
bool BaseLibraryCheck() {
  ModuleState& state = State();
  if (state.baseLibraryFailed.load()) return false;
  if (state.baseLibraryGood.load()) return true;
  EnterCriticalSection(&state.entryLock);
  if (!state.baseLibraryGood.load() && !state.baseLibraryFailed.load()) {
    IUnknown* digest = nullptr;
    const HRESULT hr = BaseLibraryCreateObject(IID_BaseDigest, reinterpret_cast<void**>(&digest));
    const bool good = hr == S_OK && digest != nullptr;
    if (digest != nullptr) digest->Release();
    (good ? state.baseLibraryGood : state.baseLibraryFailed).store(true);
  }
  const bool good = state.baseLibraryGood.load();
  LeaveCriticalSection(&state.entryLock);
  return good;
}

// Loads the process-wide localised texts once; false when memory ran out (a later call retries).
bool EnsureTextsLoaded() {
  ModuleState& state = State();
  if (state.textsLoaded.load()) return true;
  bool loaded = true;
  EnterCriticalSection(&state.entryLock);
  if (!state.textsLoaded.load()) {
    try {
      GetLangText().LoadGlobalTexts();
      state.textsLoaded.store(true);
    } catch (const std::bad_alloc&) {
      loaded = false;
    }
  }
  LeaveCriticalSection(&state.entryLock);
  return loaded;
}

// ASCII letters folded; any other unit compared as it is.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Features every installation of this library has.
constexpr std::u16string_view kSupportedFeatures[] = {
    u"emp", u"xdquery", u"xdquery2", u"raruvi_scanark", u"AutorunTrustSystem32AndSysNative", u"main_page_fix_version",
};
// Supported only on the systems the driver configuration names.
constexpr std::u16string_view kTdwsFeature = u"tdws_support_current_os";

}  // namespace
}  // namespace pellan3::module

using namespace pellan3;

PELLAN3_API uint32_t DSEngLib_Init(EngLibFunctionTable* table) {
  if (table == nullptr || table->slots[ENGLIB_SLOT_VERSION] != ENGLIB_TABLE_VERSION) return 0;
  if (!module::BaseLibraryCheck()) return 0;
  module::FillHostTable(table);
  return module::EnsureTextsLoaded() ? 1 : 0;
}

PELLAN3_API int32_t CreateZorObject(uint32_t scanNumber, const Pellan3Guid* classId, void** object) {
  if (classId == nullptr) return E_INVALIDARG;
  try {
    return pellan3::CreateZorObject(scanNumber, *classId, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

PELLAN3_API int32_t EngCreateObject(const Pellan3Guid* classId, const Pellan3Guid* interfaceId, void** object) {
  if (classId == nullptr || interfaceId == nullptr) return 0;
  if (*classId != GUID_NULL || *interfaceId != IID_IDeepScanSettings) return 0;
  return GetGlobalSettings().QueryInterface(*interfaceId, object);
}

PELLAN3_API uint32_t GetModErrCode(uint32_t* detail) { return CDSModErrMgr::Instance().GetThreadError(detail); }

PELLAN3_API uint32_t EngFrontFix() {
  LoadAccessLibraryOnce();
  CFrontFix::Instance().RunOnce();
  return 1;
}

PELLAN3_API uint32_t IsSupportFeature(const char16_t* name) {
  if (name == nullptr) return 0;
  const std::u16string_view text(name);
  for (std::u16string_view feature : module::kSupportedFeatures)
    if (module::EqualsAsciiNoCase(text, feature)) return 1;
  if (module::EqualsAsciiNoCase(text, module::kTdwsFeature))
    return CBlackWhiteRuleTypes::Instance().IsTdwsSupportedOs() != 0 ? 1 : 0;
  return 0;
}

PELLAN3_API uint32_t LTDWS_HQD(char16_t* buffer, uint32_t capacity) {
  return CRecordedPaths::Instance().Join(buffer, capacity);
}

// Gives the scan driver up for the rest of the process's life (unloading it when this process
// loaded it).
PELLAN3_API void DecRefats() { ReleaseDriverConnection(); }
