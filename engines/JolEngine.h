// The script engine (engine 23, "zor.jol"): script and document files examined by the suite's
// script-analysis library JOL.dll. AddItem chooses the items worth the library's time (the
// extension set, "startup"/"xlstart" folders, unpacked archives, scan-type switches) and hands
// each at once to a task; ProcessBatch scans them on a worker, as the logged-on user when an item
// asks, and turns a detection into the engine result record (2065, or 2000 on a file already
// rated above 69). Fix asks the library to repair a detected file.
// AddItem runs on dispatching threads and takes only the pending-list lock; ProcessBatch and Fix
// run on workers and hold the engine lock around every call into the library, so the library is
// never entered twice at once. Options are set before scans start (the controller's rule).
#pragma once

#include <atomic>
#include <set>
#include <string>

#include "engines/CloudBatchEngine.h"
#include "pellan3/JolLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kJolLimits{1, 0, 0, false};  // every item goes to a task at once
inline constexpr char16_t kJolEngineName[] = u"zor.jol";

// The engine's record codes.
inline constexpr DWORD kJolThreatIdNew = 2065;    // the file was rated 69 or lower before
inline constexpr DWORD kJolThreatIdRated = 2000;  // the file was rated above 69 before
inline constexpr LONG kJolJudgedLevel = 70;

// Library versions: below 4.1.2.3201 the library is refused; above 4.1.2.3217 (from 4.1.2.3218 on)
// it is the newer library, whose repair-in-place mark follows the event's repair field.
inline constexpr DWORD kJolVersionMS = 0x00040001;
inline constexpr DWORD kJolLowestVersionLS = 0x00020C81;
inline constexpr DWORD kJolNewerVersionLS = 0x00020C91;

// The process-wide newer-library flag (set at Init from "..\\jol\\JOL.dll" beside the library).
bool JolNewerLibrary();
void SetJolNewerLibraryForTesting(bool newer);

class CJOLEngine final : public CCloudBatchEngine {
 public:
  // A new engine with one reference; null when memory runs out.
  static CJOLEngine* Create();

  // E_INVALIDARG for null. Keeps the owner, clears the stop flag, loads the library and makes its
  // object (state 1; a failure state 4), then updates the newer-library flag: the load's result.
  HRESULT Init(IMainController* owner) override;
  // Unless in state 0: drops the pending items, releases the library object, state 0. S_OK.
  HRESULT Uninit() override;
  // E_INVALIDARG for null. Keeps the owner, clears the stop flag; S_OK when the library object
  // exists, else the library is loaded and its object made as Init does.
  HRESULT Reset(IMainController* owner) override;
  // "zor.jol.extfilter", "zor.jol.engpath", "zor.product", "zor.combo", "zor.jol.enable.cloud"
  // and "jol.enable.cloud" (without regard to case): see the definition; E_NOTIMPL otherwise.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // E_INVALIDARG for null arguments; 3 once cancelled; *pending 0; 1 in state 4; 2 for an item
  // that is no target. A target is kept (*pending 1) and every pending item goes into one task
  // for the owner: 0 when it was queued, 1 otherwise.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // 1 for null items, count 0 or no owner. Scans each item until stopped, records detections,
  // then hands every item back (OnEngineItemDone 23): 0.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  HRESULT Reserved13(DWORD) override { return 2; }
  HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) override;
  // The library repairs the detected file: 1 when the item was examined (the repair result, 0x2000
  // when the file is still there, else 0x100, goes to the owner's named flags and the item's
  // record of engine 23); 0 without library object or item, or when the item was not examined.
  HRESULT Fix(IDSScanResultItem* item) override;
  // Stop flag and state 3: 3.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetEngineId() override { return kEngineIdJol; }
  LPCWSTR GetEngineName() override { return kJolEngineName; }
  void OnBatchDropped(DWORD) override {}

  // The target rule: whether `item` is worth the library's time.
  bool ClassifyJolPath(IDSScanResultItem* item);

  // What one scan found, filled by the event callback.
  struct ScanResult {
    bool scanned = false;
    bool detected = false;
    bool repairInPlace = false;
    std::u16string threatName;
    bool extraMark = false;
  };
  // The context handed to the library with each scan and given back to the callback.
  struct ScanContext {
    CJOLEngine* engine;
    ScanResult* result;
    bool repairMode;
    bool cleanAfterRepair;
  };
  // The event callback (number 1): reads `event` (kJolEventSize bytes; the threat name within its
  // 128 units) into the context's result and answers through `answer`.
  static void OnScanEvent(void* context, const BYTE* event, DWORD* answer);

  const std::set<std::u16string>& Extensions() const { return extensions_; }

 private:
  CJOLEngine();
  ~CJOLEngine() override;

  BatchGate AcquireBatch(DWORD* batchId) override {
    *batchId = 0;
    return BatchGate::kGo;
  }
  void ReleaseBatch(DWORD) override {}

  HRESULT LoadLibrary();
  HRESULT CreateEngineObject();
  HRESULT LoadAndCreate();
  HRESULT ApplyEngineOptions(IJolEngine* library);
  std::u16string GetArchiveLibraryPath();
  bool OfferUrlLibrary() const;
  // Scans one item, each call into the library under the engine lock; true when it was examined.
  bool ScanItem(IDSScanResultItem* item, bool repairMode, ScanResult* result);
  void RecordDetection(IDSScanResultItem* item, const ScanResult& result);
  LONG OwnerScanType() const;
  LONG SetLibraryOption(IJolEngine* library, DWORD number, VARIANT* value);
  LONG SetLibraryText(IJolEngine* library, DWORD number, const std::u16string& text);
  LONG SetLibraryBool(IJolEngine* library, DWORD number, bool on);

  std::atomic<bool> stop_{false};
  std::u16string engineFolder_;
  HMODULE module_ = nullptr;
  JolCreateInstanceFunction createInstance_ = nullptr;
  std::atomic<IJolEngine*> library_{nullptr};
  std::set<std::u16string> extensions_;
  CRITICAL_SECTION engineLock_;
  std::u16string product_ = u"zorsafe";
  std::u16string combo_ = u"nimbus_sweep";
  bool cloud_ = true;
};

}  // namespace pellan3
