// The process-wide settings object: each value id computed at the call.
#include "config/GlobalSettings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/ProductConfigText.h"
#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "winsim/sysinfo.h"

namespace pellan3 {
namespace {

// AddRef and Release both answer this constant, so the object's lifetime never depends on callers
// balancing their references.
constexpr ULONG kFixedReferenceCount = 42;
constexpr LANGID kSimplifiedChinese = 2052;

// The outside engine's files, each path appended to the previous one.
constexpr const char16_t* kOutsideEngineFiles[] = {
    u"..\\OutEng\\OutEngImp.dll", u"..\\oeapi\\oeapi3.dll", u"..\\OUTENG.KEY", u"..\\oebase000.vdf",
    u"..\\oebase001.vdf",
};
constexpr char16_t kRemovableDiskEngine[] = u"..\\..\\shieldmon\\UDiskScanEngine.dll";
constexpr char16_t kFrontFixProduct[] = u"zorsafe";
constexpr char16_t kFrontFixComponent[] = u"nimbus_sweep";

CGlobalSettings g_globalSettings;

HRESULT AnswerBool(VARIANT* value, bool flag) {
  if (value == nullptr) return E_POINTER;
  value->vt = VT_BOOL;
  // VARIANT_TRUE is -1, so callers should test for non-zero rather than compare with 1.
  value->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT AnswerText(VARIANT* value, const std::u16string& text) {
  if (value == nullptr) return E_POINTER;
  // The copy belongs to the caller, who frees it, for example with VariantClear. It is made before
  // *value is touched, so a failed allocation leaves the caller's VARIANT as it was.
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return E_FAIL;
  value->vt = VT_BSTR;
  value->bstrVal = copy;
  return S_OK;
}

// Every entry followed by a line feed.
std::u16string LinesOf(const std::vector<std::u16string>& entries) {
  // The entries "a" and "b" give "a\nb\n": the last line is terminated too, and an empty list
  // gives an empty text.
  std::u16string text;
  for (const std::u16string& entry : entries) {
    text += entry;
    text.push_back(u'\n');
  }
  return text;
}

bool IsChineseSystem() { return GetSystemDefaultUILanguage() == kSimplifiedChinese; }

bool OutsideEngineInstalled() {
  std::u16string path = SelfModuleFileName();
  if (path.empty()) return false;
  for (const char16_t* relative : kOutsideEngineFiles) {
    // Each leading ".." drops the file name reached so far, so the table's order matters. From
    // C:\x\a.dll the first step gives C:\x\OutEng\OutEngImp.dll, the second
    // C:\x\OutEng\oeapi\oeapi3.dll, and the rest stay in that oeapi folder.
    path = AppendRelativeAndCanonicalize(path, relative);
    if (path.empty() || !FsapiPathFileExists(path.c_str())) return false;
  }
  return true;
}

bool RemovableDiskEngineEnabled() {
  std::u16string path = SelfModuleRelativePath(kRemovableDiskEngine);
  // The file is tested first, so the configuration object is not consulted when the file is
  // absent.
  return !path.empty() && FsapiPathFileExists(path.c_str()) && CBlackWhiteRuleTypes::Instance().udiskEngine != 0;
}

HRESULT AnswerFrontFixText(VARIANT* value) {
  LoadAccessLibraryOnce();
  std::u16string text;
  int outcome = ReadProductConfigText(kFrontFixProduct, kFrontFixComponent, &text);
  if (outcome == kProductConfigTextUnreadable) return E_FAIL;
  // S_FALSE passes SUCCEEDED although nothing was written, so callers must compare with S_OK
  // before reading *value.
  if (outcome == kProductConfigTextNone || text.empty()) return S_FALSE;
  // Only separators are replaced, so "a,b" becomes "a\nb" with no closing line feed, unlike the
  // texts built by LinesOf.
  std::replace(text.begin(), text.end(), u',', u'\n');
  return AnswerText(value, text);
}

}  // namespace

HRESULT CGlobalSettings::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  // A refused interface leaves *object untouched, so callers must go by the result and not by the
  // pointer.
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDeepScanSettings)) return E_FAIL;
  *object = static_cast<IDeepScanSettings*>(this);
  return S_OK;
}

ULONG CGlobalSettings::AddRef() { return kFixedReferenceCount; }
ULONG CGlobalSettings::Release() { return kFixedReferenceCount; }

HRESULT CGlobalSettings::GetValue(unsigned id, VARIANT* value) {
  switch (id) {
    case 1:
    case 20:
      return AnswerBool(value, true);
    case 5:
    case 16:
      return AnswerBool(value, false);
    case 8:
    case 9:
    case 10:
    case 11:
      // Success without a write, even for a null pointer: the caller has to initialise the VARIANT
      // before asking.
      return S_OK;
    case 12:
      return AnswerBool(value, IsChineseSystem());
    // The tests run from left to right, so a WOW64 process or a system in another language gets
    // its answer without touching the configuration object.
    case 13:
      return AnswerBool(value, !CWow64Helper::Instance().isWow64 && IsChineseSystem() &&
                                   CBlackWhiteRuleTypes::Instance().enablehjsysdll != 0);
    case 14:
      return AnswerText(value, LinesOf(CBlackWhiteRuleTypes::Instance().qupipsTexts));
    case 17:
      return AnswerBool(value, OutsideEngineInstalled());
    case 18:
      return AnswerBool(value, CBlackWhiteRuleTypes::Instance().enablevyxsign != 0);
    case 19:
      return AnswerBool(value, CBlackWhiteRuleTypes::Instance().enablembr != 0);
    case 21:
      return AnswerBool(value, RemovableDiskEngineEnabled());
    case 22:
      return AnswerBool(value, CBlackWhiteRuleTypes::Instance().loadFailed == 0);
    case 23: {
      const std::vector<std::u16string>& servers = CBlackWhiteRuleTypes::Instance().dnsServers;
      // Unlike id 14, which answers an empty text, an empty list counts as a failure here.
      if (servers.empty()) return E_FAIL;
      return AnswerText(value, LinesOf(servers));
    }
    case 24:
    case 25:
      return AnswerFrontFixText(value);
    default:  // 2-4, 6, 7, 15 and ids outside 1..25
      return E_FAIL;
  }
}

HRESULT CGlobalSettings::SetValue(unsigned, VARIANT) { return E_FAIL; }

CGlobalSettings& GetGlobalSettings() { return g_globalSettings; }

}  // namespace pellan3
