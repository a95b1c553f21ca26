// The host entry-point table: the slots that need no controller, and the table's filling. The
// controller slots are in ControllerSlots.cpp.
#include "config/GroupManager.h"
#include "engines/SmartCache.h"
#include "engines/ApkScanEng.h"
#include "engines/VyxScan2.h"
#include "core/StatReporter.h"
#include "pellan3/ScanResultItem.h"
#include "report/FileInfoXml.h"
#include "report/HostReportTexts.h"
#include "winsim/module.h"
#include "scan/RpcNotifyClient.h"
#include "scan/HostOptionBlocks.h"
#include "engines/ItemServices.h"
#include "scan/MainController.h"
#include "scan/module/ControllerSlots.h"
#include "scan/module/ModuleState.h"

namespace pellan3::module {

namespace {

// The cloud library's exit notice.
constexpr char kSmartQueryPreExitExport[] = "SmartQueryPreExitDll";
using SmartQueryPreExitFunction = void (*)();

// The version the library reports to a host (slot 1).
constexpr uint32_t kLibraryVersion = 5;

// Packs six separate values into the array form that some group-manager entries take, and calls
// the entry chosen by the member pointer. The array lives only for the duration of the call, so a
// forwarded entry must not keep its address.
ULONG_PTR PassThroughValues(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f,
                            ULONG_PTR (CGroupManager::*forward)(const ULONG_PTR (&)[kEnginePassThroughValues])) {
  const ULONG_PTR values[kEnginePassThroughValues] = {a, b, c, d, e, f};
  return (CGroupManager::Instance().*forward)(values);
}

// The 0 or 1 returned is the success flag; the version itself travels through the pointer, which
// is left alone on failure.
uint32_t GetVersion(uint32_t* version) {
  if (version == nullptr) return 0;
  *version = kLibraryVersion;
  return 1;
}

// These placeholders ignore their arguments and answer 0, so a host calling such a slot reaches a
// real function instead of whatever value the table held before.
uint32_t Reserved2(uintptr_t) { return 0; }
uint32_t ReturnZero() { return 0; }
uint32_t Reserved37(uintptr_t, uintptr_t, uintptr_t) { return 0; }

uint32_t GetOne(uint32_t* out) {
  if (out == nullptr) return 0;
  *out = 1;
  return 1;
}

// Bridges until the reporting module exists: no texts, nothing built.
uint32_t GetCategoryDisplayStrings(void* item, uint32_t category, uintptr_t, const char16_t** name,
                                   const char16_t** description, const char16_t** advice) {
  // Cleared before the call, so a host that reuses its variables finds null rather than an old
  // pointer when no text is supplied. Each of the three outputs may be null on its own.
  for (const char16_t** out : {name, description, advice})
    if (out != nullptr) *out = nullptr;
  // The namespace has to be spelled out: an unqualified call would find this wrapper of the same
  // name first. The unnamed third value is dropped.
  return pellan3::GetCategoryDisplayStrings(static_cast<IDSScanResultItem*>(item), category, name, description, advice);
}
// The reporting slots hand their first values to the report builders.
uintptr_t BuildFileDetailsXml(uintptr_t item, uintptr_t out, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  // The slot has the generic six-value signature, but only the first two are used: the item's
  // address and the address of the BSTR that receives the text.
  return pellan3::BuildFileDetailsXml(reinterpret_cast<IDSScanResultItem*>(item), reinterpret_cast<BSTR*>(out)) ? 1 : 0;
}
// Both values must be scan-result item addresses. The comparison's result is handed back as it is,
// not reduced to 0 or 1.
uintptr_t CompareScanItems(uintptr_t a, uintptr_t b, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return pellan3::CompareScanItems(reinterpret_cast<IDSScanResultItem*>(a), reinterpret_cast<IDSScanResultItem*>(b));
}

// The item services; a host hands items over as scan-result items.
uint32_t GetItemHostCode(void* item, uint32_t* redirected, uint32_t* alternative) {
  return EngLibGetItemHostCode(static_cast<IDSScanResultItem*>(item), redirected, alternative);
}
uint32_t GetItemText(void* item, char16_t* buffer, uint32_t size) {
  return EngLibGetItemText(static_cast<IDSScanResultItem*>(item), buffer, size);
}
uint32_t GetItemDigest(void* item, uint8_t* digest, char16_t* text, uint32_t capacity) {
  // The bool is turned into the 0 or 1 that the table's C-style signature returns.
  return EngLibGetItemDigest(static_cast<IDSScanResultItem*>(item), digest, text, capacity) ? 1 : 0;
}
uint32_t ClearSmartFileCache(const char16_t* libraryPath, const char16_t* product, const char16_t* component,
                             const char16_t* cachePath) {
  return ClearSmartCacheFileCache(libraryPath, product, component, cachePath);
}

uint32_t RpcNotify(uint32_t first, uint32_t second, const char16_t* text) {
  // The module's rpcLock is passed along, so this slot is usable only between AttachProcess, which
  // initialises the lock, and DetachProcess, which deletes it.
  return pellan3::RpcNotify(&State().rpcLock, first, second, text);
}

// A new cloud model client (pellan3/ModelQuery.h's IVyxScan2); the host releases it.
void* CreateVyxScan2(uintptr_t) { return static_cast<IVyxScan2*>(CVyxScan2::Create()); }
// A new APK scan wrapper (pellan3/CloudScanLibrary.h's IApkScanEng); the host releases it.
void* CreateApkScanEng() { return static_cast<IApkScanEng*>(CApkScanEng::Create()); }

// Any nonzero answer from EnsureInit becomes 1, so a host cannot tell different nonzero results
// apart.
uint32_t GroupLoad(const char16_t* path) { return CGroupManager::Instance().EnsureInit(path) != 0 ? 1 : 0; }
// The group entries forward their values without reading or checking them, and return the
// manager's answer unchanged. The number in each name matches the ForwardEntry method it calls.
uintptr_t GroupEntry45(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return CGroupManager::Instance().ForwardEntry45(a, b, c, d);
}
uintptr_t GroupEntry44(uintptr_t a, uintptr_t b, uintptr_t c) { return CGroupManager::Instance().ForwardEntry44(a, b, c); }
// Six values as for entries 50, 51 and 56, but this one passes them as separate arguments, not
// through PassThroughValues.
uintptr_t GroupEntry47(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
  return CGroupManager::Instance().ForwardEntry47(a, b, c, d, e, f);
}
uintptr_t GroupEntry46(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
  return CGroupManager::Instance().ForwardEntry46(a, b, c, d, e);
}
uintptr_t GroupEntry50(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
  return PassThroughValues(a, b, c, d, e, f, &CGroupManager::ForwardEntry50);
}
uintptr_t GroupEntry51(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
  return PassThroughValues(a, b, c, d, e, f, &CGroupManager::ForwardEntry51);
}
uintptr_t GroupEntry52(uintptr_t a) { return CGroupManager::Instance().ForwardEntry52(a); }
uintptr_t GroupEntry56(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
  return PassThroughValues(a, b, c, d, e, f, &CGroupManager::ForwardEntry56);
}
uintptr_t GroupEntry59(uintptr_t a, uintptr_t b) { return CGroupManager::Instance().ForwardEntry59(a, b); }
uintptr_t GroupEntry53(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f, uintptr_t g) {
  return CGroupManager::Instance().ForwardEntry53(a, b, c, d, e, f, g);
}

uint32_t SetOptionBlock(uint32_t kind, const void* block) { return SetHostOptionBlock(kind, block); }

// Runs the exit steps in a fixed order: statistics are flushed, the group manager is told through
// entry 60, and the cloud library is notified last. It answers 1 even when there is no cloud
// library to notify.
uint32_t PreExit() {
  StatReporterFlush();
  // Entry 60 takes the same array form as the other pass-through entries; the host supplies no
  // values here, so all of them are zero.
  const ULONG_PTR none[kEnginePassThroughValues] = {};
  CGroupManager::Instance().ForwardEntry60(none);
  // Only a cloud library that a controller bound and that is still loaded hears of the exit.
  const std::u16string cloudPath = LoadedCloudLibraryPath();
  if (!cloudPath.empty()) {
    // GetModuleHandleW neither loads the library nor adds a reference, so a library that is
    // already gone is skipped and there is no FreeLibrary to match.
    if (HMODULE cloud = GetModuleHandleW(cloudPath.c_str())) {
      // The export is optional: when GetProcAddress finds nothing, the notice is left out without
      // an error.
      if (auto preExit = reinterpret_cast<SmartQueryPreExitFunction>(GetProcAddress(cloud, kSmartQueryPreExitExport)))
        preExit();
    }
  }
  return 1;
}

// The scan-result item's 23rd operation (its threat level); the two values are not read by it.
uint32_t CallObjectSlot22(void* object, uintptr_t, uintptr_t) {
  if (object == nullptr) return 0;
  // The pointer must be an IDSScanResultItem address, since a cast from void* cannot adjust it. A
  // null object's 0 looks the same as a threat level of 0.
  return static_cast<IDSScanResultItem*>(object)->GetThreatLevel();
}

// The scan-result item's fourth operation, SetProperty(id, value), under a reference of its own.
uint32_t CallObjectSlot3(void* object, uintptr_t id, uintptr_t value) {
  // value carries the address of a VARIANT, so 0 would be a null pointer and is refused before the
  // item is touched.
  if (object == nullptr || value == 0) return 0;
  auto* item = static_cast<IDSScanResultItem*>(object);
  // Keeps the item alive until SetProperty has returned, even if another holder releases it
  // meanwhile; the Release below must stay paired with it.
  item->AddRef();
  // The id is cut to 32 bits: on a 64-bit build 0x100000005 would arrive as 5.
  const HRESULT hr = item->SetProperty(static_cast<DWORD>(id), reinterpret_cast<VARIANT*>(value));
  item->Release();
  // Every success code gives 1, S_FALSE included, and the exact failure code is lost.
  return SUCCEEDED(hr) ? 1 : 0;
}

}  // namespace

// DSEngLib_Init calls this after checking the table's version and the base library, but before
// loading the texts, so the table is already filled if that last step fails.
void FillHostTable(EngLibFunctionTable* table) {
  PutSlot<EngLibGetVersionFn>(table, ENGLIB_SLOT_GET_VERSION, &GetVersion);
  PutSlot<EngLibReserved2Fn>(table, ENGLIB_SLOT_RESERVED_2, &Reserved2);
  PutSlot<EngLibReturnZeroFn>(table, ENGLIB_SLOT_RETURN_ZERO, &ReturnZero);
  PutSlot<EngLibGetCategoryDisplayStringsFn>(table, ENGLIB_SLOT_GET_CATEGORY_DISPLAY_STRINGS, &GetCategoryDisplayStrings);
  // Several slots share the EngLibPassThroughFn type, so the compile-time check in PutSlot cannot
  // notice two of them being swapped; here the slot constant and the function must be matched by
  // eye.
  PutSlot<EngLibPassThroughFn>(table, ENGLIB_SLOT_BUILD_FILE_DETAILS_XML, &BuildFileDetailsXml);
  PutSlot<EngLibGetItemHostCodeFn>(table, ENGLIB_SLOT_GET_ITEM_HOST_CODE, &GetItemHostCode);
  PutSlot<EngLibGroupLoadFn>(table, ENGLIB_SLOT_GROUP_LOAD, &GroupLoad);
  PutSlot<EngLibGroupCall4Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_45, &GroupEntry45);
  PutSlot<EngLibGroupCall3Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_44, &GroupEntry44);
  PutSlot<EngLibGroupCall6Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_47, &GroupEntry47);
  PutSlot<EngLibGroupCall5Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_46, &GroupEntry46);
  PutSlot<EngLibSetOptionBlockFn>(table, ENGLIB_SLOT_SET_OPTION_BLOCK, &SetOptionBlock);
  PutSlot<EngLibClearSmartFileCacheFn>(table, ENGLIB_SLOT_CLEAR_SMART_FILE_CACHE, &ClearSmartFileCache);
  PutSlot<EngLibPassThroughFn>(table, ENGLIB_SLOT_GROUP_ENTRY_50, &GroupEntry50);
  PutSlot<EngLibPassThroughFn>(table, ENGLIB_SLOT_GROUP_ENTRY_51, &GroupEntry51);
  PutSlot<EngLibGroupCall1Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_52, &GroupEntry52);
  PutSlot<EngLibPassThroughFn>(table, ENGLIB_SLOT_GROUP_ENTRY_56, &GroupEntry56);
  PutSlot<EngLibGroupCall2Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_59, &GroupEntry59);
  PutSlot<EngLibGetItemTextFn>(table, ENGLIB_SLOT_GET_ITEM_TEXT, &GetItemText);
  // The slot constant's name speaks of a report text, but the function stored is the item
  // comparison.
  PutSlot<EngLibPassThroughFn>(table, ENGLIB_SLOT_HOST_REPORT_TEXT_2, &CompareScanItems);
  PutSlot<EngLibGetOneFn>(table, ENGLIB_SLOT_GET_ONE, &GetOne);
  PutSlot<EngLibReserved37Fn>(table, ENGLIB_SLOT_RESERVED_37, &Reserved37);
  PutSlot<EngLibPreExitFn>(table, ENGLIB_SLOT_PRE_EXIT, &PreExit);
  PutSlot<EngLibGroupCall7Fn>(table, ENGLIB_SLOT_GROUP_ENTRY_53, &GroupEntry53);
  PutSlot<EngLibGetItemDigestFn>(table, ENGLIB_SLOT_GET_ITEM_DIGEST, &GetItemDigest);
  PutSlot<EngLibRpcNotifyFn>(table, ENGLIB_SLOT_RPC_NOTIFY, &RpcNotify);
  PutSlot<EngLibCreateVyxScan2Fn>(table, ENGLIB_SLOT_CREATE_VYX_SCAN2, &CreateVyxScan2);
  PutSlot<EngLibCallObjectSlot22Fn>(table, ENGLIB_SLOT_CALL_OBJECT_SLOT_22, &CallObjectSlot22);
  PutSlot<EngLibCreateApkScanEngFn>(table, ENGLIB_SLOT_CREATE_APK_SCAN_ENG, &CreateApkScanEng);
  PutSlot<EngLibCallObjectSlot3Fn>(table, ENGLIB_SLOT_CALL_OBJECT_SLOT_3, &CallObjectSlot3);
  // Fills the numbers skipped above; without this call those slots would keep the values the
  // host's table came with.
  FillControllerSlots(table);
}

}  // namespace pellan3::module
