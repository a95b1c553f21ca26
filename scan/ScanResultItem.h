// CDSScanResultItemImp: the scan-result item of one scanned thing (IDSScanResultItem), holding its
// enumeration item and file information, one result record per engine, the verdict, a numbered
// property bag and trace lines. No lock: one thread works on an item at a time; the reference
// count is interlocked, so references may be added and released from any thread.
#pragma once

#include <string>
#include <vector>

#include "pellan3/EngineResult.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/time.h"

namespace pellan3 {

// Engine ids with a meaning for the item's verdict.
inline constexpr DWORD kEngineIdArchive = 2;    // the archive engine, whose record a damaged archive rewrites
inline constexpr DWORD kEngineIdDecision = 11;  // the decision engine, the deciding engine by default
inline constexpr DWORD kEngineIdLocking = 12;   // a detection of this engine decides whatever follows

// Further item properties (besides those of pellan3/ScanResultItem.h).
inline constexpr DWORD kItemPropFixActionsPending = 8;  // VT_BOOL (read only): fix flags with any of 0xA100
inline constexpr DWORD kItemPropDamagedArchive = 21;    // VT_BOOL (write only)
inline constexpr DWORD kItemPropPackageSet = 27;        // forwarded to the package item's 1011
inline constexpr DWORD kItemPropPackageGet = 28;        // the package item's 1010
// The enumeration-item property with the details markup that opens the threat information.
inline constexpr DWORD kEnumPropDetails = 50003;
// Above this size (bytes) the outer file of a package member makes the member a large file.
inline constexpr ULONGLONG kLargeOuterFileSize = 0x19000000;

// Creates an item with one reference over `enumItem` and `fileInfo` (either may be null); the item
// adds a reference of its own to each and releases it when destroyed, so the caller keeps its
// references. The creation time is taken now. S_OK with *item; E_INVALIDARG for a null out.
HRESULT CreateScanResultItem(IZorEnumItem* enumItem, IFileInfo* fileInfo, IDSScanResultItem** item);
// Creates an item with one reference over `enumItem` (which gets a reference of the item's own)
// and a new file information object of its own (as CFileInfoImp::Create makes it, held only by
// the item), both in one allocation. S_OK with *item; E_OUTOFMEMORY with *item null.
HRESULT CreateScanResultItemWithNewInfo(IZorEnumItem* enumItem, IDSScanResultItem** item);

class SharedAllocation;

class CDSScanResultItemImp final : public IDSScanResultItem {
 public:
  // Starts with one reference, owned by the creator (see CreateScanResultItem).
  CDSScanResultItemImp(IZorEnumItem* enumItem, IFileInfo* fileInfo);
  // The same, made in room of `allocation`, which the last Release tells instead of freeing.
  CDSScanResultItemImp(IZorEnumItem* enumItem, IFileInfo* fileInfo, SharedAllocation* allocation);
  CDSScanResultItemImp(const CDSScanResultItemImp&) = delete;
  CDSScanResultItemImp& operator=(const CDSScanResultItemImp&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  HRESULT GetProperty(DWORD id, VARIANT* value) override;
  DWORD GetKind() override;
  LPCWSTR GetPath() override;
  HRESULT Reserved7() override;
  HRESULT CallPackageItem(ULONG_PTR argument) override;
  DWORD GetItemType() override;
  IFileInfo* GetFileInfo() override;
  IZorEnumItem* GetEnumItem() override;
  HRESULT SetState(DWORD state) override;
  DWORD GetState() override;
  HRESULT SetDispatchId(DWORD id) override;
  DWORD GetDispatchId() override;
  // E_INVALIDARG for a null record (nothing stored).
  HRESULT SetEngineResult(const EngineResultRecord* record) override;
  // E_INVALIDARG for a null out.
  HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) override;
  // E_INVALIDARG for a null out.
  HRESULT GetEngineResultAt(DWORD index, EngineResultRecord** record) override;
  HRESULT SetThreatClass(LPCWSTR threatClass) override;
  LPCWSTR GetThreatClass() override;
  HRESULT SetThreatLevel(DWORD level) override;
  DWORD GetThreatLevel() override;
  HRESULT SetNote1(LPCWSTR text) override;
  LPCWSTR GetNote1() override;
  HRESULT SetNote2(LPCWSTR text) override;
  LPCWSTR GetNote2() override;
  HRESULT SetThreatName(LPCWSTR name) override;
  LPCWSTR GetThreatName() override;
  HRESULT SetThreatDesc(LPCWSTR desc) override;
  LPCWSTR GetThreatDesc() override;
  HRESULT SetFixFlags(DWORD flags) override;
  DWORD GetFixFlags() override;
  HRESULT SetTrustMark(DWORD mark) override;
  DWORD GetTrustMark() override;
  HRESULT SetThreatId(DWORD id) override;
  DWORD GetThreatId() override;
  HRESULT SetRecordMark(DWORD mark) override;
  BSTR GetNote3Raw() override;
  HRESULT SetNote3(LPCWSTR text) override;
  LPCWSTR GetNote3() override;
  HRESULT SetDetectedMark(DWORD mark) override;
  DWORD GetDetectedMark() override;
  // The class, name and description are escaped for markup; the details prefix is not.
  LPCWSTR GetThreatInfoXml() override;

  // The record mark set by intake (no slot reads it).
  DWORD RecordMark() const { return recordMark_; }

 private:
  ~CDSScanResultItemImp();
  HRESULT TakeProperty(DWORD id, VARIANT* value);
  HRESULT AnswerProperty(DWORD id, VARIANT* value);
  DWORD DecidingEngine() const;
  void MarkDamagedArchive();
  HRESULT AnswerLargeFile(VARIANT* value);
  std::u16string ScanItemRecord();
  EngineResultRecord* FindRecord(DWORD engineId) const;

  LONG references_ = 1;
  SharedAllocation* allocation_ = nullptr;  // the block the item was made in, if any
  IFileInfo* fileInfo_ = nullptr;
  IZorEnumItem* enumItem_ = nullptr;
  LPCWSTR threatClass_ = nullptr;
  DWORD threatLevel_ = 0;
  BSTR note1_ = nullptr;
  BSTR note2_ = nullptr;
  BSTR threatName_ = nullptr;
  BSTR threatDesc_ = nullptr;
  DWORD fixFlags_ = 0;
  DWORD trustMark_ = 0;
  DWORD state_ = 0;
  DWORD dispatchId_ = 0;
  DWORD threatId_ = 0;
  DWORD recordMark_ = 0;
  BSTR note3_ = nullptr;
  DWORD detectedMark_ = 0;
  DWORD propertyFlags_ = 0;  // 0x1, 0x2, 0x4: properties 2, 10, 11
  LONG prop15_ = -1, prop22_ = -1, prop16_ = -1;
  DOUBLE prop17_ = -1.0;
  LONG prop18_ = -1;
  std::vector<EngineResultRecord*> records_;  // owned, with their texts
  void* callerData_ = nullptr;
  std::u16string threatInfo_;
  std::vector<std::u16string> traces_;
  FILETIME created_{};  // universal time
  DWORD prop12_ = 0, prop23_ = 0, prop13_ = 0, prop14_ = 0;
  std::u16string prop24_;
  DWORD prop25_ = 0, prop26_ = 0, prop29_ = 0, prop30_ = 0;
  std::u16string displayPath_;
  DWORD prop32_ = 0;
};

}  // namespace pellan3
