// One batch's per-item work shared between the worker that runs the batch and helper tasks queued
// to the owner's task pools, so that a batch of large files is digested on every idle worker, not
// on one (a batch whose items take little time is done by its own worker alone). Items are
// claimed one at a time; the batch's own worker claims too and, once nothing is left to claim,
// waits only for the items that helpers are working on at that moment, never for a helper that
// has not started: on a pool with a single worker the batch does every item itself. A helper
// serves the batches that were running when it was queued, its own among them, oldest first: the
// oldest batch is done soonest and its items move on to the next engines while the others are
// still digested, and workers freed by one batch digest for the others instead of idling while
// one batch's worker does its last items alone. It returns when none has anything left to claim.
// Stop (the batch is cancelled, or the task manager cancels a helper) lets no further item start;
// the items never started are reported as such. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "engines/CountedTask.h"
#include "pellan3/EngineBase.h"
#include "winsim/types.h"

namespace pellan3 {

struct IMainController;

class CItemFanOut {
 public:
  // The work for item `index` (0-based, below the count). Runs on the batch's worker or a helper.
  using Work = std::function<void(DWORD index)>;
  // The running fan-outs in the order helpers serve them, each with a reference for the caller.
  using Companions = std::function<std::vector<CItemFanOut*>()>;
  // Which of a batch's helpers go to the low pool (the others go to the high pool). The low pool
  // runs the engines whose work follows the look-ups (the script engine's, one file at a time),
  // so of its two helpers per batch one gives way to those engines' tasks as soon as any wait,
  // and the other stays while there is something to digest: the engines' tasks still find
  // workers, and digesting goes on beside the script engine's single file.
  static constexpr DWORD kLowPoolHelperIndex = 1;
  static constexpr DWORD kLowPoolGivingWayHelperIndex = 2;
  // How long the batch's worker works alone before it asks for helpers.
  static constexpr std::chrono::milliseconds kHelpAfter{2};

  // A fan-out of `count` items with one reference; null when memory runs out.
  static CItemFanOut* Create(DWORD count, Work work);

  ULONG AddRef();
  ULONG Release();

  // On the batch's worker: works on items until none is left to claim, queueing up to `helpers`
  // helper tasks to `owner` (urgent, so they never wait for room; none without owner) once its
  // own work has lasted kHelpAfter with items left (with `helpAtOnce`, before its first item: the
  // caller knows the items are long work), to the high pool but those of index
  // kLowPoolHelperIndex and kLowPoolGivingWayHelperIndex, so that idle workers of both pools
  // digest and the low pool keeps room for its own engines; then waits for the items helpers still
  // hold. Each helper serves the fan-outs `companions` names at the moment the helpers are
  // queued, in that order (this one first when it is not among them; only this one without
  // `companions`).
  // The indexes that were never started (only after Stop), in order.
  std::vector<DWORD> Run(IMainController* owner, DWORD helpers, const Companions& companions = {},
                         bool helpAtOnce = false);
  // No item starts after this; those already started finish.
  void Stop();
  bool Stopped();

  // Claims and works on items until none is left (what a helper task does): true. With
  // `givesWay`, stops before a claim once work waits for the calling worker (WaitingWork.h):
  // false.
  bool Help(bool givesWay = false);

  CItemFanOut(const CItemFanOut&) = delete;
  CItemFanOut& operator=(const CItemFanOut&) = delete;

 private:
  CItemFanOut(DWORD count, Work work);
  ~CItemFanOut() = default;

  // What this fan-out's helpers serve: `companions`' answer, with this one first when it is not
  // in it; each with a reference for the caller. Empty when memory runs out.
  std::vector<CItemFanOut*> ServedFanOuts(const Companions& companions);
  // Queues `helpers` helper tasks serving ServedFanOuts(companions) to `owner`.
  void AskForHelpers(IMainController* owner, DWORD helpers, const Companions& companions);
  // The next unclaimed index into *index, counted as running: false when stopped or all claimed.
  bool Claim(DWORD* index);
  // The claimed item is done.
  void Finish();

  std::atomic<LONG> refCount_{1};
  const DWORD count_;
  const Work work_;
  std::mutex lock_;  // guards what follows
  std::condition_variable idle_;
  DWORD next_ = 0;
  DWORD running_ = 0;
  bool stopped_ = false;
  std::vector<bool> started_;
};

// A helper task: IZorEngTask with engine id kEngineIdHelper or kEngineIdLowHelper, which names its
// pool (the task pools do not time it as an engine's run: its time is part of the batch's), no
// items (property 1 is 0), batch id 0. Run helps its fan-outs one after the other; Cancel stops
// the one it is helping and lets it take up no other.
class CItemFanOutHelper final : public CountedTask {
 public:
  // A new helper with one reference, holding a reference to each of `fanOuts` (not empty, none
  // null: those it helps, in order, each once the one before has nothing left to claim); null
  // when memory runs out. `engineId` is kEngineIdHelper or kEngineIdLowHelper. With `givesWay`
  // the helper ends, between two items, once engines' tasks wait for its worker.
  static CItemFanOutHelper* Create(const std::vector<CItemFanOut*>& fanOuts, DWORD engineId = kEngineIdHelper,
                                   bool givesWay = false);

  DWORD GetEngineId() override { return engineId_; }
  DWORD GetBatchId() override { return 0; }
  HRESULT Run() override;
  HRESULT Cancel() override;

 private:
  CItemFanOutHelper(std::vector<CItemFanOut*> fanOuts, DWORD engineId, bool givesWay);
  ~CItemFanOutHelper() override;
  // A helper stands for no item of its own: property 1 is 0.
  UINT HeldItemCount() const override { return 0; }

  // The fan-out at `index` to help next; null once cancelled (or past the last).
  CItemFanOut* Enter(std::size_t index);

  const std::vector<CItemFanOut*> fanOuts_;  // each with a reference
  const DWORD engineId_;
  const bool givesWay_;
  std::mutex lock_;  // guards what follows, so that a cancel meets the fan-out being helped
  std::size_t current_ = 0;
  bool cancelled_ = false;
};

}  // namespace pellan3
