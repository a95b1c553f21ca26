// The two cloud APK engines: engine 20 ("zor.apk") asks the cloud about Android packages and
// engine 29 ("zor.cloudavyx") asks it for model verdicts on them. Both batch items (5 at once, or
// after 30 s), send each batch through their own APK scan wrapper (the second in model mode,
// with the APK model library's features), and turn a malicious answer into an engine result
// record named after the answer's texts. CCloudApkBatchEngine holds what they share: the
// wrapper and its lock, the cancel flag, the batch records and the detection record.
// AddItem and Notify take the pending-list lock; ProcessBatch runs on task workers, and the
// wrapper's queries are serialised under the query lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engines/ApkScanEng.h"
#include "engines/CloudBatchEngine.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kCloudApkLimits{5, 30000, 0, false};
inline constexpr char16_t kCloudApkEngineName[] = u"zor.apk";
inline constexpr char16_t kCloudApkVyxEngineName[] = u"zor.cloudavyx";
inline constexpr DWORD kCloudApkThreatId = 2052;

class CCloudApkBatchEngine : public CCloudBatchEngine {
 public:
  // Drops the pending items, gives the wrapper's binding back, state 0 (nothing in state 0). S_OK.
  HRESULT Uninit() override;
  // Keeps the owner, clears the cancel flags (the engine's and its wrapper's), drops the pending
  // items, forgets the batch age, state 1. S_OK.
  HRESULT Reset(IMainController* owner) override;
  // E_INVALIDARG for null arguments; *pending 0; 0 offline (not kept); 1 in state 4 or 0;
  // otherwise kept (*pending 1): 0 when a flush handed a task over, else 1.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Deletes the item's file: 1 when it is gone (or was already), 0 when it is still there or
  // for a null item.
  HRESULT Fix(IDSScanResultItem* item) override;
  // Cancel flag, the wrapper's cancel, state 3: 3.
  HRESULT Cancel(DWORD batchId) override;
  HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) override;
  void OnBatchDropped(DWORD) override {}

  CApkScanEng* Wrapper() { return wrapper_; }

 protected:
  CCloudApkBatchEngine();
  ~CCloudApkBatchEngine() override;

  BatchGate AcquireBatch(DWORD* batchId) override {
    *batchId = 0;
    return BatchGate::kGo;
  }
  void ReleaseBatch(DWORD) override {}
  virtual bool Offline() const { return false; }

  // Init shared by both: in a state other than 0 answers E_FAIL for state 4 and S_OK otherwise.
  // Keeps the owner, forgets the age and the cancel flag, fills the folder, binds the feature
  // library first in model mode, initialises the wrapper (and sets its mode): state 1 and S_OK,
  // or state 4 and E_FAIL.
  HRESULT InitWrapper(IMainController* owner, bool modelMode);

  // One batch as the wrapper sees it: a full-size record per item (verdict -1, level 255, the
  // item's path), the items beside them, and whether the batch impersonates the user.
  struct Batch {
    std::vector<ApkQueryRecord> records;
    std::vector<IDSScanResultItem*> items;
    std::vector<std::u16string> paths;
    bool impersonating = false;
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();
  };
  // Builds the batch; with `fillFacts`, an item whose snapshot flag is 0 gets its MD5 computed
  // when it has none, and an item without a size gets the file's.
  void PrepareBatch(IDSScanResultItem** items, DWORD count, bool fillFacts, Batch* batch);
  // The wrapper's query under the query lock: true when it answered (0).
  bool RunQuery(Batch* batch);
  // Records the detection of record `record` on `item` (flags 0x101, result code 2052, the
  // Android texts, the answer's name); `takeSnapshot` takes a level snapshot before level 70.
  void RecordDetection(IDSScanResultItem* item, const ApkQueryRecord& record, bool takeSnapshot);
  // Reports every item, state 1 (3 stays), ends the impersonation.
  void FinishBatch(Batch* batch);
  bool Cancelled() const { return cancelled_.load(); }

  std::u16string folder_;

 private:
  CApkScanEng* wrapper_;
  std::atomic<bool> cancelled_{false};
  CRITICAL_SECTION queryLock_;
};

class CCloudAPKEngine final : public CCloudApkBatchEngine {
 public:
  static CCloudAPKEngine* Create();
  HRESULT Init(IMainController* owner) override { return InitWrapper(owner, false); }
  HRESULT Reset(IMainController* owner) override;
  // "zor.apk.engpath", "generic.offlinemode", "zor.product", "zor.combo": S_OK; else E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // Fills missing digests and sizes, queries, copies the answered levels, records detections
  // and reports every item: 0; 1 when the batch cannot be examined.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  DWORD GetEngineId() override { return kEngineIdCloudApk; }
  LPCWSTR GetEngineName() override { return kCloudApkEngineName; }

 private:
  CCloudAPKEngine() = default;
  bool Offline() const override { return offline_.load() != 0; }
  std::atomic<LONG> offline_{0};
};

class CCloudApkVyxEng final : public CCloudApkBatchEngine {
 public:
  static CCloudApkVyxEng* Create();
  HRESULT Init(IMainController* owner) override { return InitWrapper(owner, true); }
  HRESULT SetOption(LPCWSTR, LPCWSTR) override { return E_FAIL; }
  // E_INVALIDARG for null items or count 0; 1 unexamined; 3 cancelled; 1 unanswered; 0 answered.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  DWORD GetEngineId() override { return kEngineIdCloudApkVyx; }
  LPCWSTR GetEngineName() override { return kCloudApkVyxEngineName; }

 private:
  CCloudApkVyxEng() = default;
};

}  // namespace pellan3
