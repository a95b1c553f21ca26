// The cloud file query engine (engine 1, "zor.queryfile"): answers the controller's direct file
// queries. Each item carries its completion callback (property 1, engines/QueryCallback.h); the
// engine answers it from the owner's caches when it can, otherwise batches it (95 items or 5
// seconds on the tick count) into one net query on its single smart-cache handle, then calls the
// callback, exactly once per item.
// AddItem runs on the querying threads, ProcessBatch on task workers (one batch at a time under
// the query lock), Notify on the monitor: all at the same time. The pending list has its own
// lock, held only while items are added, moved or dropped.
#pragma once

#include <atomic>
#include <vector>

#include "engines/EngineState.h"
#include "pellan3/CloudLibrary.h"
#include "pellan3/EngineBase.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class CSpyQuery;
struct ICloudQueryOwner;

inline constexpr DWORD kFileQueryBatchSize = 95;
inline constexpr DWORD kFileQueryAgeLimitMs = 5000;
inline constexpr char16_t kFileQueryEngineName[] = u"zor.queryfile";
// The communication option "generic.afdmode" goes to.
inline constexpr DWORD kComOptionAfdMode = 7;

class CCloudQueryFile final : public IEngineBase {
 public:
  // A new engine with one reference; null when memory runs out.
  static CCloudQueryFile* Create();

  // ---- IUnknown / IDsUnknown ----
  // IUnknown and IEngineBase: the object with a reference; E_NOINTERFACE otherwise.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

  // ---- IEngineBase ----
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  // Keeps the owner and its cloud-query face (ICloudQueryOwner), opens the query handle through
  // it and sets option 105 ".crx" on it: S_OK, state 1. E_FAIL and state 4 when the owner is
  // null, lacks the face or no handle can be opened.
  HRESULT Init(IMainController* owner) override;
  // In state 0 nothing; else drops the pending items, cancels and closes the handle, state 0.
  HRESULT Uninit() override;
  // Keeps the (new) owner, drops the pending items, clears the batch age, state 1; with client and
  // handle sets handle option 103 to 0. S_OK.
  HRESULT Reset(IMainController* owner) override;
  // "generic.afdmode": its number to the cloud client as communication option 7 (when a client
  // is set); "generic.offlinemode": accepted, no effect; both S_OK. Others E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // 1 without owner or item, or in state 0 or 4. An item the caches answer has its callback
  // called here: 0, *pending 0. Otherwise the item (and its reference) is kept, *pending 1, and
  // the flush rule's result is answered.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Under the query lock: the net query ("dsid:1") of the items, the timing event, the memory
  // cache, then each item's callback (property 1 cleared first; the engine's reference goes with
  // the call; an item without callback is released). 0 when the query answered, 1 when it failed
  // or nothing could be asked (no owner or handle, state 0 or 4). Every item still reaches its
  // callback, so no waiter is left behind. 1 without touching anything for null items or count 0.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  HRESULT Reserved13(DWORD) override { return S_OK; }
  HRESULT ReportItem(IDSScanResultItem*, IItemReportSink*) override { return E_NOTIMPL; }
  HRESULT Fix(IDSScanResultItem*) override { return S_OK; }
  // With a handle: cancels its net query, state 3 (the handle stays). S_OK.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetPendingCount() override;
  DWORD GetState() override { return state_.Get(); }
  // 4 drops the pending items; 1 and 2 flush now; other codes flush by the rule. S_OK.
  HRESULT Notify(DWORD code) override;
  HRESULT GetClassId(CLSID* classId) override;
  DWORD GetEngineId() override { return kEngineIdQueryFile; }
  LPCWSTR GetEngineName() override { return kFileQueryEngineName; }

  // The flush rule: when items are pending and 95 or more are, 5000 ms passed since the last
  // flush, or `force`: all pending items go into one task handed to the owner's QueueItemSync:
  // 0. 1 when a flush was due but there is no query handle. 0 when nothing was due.
  DWORD Flush(bool force);

  SmartCacheHandle QueryHandle() const { return handle_.load(); }

 private:
  CCloudQueryFile();
  ~CCloudQueryFile();
  CCloudQueryFile(const CCloudQueryFile&) = delete;
  CCloudQueryFile& operator=(const CCloudQueryFile&) = delete;

  void DropPending();
  CSpyQuery* Client() const;

  std::atomic<LONG> refCount_{1};
  EngineState state_;
  std::atomic<IMainController*> owner_{nullptr};
  std::atomic<ICloudQueryOwner*> cloudOwner_{nullptr};
  std::atomic<SmartCacheHandle> handle_{0};
  std::vector<IDSScanResultItem*> pending_;
  CRITICAL_SECTION pendingLock_;
  std::atomic<DWORD> lastFlushTick_{0};
  CRITICAL_SECTION queryLock_;
};

// A batch of engine 1: holds a reference to the engine and the items (whose references it owns
// until Run hands them to the engine). Batch id 0. Run by one worker at a time.
class CQueryFileTask final : public IZorEngTask {
 public:
  // A new task with one reference, holding a reference to `engine` and taking over the
  // references of `items`; null when memory runs out (the items are then still the caller's).
  static CQueryFileTask* Create(CCloudQueryFile* engine, std::vector<IDSScanResultItem*> items);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // At 0: releases every item still held, then the engine.
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // Id 1: VT_UINT with the number of items held. Others E_NOTIMPL; E_INVALIDARG for null.
  HRESULT GetProperty(DWORD id, VARIANT* value) override;
  DWORD GetEngineId() override { return kEngineIdQueryFile; }
  DWORD GetBatchId() override { return 0; }
  // The engine's ProcessBatch with the items (their references go to it), then the list is
  // emptied: its result; E_FAIL without engine.
  HRESULT Run() override;
  // The engine's Cancel(0); E_FAIL without engine.
  HRESULT Cancel() override;

  DWORD ItemCount() const { return static_cast<DWORD>(items_.size()); }

 private:
  CQueryFileTask(CCloudQueryFile* engine, std::vector<IDSScanResultItem*> items);
  ~CQueryFileTask();
  CQueryFileTask(const CQueryFileTask&) = delete;
  CQueryFileTask& operator=(const CQueryFileTask&) = delete;

  std::atomic<LONG> refCount_{1};
  CCloudQueryFile* engine_;
  std::vector<IDSScanResultItem*> items_;
};

}  // namespace pellan3
