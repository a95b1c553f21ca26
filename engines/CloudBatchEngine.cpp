/*
 * Collects scan items in a pending list and hands them to the owner's task queue in batches, for
 * the cloud engines derived from it. Items enter through AddPending and leave through Flush, which
 * moves them into a task, or through DropPending, which releases them. The pending lock guards the
 * list, and each pointer in it carries one reference that moves along with it. KeepOwner has to
 * run before Flush can queue anything.
 */
#include "engines/CloudBatchEngine.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/ItemQueries.h"
#include "engines/CloudBatchTask.h"
#include "engines/CloudQueryOwner.h"
#include "report/SpyQuery.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/strings.h"
#include "winsim/time.h"

namespace pellan3 {

CCloudBatchEngine::CCloudBatchEngine(const CloudBatchLimits& limits) : limits_(limits) {
  InitializeCriticalSection(&pendingLock_);
}

CCloudBatchEngine::~CCloudBatchEngine() {
  // Items still waiting hold references, so they are released while the lock still exists.
  DropPending();
  DeleteCriticalSection(&pendingLock_);
}

HRESULT CCloudBatchEngine::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IEngineBase) return E_NOINTERFACE;
  *object = static_cast<IEngineBase*>(this);
  AddRef();
  return S_OK;
}

ULONG CCloudBatchEngine::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CCloudBatchEngine::Release() {
  // The count is kept in a local because the object may be gone by the time it is returned.
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

DWORD CCloudBatchEngine::GetPendingCount() {
  EnterCriticalSection(&pendingLock_);
  const DWORD count = static_cast<DWORD>(pending_.size());
  LeaveCriticalSection(&pendingLock_);
  return count;
}

HRESULT CCloudBatchEngine::Notify(DWORD code) {
  switch (code) {
    case kNotifyDropPending: DropPending(); break;
    case kNotifyFlush:
    case kNotifyDrain: Flush(true); break;
    // Any other code acts as an age check: it sends the batch only when size or age already makes
    // it due.
    default: Flush(false); break;
  }
  return S_OK;
}

HRESULT CCloudBatchEngine::GetClassId(CLSID* classId) {
  if (classId == nullptr) return E_INVALIDARG;
  // The derived engine's id selects the class; for an id without one the caller's buffer stays
  // untouched.
  const CLSID* known = EngineClassOf(GetEngineId());
  if (known == nullptr) return E_FAIL;
  *classId = *known;
  return S_OK;
}

DWORD CCloudBatchEngine::Flush(bool force, bool* queued) {
  if (queued != nullptr) *queued = false;
  const DWORD now = GetTickCount();
  DWORD unset = 0;
  // A tick of 0 means the clock has not started, so the first call starts it and later calls leave
  // it alone.
  lastFlushTick_.compare_exchange_strong(unset, now);
  EnterCriticalSection(&pendingLock_);
  // Age counts from the last flush, not from the oldest item: with a limit of 30000, an item
  // arriving 40 seconds after the last batch is due at once. Unsigned subtraction keeps the
  // difference right when the tick count wraps.
  const bool due = !pending_.empty() && (pending_.size() >= limits_.batchSize ||
                                         now - lastFlushTick_.load() >= limits_.ageLimitMs || force);
  if (!due) {
    LeaveCriticalSection(&pendingLock_);
    return 0;
  }
  DWORD batchId = 0;
  // Called with the pending lock held. A kGo must be matched by ReleaseBatch, either below when no
  // task can be made or later through the task.
  const BatchGate gate = AcquireBatch(&batchId);
  if (gate != BatchGate::kGo) {
    LeaveCriticalSection(&pendingLock_);
    return gate == BatchGate::kRefuse ? 1 : 0;
  }
  // A limit of 0 takes everything; with a limit of 5 and 12 items waiting, 5 go now and 7 wait for
  // another flush.
  const std::size_t take =
      limits_.maxPerTask == 0 ? pending_.size() : std::min<std::size_t>(pending_.size(), limits_.maxPerTask);
  CCloudBatchTask* task = nullptr;
  // Copying the pointers may throw as well, and both kinds of memory failure end in the same null
  // task.
  try {
    task = CCloudBatchTask::Create(this, batchId, std::vector<IDSScanResultItem*>(pending_.begin(), pending_.begin() + take));
  } catch (const std::bad_alloc&) {
    task = nullptr;
  }
  if (task == nullptr) {
    // Out of memory: the items stay pending for a later flush.
    ReleaseBatch(batchId);
    LeaveCriticalSection(&pendingLock_);
    return 1;
  }
  // Items leave the list only once a task holds them, so a failure above loses none. Their
  // references move to the task without AddRef.
  pending_.erase(pending_.begin(), pending_.begin() + take);
  lastFlushTick_.store(now);
  // The lock is given up before the owner is called, so queueing cannot block or deadlock on it.
  LeaveCriticalSection(&pendingLock_);
  IMainController* owner = owner_.load();
  if (owner == nullptr) {
    task->Release();  // releases the items and gives the batch back
  } else if (limits_.urgent) {
    owner->QueueItemSync(task);
  } else {
    owner->QueueItem(task);
  }
  // Without an owner the call still answers 0 although nothing was queued, so callers that care
  // must read `queued`.
  if (queued != nullptr) *queued = owner != nullptr;
  return 0;
}

void CCloudBatchEngine::KeepOwner(IMainController* owner) {
  // Only the pointer is kept and no reference is taken here, so the owner must outlive its use by
  // the engine.
  owner_.store(owner);
  cloudOwner_.store(CloudQueryOwnerOf(owner));
}

CSpyQuery* CCloudBatchEngine::Client() const {
  ICloudQueryOwner* cloudOwner = cloudOwner_.load();
  return cloudOwner != nullptr ? cloudOwner->GetCloudClient() : nullptr;
}

bool CCloudBatchEngine::Accepting() const {
  const DWORD state = state_.Get();
  return owner_.load() != nullptr && cloudOwner_.load() != nullptr && state != kEngineNotInitialised &&
         state != kEngineInitFailed;
}

void CCloudBatchEngine::AddPending(IDSScanResultItem* item) {
  EnterCriticalSection(&pendingLock_);
  // No AddRef: the list takes over the caller's reference.
  pending_.push_back(item);
  LeaveCriticalSection(&pendingLock_);
}

void CCloudBatchEngine::DropPending() {
  std::vector<IDSScanResultItem*> dropped;
  EnterCriticalSection(&pendingLock_);
  // Swapping empties the list under the lock, and the releases run outside it, so an item's
  // destruction cannot hold up other threads.
  dropped.swap(pending_);
  LeaveCriticalSection(&pendingLock_);
  for (IDSScanResultItem* item : dropped)
    if (item != nullptr) item->Release();
}

HRESULT CCloudBatchEngine::SetSharedOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"generic.afdmode") == 0) {
    // The option is accepted even when there is no client or value to apply; text that is not a
    // number is passed on as 0.
    if (CSpyQuery* client = Client(); client != nullptr && value != nullptr) {
      const DWORD number = static_cast<DWORD>(_wtoi(value));
      client->SetComOption(kComOptionAfdMode, &number);
    }
    return S_OK;
  }
  return _wcsicmp(name, u"generic.offlinemode") == 0 ? S_OK : E_NOTIMPL;
}

void CCloudBatchEngine::FinishUnexamined(IDSScanResultItem** items, DWORD count) {
  if (items == nullptr) return;
  IMainController* owner = owner_.load();
  for (DWORD i = 0; i < count; ++i) {
    if (items[i] == nullptr) continue;
    // Each item is either reported or released, so its reference is not left behind when there is
    // no owner.
    if (owner != nullptr) {
      owner->OnEngineItemDone(GetEngineId(), items[i]);
    } else {
      items[i]->Release();
    }
  }
}

HANDLE CCloudBatchEngine::LoggedOnUserTokenFor(IDSScanResultItem* item) const {
  IMainController* owner = Owner();
  // Null means that the item is to be handled under the thread's own identity.
  if (owner == nullptr || !ItemBoolProperty(item, kItemPropAsLoggedOnUser)) return nullptr;
  return reinterpret_cast<HANDLE>(owner->GetPairValue());
}

}  // namespace pellan3
