// The cloud file query engine (engine 1, "zor.queryfile"): answers the controller's direct file
// queries. Each item carries its completion callback (property 1, engines/QueryCallback.h); the
// engine answers it from the owner's caches when it can, otherwise batches it (95 items or 5
// seconds on the tick count, all pending items in one urgent task) into one net query on its
// single smart-cache handle, then calls the callback, exactly once per item.
// AddItem runs on the querying threads, ProcessBatch on task workers (one batch at a time under
// the query lock), Notify on the monitor: all at the same time. The pending list has its own
// lock, held only while items are added, moved or dropped.
#pragma once

#include "engines/SmartCacheBatchEngine.h"
#include "pellan3/CloudLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kFileQueryLimits{95, 5000, 0, true};
inline constexpr char16_t kFileQueryEngineName[] = u"zor.queryfile";

class CCloudQueryFile final : public CSmartCacheBatchEngine {
 public:
  // A new engine with one reference; null when memory runs out.
  static CCloudQueryFile* Create();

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
  DWORD GetEngineId() override { return kEngineIdQueryFile; }
  LPCWSTR GetEngineName() override { return kFileQueryEngineName; }

 private:
  CCloudQueryFile();
  ~CCloudQueryFile() override;

  CRITICAL_SECTION queryLock_;
};

}  // namespace pellan3
