// The cloud hash query engine (engine 2, "zor.cloudquery"): asks the cloud about files by their
// fingerprints. Items are batched (95 items or 15 seconds on the tick count, at most 95 per
// task); each batch asks the owner's caches on its worker, then sends what they cannot answer in
// one net query on a pooled smart-cache handle (at most three, one per batch in flight). Every
// item leaves with the engine's result record and is reported back to the owner, answered or not.
// AddItem runs on dispatching threads, ProcessBatch on up to three workers (each sharing its
// batch's cache look-ups with helper tasks on idle workers), Notify on the monitor, all at the
// same time. Lock order: pending list, then the handle pool.
#pragma once

#include <vector>

#include "engines/CloudBatchEngine.h"
#include "pellan3/CloudLibrary.h"
#include "pellan3/FileInfo.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

struct IQueryExtensionOwner;
class CItemFanOut;

inline constexpr CloudBatchLimits kHashQueryLimits{95, 15000, 95, false};
inline constexpr DWORD kHashQueryMaxHandles = 3;
// Most helper tasks one batch queues for its look-ups.
inline constexpr DWORD kHashQueryLookUpHelpers = 8;
// A batch whose files hold this many bytes in all (judged by its first file) asks for its helpers
// before its first look-up: digesting them lasts far longer than a batch's worker otherwise
// works alone.
inline constexpr ULONGLONG kHashQueryHelpAtOnceBytes = 4ull << 20;
inline constexpr char16_t kHashQueryEngineName[] = u"zor.cloudquery";
// Extension texts: with and without the item-source switch; the device fingerprint field.
inline constexpr char16_t kHashQueryExtensionWithSource[] = u"dsid:1||";
inline constexpr char16_t kHashQueryExtensionPlain[] = u"||";
inline constexpr char16_t kHashQueryDeviceField[] = u"dsstsi:<tp=ubsdt><md5=%s><devt=%u>\n||";

// The query description handed to the owner before each net query (NotifyEvent 160, lparam =
// its address, valid during the call only).
struct HashQueryDescription {
  DWORD size;                     // sizeof(HashQueryDescription)
  IDSScanResultItem** items;      // the batch
  FileRecord** slots;             // one query slot per item, zeroed, then its file record
  DWORD count;
  LPCWSTR ruleLog;                // null when empty
  LPCWSTR extension;              // null when empty
};

class CCloudQueryEngine final : public CCloudBatchEngine {
 public:
  // A new engine with one reference; null when memory runs out.
  static CCloudQueryEngine* Create();

  // Keeps the owner, its cloud face and its query-extension face (when it has them): S_OK,
  // state 1, also for an owner without the cloud face (whose items are then refused with 1).
  // E_FAIL and state 4 for a null owner.
  HRESULT Init(IMainController* owner) override;
  // In state 0 nothing. Else drops the pending items; under the pool lock cancels the net query
  // of every busy handle, closes every handle and empties the pool; state 0. S_OK.
  HRESULT Uninit() override;
  // Keeps the (new) owner, drops the pending items, clears the batch age, state 1; with a cloud
  // binding sets option 103 to 0 on every handle that is not busy. S_OK.
  HRESULT Reset(IMainController* owner) override;
  // The shared cloud options ("generic.afdmode", "generic.offlinemode"): S_OK; others E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override { return SetSharedOption(name, value); }
  // 1 (and *pending 0) without owner or item, or in state 0 or 4. Otherwise the engine keeps the
  // item and its reference, *pending 1, and answers the flush rule's result; the owner's caches
  // are asked by the item's batch.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // The batch `batchId` (the pool entry its task reserved): first the owner's caches for each
  // item (the look-ups shared with helper tasks); then, in item order, an item they answer gets
  // the result record (engine 2, flags 0x1, threat name = the answer text left in its file
  // information) and OnEngineItemDone, and when they answer every item no query is sent (0).
  // Cancelled during the look-ups: no query either; the rest are reported unanswered (1). For the rest: the extension and rule-log texts,
  // the query description (event 160), the net query, the timing event (3), then for each item
  // the memory cache (when the query ran), the result record and OnEngineItemDone. The pool
  // entry is freed before the items are reported, on every path. 0 when the query ran; 1 when it
  // failed or nothing could be asked (no owner or cloud face, state 0 or 4, no such pool entry,
  // an item without file record): the items are then reported all the same (released when there
  // is no owner), so none is lost. 1 for null items or a count of 0.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  // With a non-zero batch id of the pool: stops the batch's look-ups not yet started, cancels
  // that handle's net query and sets state 3; the handle stays reserved until its batch ends. S_OK.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetEngineId() override { return kEngineIdCloudQuery; }
  LPCWSTR GetEngineName() override { return kHashQueryEngineName; }

