// What the engine library calls of the deep-scan library "deepscan.dll" besides its entry table:
// the object its "CreateZorObject" makes for the IEngineBase identifier, which serves both as the
// removal engine of batch repairs and as the registry guard of DNS repairs, the batch face of
// that object, and the two plain exports "DsRKM" (kernel memory read) and "ClearTDHQD".
// Slots count from 0 with QueryInterface first. One object is driven by one thread at a time,
// except Cancel (slot 16), which may come from any thread while a batch runs.
#pragma once

#include "pellan3/DsUnknown.h"
#include "pellan3/EngineBase.h"
#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// The batch face of the removal engine, queried from it.
inline constexpr IID IID_IDsRemovalBatch = winsim::MakeGuid("{63CAC410-8142-4B67-9DD3-305E7F118598}");

// Export names.
inline constexpr char kDeepScanCreateObjectExport[] = "CreateZorObject";
inline constexpr char kDeepScanReadKernelExport[] = "DsRKM";
inline constexpr char kDeepScanClearExport[] = "ClearTDHQD";
// The library's file name relative to the engine library's own file name.
inline constexpr char16_t kDeepScanLibraryRelative[] = u"..\\deepscan.dll";

// "CreateZorObject" (class identifier or null, interface identifier, out object): S_OK with one
// reference (the caller's) for IID_IEngineBase; E_NOINTERFACE for other identifiers; E_POINTER
// for a null out.
using DeepScanCreateObjectFn = HRESULT (*)(const CLSID* classId, const IID* iid, void** object);
// "DsRKM" (address low, address high, count to read, buffer, buffer size, out count read):
// non-zero with *read set when the whole range was readable; 0 otherwise (nothing stored).
using DeepScanReadKernelFn = BOOL (*)(DWORD addressLow, DWORD addressHigh, DWORD count, void* buffer,
                                      DWORD bufferSize, DWORD* read);
// "ClearTDHQD": forgets what the library kept of the last strong-mode check.
using DeepScanClearFn = void (*)();

// Properties of the removal engine.
inline constexpr DWORD kRemovalPropNewLocation = 3;  // set, VT_BSTR: the new quarantine location
inline constexpr DWORD kRemovalPropStatus = 5;       // get, VT_UI4: status of the last batch
// Batch status values (property 5).
inline constexpr DWORD kRemovalStatusDone = 0;
inline constexpr DWORD kRemovalStatusFailed = 1;     // a file could not be removed
inline constexpr DWORD kRemovalStatusDiskFull = 1009;
inline constexpr DWORD kRemovalStatusCancelled = 6;

// The removal engine / registry guard.
struct IDsRemovalEngine : IDsUnknown {
  // 0: IUnknown, IID_IEngineBase and IID_IDsRemovalBatch (the batch face); else E_NOINTERFACE.
  // 3: SetProperty: id 3 with VT_BSTR stores the new quarantine location: S_OK; E_INVALIDARG for
  //    another type; E_NOTIMPL for other ids.
  // 4: GetProperty: id 5 answers VT_UI4 with the last batch status; E_INVALIDARG for a null out;
  //    E_NOTIMPL for other ids.
  // 5: the sink that engines' ReportItem hands an item's path and flag to during a batch; its
  //    Report answers 0 when the path was taken into the batch, E_INVALIDARG for an empty path.
  //    Owned by the engine (valid while the engine lives).
  virtual IItemReportSink* GetReportSink() = 0;
  // 6: answers 0.
  virtual HRESULT Reserved6() = 0;
  // 7: starts a batch: forgets the paths, items and guarded values collected before; status 0.
  //    S_OK.
  virtual HRESULT Begin() = 0;
  // 8: ends the object's work: forgets everything collected. S_OK.
  virtual HRESULT Close() = 0;
  // 9: registry guard: remembers the value `valueName` of `subKey` under `root` as guarded, with
  //    its current data when it can be read. `reserved1` and `reserved2` are 0. S_OK;
  //    E_INVALIDARG for a null root, sub-key or value name.
  virtual HRESULT GuardRegistryValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD reserved1,
                                     DWORD reserved2) = 0;
  virtual HRESULT Reserved10() = 0;  // 10
  virtual HRESULT Reserved11() = 0;  // 11
  virtual HRESULT Reserved12() = 0;  // 12
  virtual HRESULT Reserved13() = 0;  // 13
  virtual HRESULT Reserved14() = 0;  // 14
  virtual HRESULT Reserved15() = 0;  // 15
  // 16: asks a running Commit to stop before its next file; any thread. Answers 0.
  virtual HRESULT Cancel(DWORD reserved) = 0;
  virtual HRESULT Reserved17() = 0;  // 17
  virtual HRESULT Reserved18() = 0;  // 18
  // 19: carries out what was collected since Begin. Removal: every collected file that exists
  //     is copied into the quarantine store at the quarantine location (the new location when one
  //     was set) and then deleted; files that no longer exist count as removed. Registry guard:
  //     the report (title = `name`, text, display path) is recorded beside the guarded values.
  //     0 when everything was done (status 0); otherwise non-zero with the status set (1 a file
  //     was neither stored nor deleted, 1009 the store's disk is full, 6 cancelled).
  virtual DWORD Commit(LPCWSTR name, LPCWSTR text, LPCWSTR path) = 0;
  // 20: sets the quarantine location (a folder, created when missing). 0 when accepted; non-zero
  //     (and the location unchanged) for a null, empty or relative path or a folder that cannot
  //     be created.
  virtual DWORD SetLocation(LPCWSTR folder) = 0;
};

// The batch face: hands the items of a batch to the removal engine.
struct IDsRemovalBatch : IUnknown {
  virtual HRESULT Reserved3() = 0;   // 3
  virtual HRESULT Reserved4() = 0;   // 4
  virtual HRESULT Reserved5() = 0;   // 5
  virtual HRESULT Reserved6() = 0;   // 6
  virtual HRESULT Reserved7() = 0;   // 7
  virtual HRESULT Reserved8() = 0;   // 8
  virtual HRESULT Reserved9() = 0;   // 9
  virtual HRESULT Reserved10() = 0;  // 10
  virtual HRESULT Reserved11() = 0;  // 11
  virtual HRESULT Reserved12() = 0;  // 12
  virtual HRESULT Reserved13() = 0;  // 13
  virtual HRESULT Reserved14() = 0;  // 14
  virtual HRESULT Reserved15() = 0;  // 15
  virtual HRESULT Reserved16() = 0;  // 16
  virtual HRESULT Reserved17() = 0;  // 17
  virtual HRESULT Reserved18() = 0;  // 18
  virtual HRESULT Reserved19() = 0;  // 19
  virtual HRESULT Reserved20() = 0;  // 20
  virtual HRESULT Reserved21() = 0;  // 21
  virtual HRESULT Reserved22() = 0;  // 22
  virtual HRESULT Reserved23() = 0;  // 23
  // 24: takes the item into the batch: its display path is collected like a reported path (no
  //     reference to the item is kept). S_OK; E_INVALIDARG for a null item or an empty path.
  virtual HRESULT AddItem(IDSScanResultItem* item) = 0;
};

}  // namespace pellan3
