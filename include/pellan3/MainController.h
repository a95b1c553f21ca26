// The main controller's interface as engines, enumerators and scripts see it: the owner that an
// engine keeps (without a reference) and calls back. Slots count from 0 with QueryInterface first.
// Every operation may be called from engine worker threads, script threads and the scan thread
// at the same time; the controller guards its own state.
#pragma once

#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;
struct IEngineBase;
struct IRuleFunc;  // the shared file judgements; declared with the rule functions
struct IZorEngTask;
struct IZorEnumCallback;
struct IZorEnumItem;

inline constexpr IID IID_IMainController =
    winsim::MakeGuid("{708726F8-BAB2-45C7-B76D-C18C26E82400}");

// NotifyEvent codes raised by engines and the repair side.
inline constexpr DWORD kEventRepairStarts = 1;     // lparam = item
inline constexpr DWORD kEventRepairEnded = 2;      // wparam = fix result
inline constexpr DWORD kEventBatchTiming = 3;      // wparam = items, lparam = milliseconds
inline constexpr DWORD kEventRemovalInfo = 4;      // lparam = removal-information object
inline constexpr DWORD kEventQueryNotice = 160;    // lparam = address of a query description
inline constexpr DWORD kEventRepairNotice = 10006; // wparam = engine id, lparam = 24-byte notice

// AddToRecordStore's one success answer; 0 (refused) and the error codes are failures.
inline constexpr HRESULT kRecordStoreAdded = 1;

struct IMainController : IDsUnknown {
  // 0: IUnknown and IMainController give the object (never the enumeration callback).
  // 3: SetProperty: S_OK when taken; E_INVALIDARG for a null or mistyped value; E_NOTIMPL for
  //    any id but 10.
  // 4: GetProperty: 2 codecs folder (text), 3 scan type (VT_INT), 4 and 6 script-engine
  //    settings; S_OK when answered; E_INVALIDARG for null; E_NOTIMPL otherwise.
  // 5: hands an engine task to the task manager, which takes over the caller's reference; urgent
  //    when the caller is not the scan thread. S_OK.
  virtual HRESULT QueueItem(IZorEngTask* task) = 0;
  // 6: the same, always urgent. S_OK.
  virtual HRESULT QueueItemSync(IZorEngTask* task) = 0;
  // 7: the engine `engineId` (0 = none named) is done with `item`, whose reference comes back
  //    with the call: the controller tells the host, dispatches it again or finalises it.
  virtual HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) = 0;
  // 8: takes one argument, answers 0.
  virtual HRESULT Reserved8(ULONG_PTR argument) = 0;
  // 9: stores `callerData` as the item's property 1 (when not null), offers the item to the file
  //    query engine (AddItem with `pending`) and with `flush` sends it Notify(2): 0 when the
  //    engine took the item, 1 otherwise.
  virtual HRESULT QueryFileNow(IDSScanResultItem* item, void* callerData, DWORD flush,
                               DWORD* pending) = 0;
  // 10: S_OK with *engine = the registered engine `engineId` and a reference for the caller; a
  //     failure code when no engine has that id.
  virtual HRESULT GetEngine(DWORD engineId, IEngineBase** engine) = 0;
  // 11: a new result item for `enumItem` (whose reference passes to it) with a new file record
  //     whose item flags are `recordFlags`, with one reference, not dispatched. S_OK;
  //     E_OUTOFMEMORY.
  virtual HRESULT CreateScanResultItem(IZorEnumItem* enumItem, DWORD recordFlags,
                                       IDSScanResultItem** item) = 0;
  // 12: an event (codes above): S_OK; E_NOTIMPL for a code that is not handled.
  virtual HRESULT NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) = 0;
  // 13: the controller's rule-function object (no reference added), null before initialisation.
  virtual IRuleFunc* GetRuleFunc() = 0;
  // 14: ORs `flags` into the named entry (names without regard to case), creating it. S_OK;
  //     E_INVALIDARG for a null or empty name.
  virtual HRESULT SetNamedFlag(LPCWSTR name, DWORD flags) = 0;
  // 15: *flags = the entry's flags, 0 when there is none. S_OK; E_INVALIDARG for null arguments.
  virtual HRESULT GetNamedFlag(LPCWSTR name, DWORD* flags) = 0;
  // 16: *value = 0, then id 1 the scan flags word: S_OK; E_NOTIMPL other ids; E_INVALIDARG null.
  virtual HRESULT GetValue(DWORD id, DWORD* value) = 0;
  // 17: the controller's enumeration callback: S_OK; E_INVALIDARG for a null out.
  virtual HRESULT GetEnumCallback(IZorEnumCallback** callback) = 0;
  // 18: finishes an item that was held back: counts it done when `countAsDone`, then posts host
  //     message 30 with it when `sendMessage30` (its reference goes along) or releases it. S_OK;
  //     E_INVALIDARG for a null item.
  virtual HRESULT OnItemFinished(DWORD engineId, IDSScanResultItem* item, DWORD sendMessage30,
                                 DWORD countAsDone) = 0;
  // 19: S_OK with a newly opened smart-cache handle of the cloud library, which the caller
  //     closes; E_FAIL when none could be opened (*handle 0 first).
  virtual HRESULT GetSmartCacheHandle(HANDLE* handle) = 0;
  // 20: drops `path` from the per-scan item cache. S_OK.
  virtual HRESULT RemoveCachedItem(LPCWSTR path) = 0;
  // 21: adds the item to the cloud record store: kRecordStoreAdded (1) added, 0 refused;
  //     E_INVALIDARG for a null item; E_FAIL when the store cannot be opened. Only 1 is success.
  virtual HRESULT AddToRecordStore(IDSScanResultItem* item) = 0;
  // 22: stores the pair (the second value is the logged-on user's token). S_OK.
  virtual HRESULT SetPair(ULONG_PTR first, ULONG_PTR second) = 0;
  // 23: the pair's second value when its first is set, else 0.
  virtual ULONG_PTR GetPairValue() = 0;
};

}  // namespace pellan3
