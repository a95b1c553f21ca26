// The batching base of the cloud engines: reference counting, the engine state, the owner and its
// cloud-query face, the pending list with its size and age limits (tested on the tick count, so
// the one-second tick flushes an old batch), the Notify codes and the hand-over of a batch to the
// owner as one CCloudBatchTask. Engines derive from it and add their query resources and batch.
// AddItem runs on dispatching threads, Flush on those and the monitor, ProcessBatch on task
// workers, all at the same time: the pending list has its own lock, held only while items are
// added, moved or dropped (and while a batch resource is acquired, lock order pending list first).
#pragma once

#include <atomic>
#include <vector>

#include "engines/EngineState.h"
#include "pellan3/EngineBase.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class CSpyQuery;
struct ICloudQueryOwner;

// The communication option "generic.afdmode" goes to.
inline constexpr DWORD kComOptionAfdMode = 7;

// The batching rule of one engine.
struct CloudBatchLimits {
  DWORD batchSize;   // this many pending items flush at once
  DWORD ageLimitMs;  // an older batch (tick difference at least this) flushes at the next test
  DWORD maxPerTask;  // most items one task takes (the rest stay pending); 0 = all pending items
  bool urgent;       // queue tasks with QueueItemSync (always urgent) instead of QueueItem
};

class CCloudBatchEngine : public IEngineBase {
 public:
  // What a flush does once it is due, asked of the engine under the pending-list lock.
  enum class BatchGate {
    kGo,        // a batch resource is reserved under *batchId: make the task
    kWait,      // nothing free now: items stay pending, Flush answers 0
    kRefuse,    // the engine cannot send batches: items stay pending, Flush answers 1
  };

  // ---- IUnknown / IDsUnknown ----
  // IUnknown and IEngineBase: the object with a reference, S_OK; E_NOINTERFACE otherwise;
  // E_POINTER for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // At 0 the engine is deleted (virtual destructor).
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

  // ---- IEngineBase: the shared operations ----
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT Reserved13(DWORD) override { return S_OK; }
  HRESULT ReportItem(IDSScanResultItem*, IItemReportSink*) override { return E_NOTIMPL; }
  HRESULT Fix(IDSScanResultItem*) override { return S_OK; }
  // Items pending (not yet in a task), read under the pending-list lock.
  DWORD GetPendingCount() override;
  DWORD GetState() override { return state_.Get(); }
  // kNotifyDropPending releases every pending item; kNotifyFlush and kNotifyDrain flush now;
  // any other code flushes by the rule. S_OK.
  HRESULT Notify(DWORD code) override;
  // The engine table's class identifier of GetEngineId(): S_OK; E_INVALIDARG for null;
  // E_FAIL for an id the table lacks.
  HRESULT GetClassId(CLSID* classId) override;

  // The batching rule. The first call after a reset starts the age. Due when items are pending
  // and (batchSize are, ageLimitMs passed since the last flush, or `force`): then the engine's
  // AcquireBatch decides; with kGo the first min(pending, maxPerTask) items move into one task
  // (the engine's id and the reserved batch id) handed to the owner, and the age starts again.
  // 0 when a task was queued, nothing was due, or AcquireBatch said kWait; 1 for kRefuse or when
  // the task cannot be made (the items stay pending, the batch resource is given back).
  // *queued (when given) tells whether a task was handed to the owner.
  DWORD Flush(bool force, bool* queued = nullptr);

  // Called when a task of this engine ends without having run (the task manager drained it):
  // the items are released by the task; the engine gives the batch's resource back.
  virtual void OnBatchDropped(DWORD batchId) = 0;

  CCloudBatchEngine(const CCloudBatchEngine&) = delete;
  CCloudBatchEngine& operator=(const CCloudBatchEngine&) = delete;

 protected:
  explicit CCloudBatchEngine(const CloudBatchLimits& limits);
  // Drops the pending items.
  virtual ~CCloudBatchEngine();

  // Under the pending-list lock, once a flush is due: reserve what one batch needs.
  virtual BatchGate AcquireBatch(DWORD* batchId) = 0;
  // Gives back what AcquireBatch reserved when the task could not be made.
  virtual void ReleaseBatch(DWORD batchId) = 0;

  // Keeps `owner` and its cloud-query face (null when it has none).
  void KeepOwner(IMainController* owner);
  IMainController* Owner() const { return owner_.load(); }
  // The logged-on user's token (the owner's pair value) when the item is to be looked at as that
  // user (property 12); null otherwise or without an owner.
  HANDLE LoggedOnUserTokenFor(IDSScanResultItem* item) const;
  ICloudQueryOwner* CloudOwner() const { return cloudOwner_.load(); }
  // The owner's cloud binding; null without owner face or binding.
  CSpyQuery* Client() const;
  // True while the engine may take work: an owner with its cloud face, state neither 0 nor 4.
  bool Accepting() const;

  // Appends `item` (its reference passes to the engine) to the pending list.
  void AddPending(IDSScanResultItem* item);
  // Releases every pending item.
  void DropPending();
  // Forgets the batch age (the next flush test starts it).
  void ClearBatchAge() { lastFlushTick_.store(0); }

  // The options the fingerprint engines share: "generic.afdmode" gives its decimal number to the
  // cloud binding as communication option 7 (when there is one); "generic.offlinemode" is
  // accepted without effect; both S_OK (names without regard to case). E_NOTIMPL for any other.
  HRESULT SetSharedOption(LPCWSTR name, LPCWSTR value);

  // Hands every non-null item of `items` back to the owner (OnEngineItemDone with this engine's
  // id), or releases it when there is no owner: for batches that cannot be examined.
  void FinishUnexamined(IDSScanResultItem** items, DWORD count);

  EngineState state_;

 private:
  const CloudBatchLimits limits_;
  std::atomic<LONG> refCount_{1};
  std::atomic<IMainController*> owner_{nullptr};
  std::atomic<ICloudQueryOwner*> cloudOwner_{nullptr};
  std::vector<IDSScanResultItem*> pending_;
  CRITICAL_SECTION pendingLock_;
  std::atomic<DWORD> lastFlushTick_{0};
};

}  // namespace pellan3
