// The controller's options and properties: the keys it keeps in fields of its own, the keys it
// answers itself, the property and value reads, and the opening of its smart-cache handles.
#include <cstring>
#include <functional>
#include <limits>

#include "config/BlackWhiteRuleTypes.h"
#include "config/GroupManager.h"
#include "config/OfflineMode.h"
#include "core/Locks.h"
#include "core/PerfAdapter.h"
#include "core/SelfModule.h"
#include "core/TextSplit.h"
#include "scan/MainController.h"
#include "strongmode/StrongModeState.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"
#include "winsim/thread.h"
#include "winsim/utf.h"

namespace pellan3 {

namespace {

// Decimal with the system's conversion; a null value counts as 0.
DWORD Number(LPCWSTR value) { return value != nullptr ? static_cast<DWORD>(_wtoi(value)) : 0; }
// Any non-zero number becomes 1: "5" and "-1" give 1, while "0", a text without digits and null
// give 0.
DWORD Flag(LPCWSTR value) { return Number(value) != 0 ? 1 : 0; }

// Keys match without regard to case, and `key` must not be null.
bool KeyIs(LPCWSTR key, const char16_t* name) { return _wcsicmp(key, name) == 0; }

// The value split at vertical bars; fewer than two pieces (or null) give false.
bool SplitPair(LPCWSTR value, DWORD* first, DWORD* second) {
  if (value == nullptr) return false;
  std::vector<std::u16string> pieces;
  SplitString(value, pieces, u'|');
  // On false the outputs stay untouched. Pieces after the second are ignored: "7|1|9" gives 7 and
  // 1.
  if (pieces.size() < 2) return false;
  *first = Number(pieces[0].c_str());
  *second = Number(pieces[1].c_str());
  return true;
}

// The keys QueryOption answers through its third argument as a 32-bit value.
bool IsDwordOutKey(LPCWSTR key) {
  // For these keys QueryOption writes no text to its buffer, so the readers that parse text have
  // to tell them apart with this test first.
  return KeyIs(key, u"ds.engineOptions.scantype") || KeyIs(key, u"generic.scan_real_sysnative") ||
         KeyIs(key, u"ds.engineOptions.IsSupportDelInnerPackageItem");
}

// Copies `text` into a field of `units` units, cut to leave room for the terminator.
void CopyField(char16_t* field, std::size_t units, const std::u16string& text) {
  // `units` must be at least 1. With 30 units a text of 29 is copied whole, and one of 30 or more
  // is cut to 29.
  const std::size_t n = text.size() < units ? text.size() : units - 1;
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

}  // namespace

// The flag lives in StrongModeState, not in this controller; the option key
// ds.engineOptions.g_bAlreadyRunDiffScan writes the same word.
DWORD CMainController::AlreadyRunDiffScan() { return StrongModeState::alreadyRunDiffScan.load(); }

void CMainController::ApplySpeedType(DWORD value) {
  // Only 1 selects normal priority; 0, 2 and other values pass 0 to both calls below.
  const int normal = value == 1 ? 1 : 0;
  {
    // The handle belongs to a scan that may start or end on another thread meanwhile.
    ScopedCriticalSectionEnter locked(&controllerLock_);
    // The handle is null while no scan runs; the speed then reaches only the process priority
    // below.
    if (scanThread_ != nullptr) SetCurrentThreadPriorityKeep(scanThread_, normal);
  }
  // This needs no scan handle, so it runs after the lock is released.
  CPerfAdapter().SetProcessIoPriority(normal);
}

// A key with a row is stored or applied here first, then passed on to the engines and enumerators
// unless its row says otherwise. Keys without a row are only passed on. A null key goes to the
// engine manager alone.
HRESULT CMainController::SetOption(LPCWSTR key, LPCWSTR value) {
  if (key == nullptr) return engineMgr_.SetOption(key, value);
  Switches& s = switches_;
  // Converted once for all rows. A null value reads as 0 here, so rows that must tell "no value"
  // from "0" test `value` themselves.
  const DWORD number = Number(value);
  // Each row: the key and what it does; a row with a result of its own is not routed.
  struct Row {
    const char16_t* key;
    std::function<void()> apply;
    // False keeps the option inside the controller: SetOption returns `result` and neither the
    // engines nor the enumerators hear of it.
    bool routed = true;
    HRESULT result = S_OK;
  };
  const auto notRouted = [](const char16_t* k, std::function<void()> f) { return Row{k, std::move(f), false, S_OK}; };
  // The table is built anew on each call because its functions capture this call's `value` and
  // `number` by reference; they must not be kept after SetOption returns.
  const Row rows[] = {
      {u"generic.scan.nonpe", [&] { nonPeScan_ = number; }},
      {u"generic.scan.pathfile_add_flag_qfnope", [&] { s.pathFileNonPeFlag = number; }},
      {u"generic.nonpe.incloude.ext",
       [&] {
         // The new set replaces the old one, so a null value leaves it empty.
         std::vector<std::u16string> pieces;
         if (value != nullptr) SplitString(value, pieces, u'|');
         nonPeExtensions_ = NoCaseStringSet(pieces.begin(), pieces.end());
       }},
      {u"generic.nonpe.exclude.ext",
       [&] {
         // Cleared before the null test, so that a null value empties the list instead of keeping
         // the old one.
         nonPeExcluded_.clear();
         if (value != nullptr) SplitString(value, nonPeExcluded_, u'|');
       }},
      {u"generic.useapkonline",
       [&] {
         s.apkOnline = number;
         engineMgr_.SetIdValue(kEngineIdCloudApk, number);
       }},
      {u"generic.offlinemode",
       [&] {
         // The mode has two holders, the offline-mode word and the cloud library (its option 34),
         // and both must be set together.
         SetOfflineModeWord(number);
         cloud_->SetComOption(34, &number, sizeof(number));
       }},
      {u"generic.scanitemflag",
       [&] {
         DWORD disabled = 0;
         CBlackWhiteRuleTypes::Instance().GetEntDisableScanFlag(&disabled);
         // Bits the rule configuration disables are taken out before anything uses the flags. With
         // 0x10010 asked for and 0x10 disabled, 0x10000 is left, so both calls below pass 1.
         scanFlags_ = number & ~disabled;
         // This bit works in reverse: the value for id 100 is 1 when 0x10 is clear.
         engineMgr_.SetIdValue(100, (scanFlags_ & 0x10) == 0 ? 1 : 0);
         engineMgr_.SetIdValue(kEngineIdVyx, (scanFlags_ & 0x10000) != 0 ? 1 : 0);
       }},
      {u"generic.usevyxonline",
       [&] {
         // The rule configuration has the last word: with enablevyxsign at 0, a request for 1 is
         // stored as 0, and the engine manager gets that same 0.
         s.vyxOnline = CBlackWhiteRuleTypes::Instance().enablevyxsign != 0 ? number : 0;
         engineMgr_.SetIdValue(kEngineIdCloudVyx, s.vyxOnline);
       }},
      {u"generic.scan.zip", [&] { s.packagePass = number; }},
      {u"generic.scan.largefile", [&] { s.largeFilePass = number; }},
      {u"generic.post.scanfile", [&] { s.postScanFile = number; }},
      {u"generic.zip.maxsize",
       [&] {
         // Parsed again as 64 bits, since `number` cannot hold a size such as 5000000000.
         const LONGLONG size = value != nullptr ? _wtoi64(value) : 0;
         // Zero means no limit, so null, "0" and a text without digits all give the largest 64-bit
         // value.
         s.zipMaxSize = size != 0 ? size : std::numeric_limits<LONGLONG>::max();
       }},
      {u"generic.log.kill.fail",
       [&] {
         s.killFailLog = number;
         killFail_.SetEnabled(number != 0);
       }},
      {u"generic.engine.enable",
       [&] {
         DWORD id = 0, enabled = 0;
         // The value is "id|enabled": "12|0" sets the value of id 12 to 0. A value with fewer than
         // two pieces changes nothing here but is still passed on.
         if (SplitPair(value, &id, &enabled)) engineMgr_.SetIdValue(id, enabled);
       }},
      {u"generic.cbmsg.enable",
       [&] {
         DWORD message = 0, enabled = 0;
         // The value is "message|enabled". Returning leaves only this function, so even a value
         // that cannot be split, or one that names another message, is still passed on.
         if (!SplitPair(value, &message, &enabled)) return;
         if (message == ENGLIB_MSG_FIND_ITEM) findItemSwitch_ = enabled;
         if (message == ENGLIB_MSG_ONE_ENGINE_FINISH) oneEngFinishSwitch_ = enabled;
         if (message == ENGLIB_MSG_ITEM_FINISH) itemFinishSwitch_ = enabled;
         if (message == ENGLIB_MSG_QUERY_NOTICE) message160Switch_ = enabled;
       }},
      {u"generic.speedtype",
       [&] {
         // A null value keeps the current speed; without this test it would count as speed 0.
         if (value == nullptr) return;
         s.speedType = number;
         ApplySpeedType(number);
       }},
      {u"generic.quarant.location", [&] { if (value != nullptr) s.quarantine = value; }},
      {u"generic.newquarant.location", [&] { if (value != nullptr) s.newQuarantine = value; }},
      {u"generic.setfsapiworkingmode",
       [&] {
         // The mark tells a mode of 0 from no mode at all. Null clears the mark but leaves the
         // last mode number in place.
         s.fsapiModeSet = value != nullptr ? 1 : 0;
         if (value != nullptr) s.fsapiMode = number;
       }},
      {u"generic.use.trust.zone", [&] { s.trustZone = number; }},
      {u"generic.protect_pe_file", [] {}, false, S_OK},
      {u"generic.handleuploadflag", [&] { s.handleUploadFlag = number; }},
      {u"ds.engineOptions.scantype", [&] { s.scanType = static_cast<LONG>(number); }},
      {u"generic.scan_real_sysnative", [&] { s.realSysNative = number; }},
      {u"generic.scan_emp", [&] { s.scanEmp = number; }},
      {u"ds.engineOptions.m_bScanDifference", [&] { s.scanDifference = number; }},
      {u"ds.engineOptions.DriverScanOnlyGetInfoAndQuery", [&] { s.driverScanOnly = number; }},
      {u"ds.engineOptions.scanFrontScript", [&] { s.frontScript = Flag(value); }},
      {u"ds.engineOptions.g_bFromFck", [&] { s.fromCheck = Flag(value); }},
      {u"generic.jol.scan.ignore.ext", [&] { s.jolIgnoreExt = number; }},
      {u"generic.jol.scan.max_fsize_if_ignore_ext", [&] { s.jolMaxSizeIfIgnoreExt = number; }},
      {u"ds.engineOptions.IsSupportDelInnerPackageItem", [&] { s.delInnerPackage = Flag(value); }},
      {u"generic.xdquery.flag", [&] { s.xdQueryFlag = number; }},
      {u"ds.engineOptions.g_bAlreadyRunDiffScan", [&] { StrongModeState::alreadyRunDiffScan.store(number); }},
      {u"ds.engineOptions.NoImmediateProcessArk", [&] { s.noImmediateArk = number; }},
      notRouted(u"ds.engineOptions.OnFinish_WaitDriverScanFinish", [&] {
        // Kept in the switches and handed to the strong-mode checker as well; the two must stay
        // equal.
        s.onFinishWaitDriverScan = number;
        strongModeChecker_.SetWaitAtFinish(number);
      }),
      notRouted(u"ds.engineOptions.DrvScanNoCheckZorSafeChecker", [&] {
        s.drvScanNoCheckSafeChecker = number;
        strongModeChecker_.SetNoCheckerNeeded(number);
      }),
      notRouted(u"ds.engineOptions.m_bSendUIStopScanByScanCallback", [&] { s.sendStopByCallback = number; }),
      notRouted(u"ds.engineOptions.ScanEmpIgnoreTrust", [&] { s.empIgnoreTrust = number; }),
      {u"ds.engineOption.active.ark", [&] { s.activeArk = Flag(value); }},
      {u"ds.engineOption.MainControler.NotDeleteIfRepairFail", [&] { s.notDeleteIfRepairFail = Flag(value); }},
  };
  for (const Row& row : rows) {
    if (!KeyIs(key, row.key)) continue;
    // This has to come before the row is applied: the row of this key does nothing, and its fixed
    // S_OK would hide a refusal by the group library.
    if (KeyIs(key, u"generic.protect_pe_file")) {
      // The group library's option 11; its acceptance is the answer.
      return CGroupManager::Instance().SetOption(11, number) != 0 ? S_OK : E_FAIL;
    }
    row.apply();
    if (!row.routed) return row.result;
    break;
  }
  // Enumerators made later receive the stored options when they are created; those that exist
  // (also a running one) are told now.
  const HRESULT result = engineMgr_.SetOption(key, value);
  // What the enumerators make of the option is not reported; the caller gets the engine manager's
  // result alone.
  enumMgr_.SetOptionAll(key, value);
  return result;
}

// The third argument changes its meaning with the key: the buffer size in bytes, a DWORD to fill,
// or a BSTR to fill. A caller must pass the type that belongs to its key. Keys not handled here go
// to the engine manager, where it is the size.
HRESULT CMainController::QueryOption(LPCWSTR key, LPWSTR buffer, void* sizeOrOut) {
  if (key == nullptr) return engineMgr_.GetOption(key, buffer, static_cast<DWORD*>(sizeOrOut));
  if (KeyIs(key, u"generic.property_implied")) {
    return CGroupManager::Instance().QueryInfo(buffer) != 0 ? S_OK : E_NOTIMPL;
  }
  if (KeyIs(key, u"engOptions.pellan3Log.EngStatTime_SysAlloc")) {
    // The scan thread replaces the text at the end of each scan.
    const std::u16string text = EngineTimingText();
    // The caller owns the string and frees it with SysFreeString. With a null third argument it
    // learns only the length.
    if (sizeOrOut != nullptr) *static_cast<BSTR*>(sizeOrOut) = SysAllocString(text.c_str());
    // The result is the text's length in units, not a status: S_OK (0) here means that the text is
    // empty.
    return static_cast<HRESULT>(text.size());
  }
  if (IsDwordOutKey(key)) {
    if (sizeOrOut == nullptr) return E_INVALIDARG;
    // The scan type is the starting answer; the two other keys that IsDwordOutKey lets through
    // replace it below.
    DWORD answer = static_cast<DWORD>(switches_.scanType);
    if (KeyIs(key, u"generic.scan_real_sysnative")) answer = switches_.realSysNative;
    if (KeyIs(key, u"ds.engineOptions.IsSupportDelInnerPackageItem")) answer = switches_.delInnerPackage;
    *static_cast<DWORD*>(sizeOrOut) = answer;
    return S_OK;
  }
  if (KeyIs(key, u"ds.engineOptions.vyx_ext_filter")) {
    // The BSTR made below belongs to the caller, who frees it with SysFreeString.
    if (sizeOrOut == nullptr) return E_INVALIDARG;
    *static_cast<BSTR*>(sizeOrOut) = SysAllocString(CBlackWhiteRuleTypes::Instance().GetVyxFilterExtText().c_str());
    return S_OK;
  }
  if (KeyIs(key, u"ds.engineOption.get.MainControler.m_bLastSectionDiskFull")) {
    // Here the third argument is read as the size of `buffer` in bytes, and at least 4 are needed.
    // The buffer receives the raw 32-bit number, not digits, so the readers that parse text do not
    // suit this key.
    const auto* size = static_cast<const DWORD*>(sizeOrOut);
    if (size == nullptr || *size < sizeof(DWORD) || buffer == nullptr) return E_INVALIDARG;
    const DWORD diskFull = lastSectionDiskFull_.load();
    std::memcpy(buffer, &diskFull, sizeof(DWORD));
    return S_OK;
  }
  return engineMgr_.GetOption(key, buffer, static_cast<DWORD*>(sizeOrOut));
}

DWORD CMainController::GetOptionDword(LPCWSTR key, DWORD defaultValue) {
  char16_t text[32] = {};
  DWORD size = sizeof(text);
  // Any result but S_OK gives the default. A text that was answered but holds no digits gives 0,
  // not the default. Keys of IsDwordOutKey must go through GetOptionInt, because their answer
  // would land in `size`.
  if (QueryOption(key, text, &size) != S_OK) return defaultValue;
  // The text is ended whatever was written to it, before _wtoi looks for its end.
  text[31] = 0;
  return static_cast<DWORD>(_wtoi(text));
}

std::u16string CMainController::QueryOptionText(LPCWSTR key, DWORD units) {
  std::u16string text(units, u'\0');
  // The size is in bytes: 260 units make 520.
  DWORD size = units * static_cast<DWORD>(sizeof(char16_t));
  // The keys with a DWORD answer are turned away before the query, which would write their number
  // over `size`. They and failed queries give an empty text.
  if (IsDwordOutKey(key) || QueryOption(key, text.data(), &size) != S_OK) return {};
  // Cuts the text at its first zero unit; the string's own terminator bounds the search even when
  // all the units are filled.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

int CMainController::GetOptionInt(const char16_t* key, int defaultValue) {
  // A null key skips the test, since KeyIs cannot take one, and goes the text way below.
  if (key != nullptr && IsDwordOutKey(key)) {
    DWORD answer = 0;
    return QueryOption(key, nullptr, &answer) == S_OK ? static_cast<int>(answer) : defaultValue;
  }
  // A negative default survives the trip through DWORD: -1 becomes 0xFFFFFFFF and comes back as
  // -1.
  return static_cast<int>(GetOptionDword(key, static_cast<DWORD>(defaultValue)));
}

// ---- Properties --------------------------------------------------------------------------------

HRESULT CMainController::SetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // Property 10 is the only one that can be set; GetProperty reads it back.
  if (id != 10) return E_NOTIMPL;
  // The type must match exactly: VT_UI4 and VT_INT are refused even though they have the same
  // width.
  if (value->vt != VT_UINT) return E_INVALIDARG;
  switches_.hostValue = value->uintVal;
  return S_OK;
}

HRESULT CMainController::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  const auto boolean = [value](DWORD v) {
    value->vt = VT_BOOL;
    // The stored number is kept, so a switch of 1 comes out as 1 and not as VARIANT_TRUE (-1).
    // Callers should test for non-zero.
    value->boolVal = static_cast<VARIANT_BOOL>(v & 0xFFFF);
    return S_OK;
  };
  switch (id) {
    case 1: {
      // The caller names the process in the variant's value.
      ProcessItemInfo info;
      // The process number must be read before the answer is stored, because ulVal and bstrVal
      // share the variant's storage.
      if (!FindProcessItem(value->ulVal, &info)) return E_NOTIMPL;
      const std::u16string text = u"<host=" + info.hostText + u"><cmd=" + info.commandText + u"><attr=" +
                                  winsim::Utf8ToUtf16(std::to_string(info.flags)) + u">";
      value->vt = VT_BSTR;
      // The variant now owns the string; the caller frees it with VariantClear.
      value->bstrVal = SysAllocString(text.c_str());
      return S_OK;
    }
    case 2: {
      if (!engCfg_) return E_NOTIMPL;
      for (const EnumeratorConfigEntry& entry : engCfg_->Enumerators()) {
        // The first enumerator entry with id 50 decides; if it has no codecspath parameter, later
        // entries are not tried.
        if (entry.id != 50) continue;
        const auto codecs = entry.params.find(u"codecspath");
        if (codecs == entry.params.end()) return E_NOTIMPL;
        // The configured path is taken from the parent of the module's folder: "codecs" becomes
        // "..\codecs" relative to this module.
        const std::u16string folder = SelfModuleRelativePath(u"..\\" + codecs->second);
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(folder.c_str());
        return S_OK;
      }
      return E_NOTIMPL;
    }
    case 3:
      value->vt = VT_INT;
      value->intVal = switches_.scanType;
      return S_OK;
    case 4: return boolean(switches_.jolIgnoreExt);
    case 5: return boolean(switches_.delInnerPackage);
    case 6:
      value->vt = VT_UI4;
      value->ulVal = switches_.jolMaxSizeIfIgnoreExt;
      return S_OK;
    case 8: return boolean(switches_.notDeleteIfRepairFail);
    case 9: return boolean(switches_.xdQueryFlag);
    case 10:
      value->vt = VT_UINT;
      value->uintVal = switches_.hostValue;
      return S_OK;
    // Ids without a case, 7 among them, leave the variant as it was.
    default:
      return E_NOTIMPL;
  }
}

HRESULT CMainController::GetValue(DWORD id, DWORD* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = 0;
  // Id 1 gives the scan flags without the bits that were disabled when generic.scanitemflag was
  // set. For other ids the output has already been set to 0.
  if (id != 1) return E_NOTIMPL;
  *value = scanFlags_;
  return S_OK;
}

// ---- Smart cache -------------------------------------------------------------------------------

DWORD CMainController::OpenSmartCache(SmartCacheHandle* handle) {
  // The result is 1 with a handle, and 0 for a null argument or when no cache was created.
  if (handle == nullptr) return 0;
  *handle = 0;
  auto block = std::make_unique<SmartCacheCreateBlock>();
  // Every field not filled below is then 0, and the rest of each text field is zero as well.
  std::memset(block.get(), 0, sizeof(SmartCacheCreateBlock));
  block->size = kSmartCacheCreateBlockSize;
  // The unit counts passed here and below must match the sizes of the block's fields, since
  // CopyField trusts them. An option nobody answers gives an empty text.
  CopyField(block->product, 30, QueryOptionText(u"zor.product"));
  CopyField(block->component, 30, QueryOptionText(u"zor.combo"));
  block->maxPeSize = GetOptionDword(u"zor.maxpesize", 0);
  block->cacheExpirySeconds = GetOptionDword(u"zor.cacheexpiresec", 0);
  CopyField(block->cachePath, 260, QueryOptionText(u"zor.cachepath"));
  CopyField(block->whiteListPath, 260, QueryOptionText(u"zor.whitelibpath"));
  CopyField(block->popupListPath, 260, QueryOptionText(u"zor.poptorjanlibpath"));
  block->netTimeout = GetOptionDword(u"zor.nettimeout", 0);
  const SmartCacheHandle created = cloud_->SmartCacheCreate(*block);
  *handle = created;
  // Without a handle there is nothing to set options on; the caller's handle is 0 by now.
  if (created == 0) return 0;
  static constexpr std::pair<DWORD, const char16_t*> kAnsweredOptions[] = {
      {4, u"generic.querynousingcache"},
      {100, u"generic.cachflag"},
      {7, u"generic.afdmode"},
      {104, u"generic.limitneeterrorcount"},
  };
  for (const auto& [option, key] : kAnsweredOptions) {
    char16_t text[32] = {};
    DWORD size = sizeof(text);
    // Only an option answered with S_OK is set, so an unanswered one keeps the library's own
    // value. GetOptionDword would not do here, as it cannot tell a missing answer from its
    // default.
    if (QueryOption(key, text, &size) == S_OK) cloud_->SmartSetOption(created, option, static_cast<DWORD>(_wtoi(text)));
  }
  cloud_->SmartSetOption(created, 101, 1);
  // The cache gets the non-PE setting of this moment; SetOption stores a later change without
  // telling open handles.
  cloud_->SmartSetOption(created, 15, nonPeScan_);
  // The main handle decides whether the cloud record store is used (at initialisation the new
  // handle is the main one).
  cloudRecordStoreFlag_ = smartCache_ != 0 ? cloud_->SmartGetOption(smartCache_, 2) : 0;
  // The flag comes from the main handle, but option 24 is set on the new one, so a further handle
  // follows the main one's choice.
  if (cloudRecordStoreFlag_ != 0) cloud_->SmartSetOption(created, 24, 1);
  return 1;
}

HRESULT CMainController::GetSmartCacheHandle(HANDLE* handle) {
  if (handle == nullptr) return E_INVALIDARG;
  *handle = nullptr;
  SmartCacheHandle opened = 0;
  // Each successful call opens a cache of its own instead of sharing smartCache_, and the
  // controller keeps no copy of that handle.
  if (OpenSmartCache(&opened) == 0) return E_FAIL;
  *handle = reinterpret_cast<HANDLE>(opened);
  return S_OK;
}

}  // namespace pellan3
