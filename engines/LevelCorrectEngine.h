// The level-correction engine (engine 24, "zor.levelcorrect"): a second look at the files the
// script engine flagged as new detections (its record 2065 on a file the cloud had not rated).
// Each such item is batched (95 items or 10 seconds on the tick count, all pending items in one
// urgent task); a batch asks the cloud again about a fresh item made for each file's path, through
// the owner's caches and one net query on the engine's smart-cache handle. A cloud level of 10 to
// 29 withdraws the script engine's detection and gives the file that level; any other answer only
// completes the item's MD5 and tagged digest text. Every item is reported back to the owner.
// AddItem runs on dispatching threads, ProcessBatch on task workers (one batch at a time under the
// batch lock), Notify on the monitor, all at the same time; the pending list has its own lock.
#pragma once

#include "engines/SmartCacheBatchEngine.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kLevelCorrectLimits{95, 10000, 0, true};
inline constexpr char16_t kLevelCorrectEngineName[] = u"zor.levelcorrect";

// The cloud levels that withdraw the script engine's detection.
inline constexpr LONG kLevelCorrectLowest = 10;
inline constexpr LONG kLevelCorrectHighest = 29;

// Record flag 0x20: the record's MD5 is known.
inline constexpr DWORD kItemFlagMd5Known = 0x20;

class CLevelCorrectEngine final : public CSmartCacheBatchEngine {
 public:
  // A new engine with one reference; null when memory runs out.
  static CLevelCorrectEngine* Create();

  // *pending 0 first; 1 without owner or item, or in state 0 or 4. An item NeedsLevelCorrect
  // refuses answers 2 (tested as the logged-on user when property 12 asks, redirection off when
  // property 23 asks). Otherwise the item (and its reference) is kept, *pending 1, and the answer
  // is 0 when the flush test queued a task, 1 when the item waits (or no handle can send it).
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Under the batch lock: fresh items for the batch's paths, the owner's caches, one net query for
  // those the caches cannot answer (their records then go to the memory cache), the correction of
  // each batch item from the first fresh item with its path (without regard to case), and each
  // batch item back to the owner (OnEngineItemDone 24). Without owner, handle or a usable state
  // (0 or 4) nothing is asked, but the items are still handed back (or released without owner).
  // 1 in every case.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  DWORD GetEngineId() override { return kEngineIdLevelCorrect; }
  LPCWSTR GetEngineName() override { return kLevelCorrectEngineName; }

  // The correction of `item` from `fresh`, the item made anew for its path and asked of the
  // cloud: nothing unless `item` has a record of engine 23 and both have file information. A
  // fresh original level L of 10..29 sets that record's flags and count to 0 and the item's
  // security level to L; otherwise, when the item's MD5 is all zero and the fresh one is known,
  // the fresh MD5 and (when not empty) the fresh tagged digest text complete the item's.
  static void ApplyCorrection(IDSScanResultItem* item, IDSScanResultItem* fresh);

 private:
  CLevelCorrectEngine();
  ~CLevelCorrectEngine() override;

  CRITICAL_SECTION batchLock_;
};

}  // namespace pellan3