  void OnBatchDropped(DWORD batchId) override;

  // Pool inspection (tests and statistics): handles held, handles busy.
  DWORD PoolSize();
  DWORD BusyHandles();
  // The smart-cache handle of pool entry `batchId`, 0 when there is none.
  SmartCacheHandle HandleOf(DWORD batchId);

 private:
  // One pooled smart-cache handle; `id` is the batch id of the tasks that use it.
  struct PoolEntry {
    DWORD id;
    SmartCacheHandle handle;
    bool busy;
    CItemFanOut* fanOut;  // the batch's look-ups while they run (a reference), else null
    ULONGLONG fanOutSince;  // when the fan-out was set, in the engine's count of them
  };

  CCloudQueryEngine();
  ~CCloudQueryEngine() override;

  BatchGate AcquireBatch(DWORD* batchId) override;
  void ReleaseBatch(DWORD batchId) override { FreeHandle(batchId); }
  // Marks the entry not busy (nothing for an unknown id).
  void FreeHandle(DWORD batchId);
  // Whether the batch may use extension fields: some item's fields were built, or some item
  // comes from an enumeration item that carries an information record.
  bool ExtensionSwitch(IDSScanResultItem** items, DWORD count, IQueryExtensionOwner* extensions);
  // Asks the owner's caches about each item, the look-ups shared with helper tasks (see
  // CItemFanOut); then, in item order, the answered ones are reported back and the others moved,
  // in order, to the front of `items`. Their number. *cancelled: the batch was cancelled before
  // every item was looked up (the items not looked up count as not answered).
  DWORD AnswerFromCaches(DWORD batchId, IDSScanResultItem** items, DWORD count, bool* cancelled);
  // Whether `item` must be looked up after the items before it, on the batch's own worker: an
  // item with a start-up entry (its rule-log line keeps its place) or one whose record path an
  // earlier item of the batch has (it may meet that item's memory-cache entry).
  static std::vector<bool> InOrderItems(IDSScanResultItem** items, DWORD count);
  // The look-up fan-outs of the batches running now, the oldest first, each with a reference.
  std::vector<CItemFanOut*> RunningFanOuts();
  // Sets (or, with null, clears) the fan-out a batch's Cancel stops.
  void SetFanOut(DWORD batchId, CItemFanOut* fanOut);
  // Result record and OnEngineItemDone for each item (memory cache first when `answered`).
  void ReportItems(IDSScanResultItem** items, DWORD count, bool answered);

  std::atomic<IQueryExtensionOwner*> extensions_{nullptr};
  std::vector<PoolEntry> pool_;  // ordered by handle
  DWORD nextPoolId_ = 0;
  ULONGLONG fanOutCount_ = 0;  // under the pool lock
  CRITICAL_SECTION poolLock_;
};

// The factory entry of engine 2's class identifier: *object = a new engine as IEngineBase with
// one reference: S_OK; E_POINTER for a null out; E_OUTOFMEMORY when it cannot be made.
HRESULT CreateHashQueryEngine(void** object);

}  // namespace pellan3
