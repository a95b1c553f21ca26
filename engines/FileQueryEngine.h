// The cloud file query engine (engine 1, "zor.queryfile"): answers the controller's direct file
// queries. Each item carries its completion callback (property 1, engines/QueryCallback.h); the
// engine answers it from the owner's caches when it can, otherwise batches it (95 items or 5
// seconds on the tick count, all pending items in one urgent task) into one net query on its
// single smart-cache handle, then calls the callback, exactly once per item.
// AddItem runs on the querying threads, ProcessBatch on task workers (one batch at a time under
// the query lock), Notify on the monitor: all at the same time. The pending list has its own
// lock, held only while items are added, moved or dropped.
#pragma once

#include <atomic>

#include "engines/CloudBatchEngine.h"
#include "pellan3/CloudLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kFileQueryLimits{95, 5000, 0, true};
inline constexpr char16_t kFileQueryEngineName[] = u"zor.queryfile";

class CCloudQueryFile final : public CCloudBatchEngine {
 public:
  // A new engine with one reference; null when memory runs out.
  static CCloudQueryFile* Create();

  // Keeps the owner and its cloud-query face (ICloudQueryOwner), opens the query handle through
  // it and sets option 105 ".crx" on it: S_OK, state 1. E_FAIL and state 4 when the owner is
  // null, lacks the face or no handle can be opened.
  HRESULT Init(IMainController* owner) override;
  // In state 0 nothing; else drops the pending items, cancels and closes the handle, state 0.
  HRESULT Uninit() override;
  // Keeps the (new) owner, drops the pending items, clears the batch age, state 1; with client and
  // handle sets handle option 103 to 0. S_OK.
  HRESULT Reset(IMainController* owner) override;
  // The shared cloud options ("generic.afdmode", "generic.offlinemode"): S_OK; others E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override { return SetSharedOption(name, value); }
  // 1 without owner or item, or in state 0 or 4. An item the caches answer has its callback
  // called here: 0, *pending 0. Otherwise the item (and its reference) is kept, *pending 1, and
  // the flush rule's result is answered (1 when a flush was due but there is no query handle).
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Under the query lock: the net query ("dsid:1") of the items, the timing event, the memory
  // cache, then each item's callback (property 1 cleared first; the engine's reference goes with
  // the call; an item without callback is released). 0 when the query answered, 1 when it failed
  // or nothing could be asked (no owner or handle, state 0 or 4). Every item still reaches its
  // callback, so no waiter is left behind. 1 without touching anything for null items or count 0.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  // With a handle: cancels its net query, state 3 (the handle stays). S_OK.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetEngineId() override { return kEngineIdQueryFile; }
  LPCWSTR GetEngineName() override { return kFileQueryEngineName; }

  // The single handle is the engine's for its life: a dropped batch gives nothing back.
  void OnBatchDropped(DWORD) override {}

  SmartCacheHandle QueryHandle() const { return handle_.load(); }

 private:
  CCloudQueryFile();
  ~CCloudQueryFile() override;

  // kGo (batch id 0) with a query handle, kRefuse without.
  BatchGate AcquireBatch(DWORD* batchId) override;
  void ReleaseBatch(DWORD) override {}

  std::atomic<SmartCacheHandle> handle_{0};
  CRITICAL_SECTION queryLock_;
};

}  // namespace pellan3
