// The scan-result item: one scanned thing on its way through a scan, holding its enumeration
// item, its file information, the dispatch state, one result record per engine, the verdict, a
// numbered property bag and trace lines. The host reads the same interface. The object has no
// lock: one thread works on an item at a time (the controller, the engine task that has it, or
// the host after message 30); the reference count is interlocked.
// Slots count from 0 with QueryInterface first. Setters answer S_OK unless said otherwise; text
// getters answer a text owned by the item (the empty text when none unless said).
#pragma once

#include "pellan3/DsUnknown.h"
#include "pellan3/EngineResult.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

struct IFileInfo;
struct IZorEnumItem;

inline constexpr IID IID_IDSScanResultItem =
    winsim::MakeGuid("{ECC4D18D-B8AB-4081-BD17-A28B1842D12B}");
// The scan-item interface the item also answers with itself.
inline constexpr IID IID_IDSScanItem = winsim::MakeGuid("{5AB76BD2-E5F9-4FD2-9440-6778A71ABC0D}");

// Item properties (SetProperty / GetProperty ids).
inline constexpr DWORD kItemPropCallerData = 1;        // VT_BYREF
inline constexpr DWORD kItemPropDecidingEngine = 3;    // VT_UI4 (read only)
// 4: the repair-action text; the VARIANT handed in carries extra fix flags in its 32-bit value.
inline constexpr DWORD kItemPropFixActionText = 4;     // VT_BSTR (read only)
inline constexpr DWORD kItemPropResultState = 5;       // VT_BOOL (read only)
inline constexpr DWORD kItemPropLinkedText = 6;        // VT_BSTR (read only)
inline constexpr DWORD kItemPropMemberPath = 7;        // VT_BSTR (read only)
inline constexpr DWORD kItemPropLargeFile = 9;         // VT_BOOL (read only)
inline constexpr DWORD kItemPropDiscard = 11;          // VT_BOOL
inline constexpr DWORD kItemPropAsLoggedOnUser = 12;   // VT_BOOL
inline constexpr DWORD kItemPropSampleWanted = 14;     // VT_BOOL
inline constexpr DWORD kItemPropNoRedirection = 23;    // VT_BOOL
inline constexpr DWORD kItemPropNamingSettled = 25;    // VT_BOOL
inline constexpr DWORD kItemPropDisplayPath = 31;      // VT_BSTR
inline constexpr DWORD kItemPropTrace = 4096;          // VT_BSTR: appends a trace line
inline constexpr DWORD kItemPropScanItemRecord = 4097; // VT_BSTR (read only)
inline constexpr DWORD kItemPropSourceKind = 50002;    // VT_UI4 (read only)

// The item state that ends dispatching.
inline constexpr DWORD kItemStateDone = 127;

struct IDSScanResultItem : IDsUnknown {
  // 0: IUnknown, IDSScanResultItem and IDSScanItem give the object; else E_NOINTERFACE.
  // 3: SetProperty: S_OK when taken; E_NOTIMPL for other ids or another value type.
  // 4: GetProperty: S_OK when answered; E_INVALIDARG for a null out; E_NOTIMPL otherwise.
  // 5: 3 when the enumeration item answers the package interface, else 1.
  virtual DWORD GetKind() = 0;
  // 6: the display path: the override (property 31) for a type-1 item of source kind 9000, else
  // the enumeration item's path (flag 0), else the empty text.
  virtual LPCWSTR GetPath() = 0;
  // 7: E_NOTIMPL.
  virtual HRESULT Reserved7() = 0;
  // 8: the package interface's operation with `argument`: its answer; E_INVALIDARG without
  // enumeration item; E_FAIL when the item is no package entry.
  virtual HRESULT CallPackageItem(ULONG_PTR argument) = 0;
  // 9: the enumeration item's type, 0xFFFFFFFF without one.
  virtual DWORD GetItemType() = 0;
  // 10, 11: the file information and the enumeration item (no reference added; null when none).
  virtual IFileInfo* GetFileInfo() = 0;
  virtual IZorEnumItem* GetEnumItem() = 0;
  // 12, 13: the dispatch state (127 = all engines done).
  virtual HRESULT SetState(DWORD state) = 0;
  virtual DWORD GetState() = 0;
  // 14, 15: the dispatch id (0 = none yet).
  virtual HRESULT SetDispatchId(DWORD id) = 0;
  virtual DWORD GetDispatchId() = 0;
  // 16: stores a copy of `record` (texts copied, null as empty); a stored record of the same
  // engine id is updated instead, keeping its repairResult and reserved fields. S_OK.
  virtual HRESULT SetEngineResult(const EngineResultRecord* record) = 0;
  // 17: S_OK with *record = the stored record of `engineId` (owned by the item); 1 when none.
  virtual HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) = 0;
  // 18: S_OK with *record = the stored record at `index`; 1 when out of range.
  virtual HRESULT GetEngineResultAt(DWORD index, EngineResultRecord** record) = 0;
  // 19, 20: the threat class, the item's category: a pointer to a constant text owned elsewhere
  // (kept, not copied); null = clean.
  virtual HRESULT SetThreatClass(LPCWSTR threatClass) = 0;
  virtual LPCWSTR GetThreatClass() = 0;
  // 21, 22: the threat level.
  virtual HRESULT SetThreatLevel(DWORD level) = 0;
  virtual DWORD GetThreatLevel() = 0;
  // 23-26: the first and second note texts (copies; the category text and the category note).
  virtual HRESULT SetNote1(LPCWSTR text) = 0;  // 23
  virtual LPCWSTR GetNote1() = 0;              // 24
  virtual HRESULT SetNote2(LPCWSTR text) = 0;  // 25
  virtual LPCWSTR GetNote2() = 0;              // 26
  // 27-30: threat name and description (copies).
  virtual HRESULT SetThreatName(LPCWSTR name) = 0;  // 27
  virtual LPCWSTR GetThreatName() = 0;              // 28
  virtual HRESULT SetThreatDesc(LPCWSTR desc) = 0;  // 29
  virtual LPCWSTR GetThreatDesc() = 0;              // 30
  // 31, 32: the fix flags (the repair actions of the verdict).
  virtual HRESULT SetFixFlags(DWORD flags) = 0;
  virtual DWORD GetFixFlags() = 0;
  // 33, 34: the trust mark (the clear mark).
  virtual HRESULT SetTrustMark(DWORD mark) = 0;
  virtual DWORD GetTrustMark() = 0;
  // 35, 36: the threat identifier.
  virtual HRESULT SetThreatId(DWORD id) = 0;
  virtual DWORD GetThreatId() = 0;
  // 37: the record mark (set by intake for type-180 items).
  virtual HRESULT SetRecordMark(DWORD mark) = 0;
  // 38: the third note text as stored (may be null).
  virtual BSTR GetNote3Raw() = 0;
  // 39, 40: the third note text (copy; the getter answers the empty text when none).
  virtual HRESULT SetNote3(LPCWSTR text) = 0;
  virtual LPCWSTR GetNote3() = 0;
  // 41, 42: a 32-bit value (the decision engine's detected mark).
  virtual HRESULT SetDetectedMark(DWORD mark) = 0;
  virtual DWORD GetDetectedMark() = 0;
  // 43: "<threat_info>" with the threat class, name and description after the enumeration
  // item's property 50003; owned by the item until the next call; empty without enumeration item.
  virtual LPCWSTR GetThreatInfoXml() = 0;
  // (The object frees itself in Release; its destructor is not a slot here.)
};

}  // namespace pellan3
