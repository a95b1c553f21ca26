#include "engines/FileQueryEngine.h"

#include <new>
#include <string>
#include <utility>

#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "engines/CloudQueryOwner.h"
#include "engines/QueryCallback.h"
#include "engines/SpyQuery.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// The enumeration item's (or else the item's) property naming extra cloud information, whose
// second tagged text the cache look-up must not change.
constexpr DWORD kItemPropCloudExtra = 50001;

bool HasCloudExtra(IDSScanResultItem* item) {
  winsim::Variant value;
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem != nullptr && enumItem->GetProperty(kItemPropCloudExtra, value.get()) == S_OK &&
      value.type() != VT_EMPTY) {
    return true;
  }
  winsim::Variant own;
  return item->GetProperty(kItemPropCloudExtra, own.get()) == S_OK && own.type() != VT_EMPTY;
}

// Hands `item` to its completion callback (cleared first, so it is called once) with the
// reference the caller holds; an item without callback is released.
void Complete(IDSScanResultItem* item) {
  IQueryCallBack* callback = ItemQueryCallback(item);
  if (callback == nullptr) {
    item->Release();
    return;
  }
  SetItemQueryCallback(item, nullptr);
  callback->OnQueryResult(item);
}

}  // namespace

// ---- CCloudQueryFile ---------------------------------------------------------------------------

CCloudQueryFile* CCloudQueryFile::Create() { return new (std::nothrow) CCloudQueryFile(); }

CCloudQueryFile::CCloudQueryFile() {
  InitializeCriticalSection(&pendingLock_);
  InitializeCriticalSection(&queryLock_);
}

CCloudQueryFile::~CCloudQueryFile() {
  DropPending();
  DeleteCriticalSection(&queryLock_);
  DeleteCriticalSection(&pendingLock_);
}

HRESULT CCloudQueryFile::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IEngineBase) return E_NOINTERFACE;
  *object = static_cast<IEngineBase*>(this);
  AddRef();
  return S_OK;
}

ULONG CCloudQueryFile::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CCloudQueryFile::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

CSpyQuery* CCloudQueryFile::Client() const {
  ICloudQueryOwner* cloudOwner = cloudOwner_.load();
  return cloudOwner != nullptr ? cloudOwner->GetCloudClient() : nullptr;
}

void CCloudQueryFile::DropPending() {
  std::vector<IDSScanResultItem*> dropped;
  EnterCriticalSection(&pendingLock_);
  dropped.swap(pending_);
  LeaveCriticalSection(&pendingLock_);
  for (IDSScanResultItem* item : dropped) item->Release();
}

HRESULT CCloudQueryFile::Init(IMainController* owner) {
  owner_.store(owner);
  cloudOwner_.store(CloudQueryOwnerOf(owner));
  state_.Set(kEngineInitFailed);
  ICloudQueryOwner* cloudOwner = cloudOwner_.load();
  SmartCacheHandle handle = 0;
  if (cloudOwner == nullptr || cloudOwner->OpenSmartCache(&handle) == 0 || handle == 0) return E_FAIL;
  CSpyQuery* client = cloudOwner->GetCloudClient();
  const SmartCacheHandle earlier = handle_.exchange(handle);
  if (client != nullptr) {
    if (earlier != 0) client->SmartCacheClose(earlier);
    client->SmartSetOption(handle, kSmartOptionQueryExtension, u".crx");
  }
  lastFlushTick_.store(0);
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CCloudQueryFile::Uninit() {
  if (state_.Get() == kEngineNotInitialised) return S_OK;
  DropPending();
  const SmartCacheHandle handle = handle_.exchange(0);
  CSpyQuery* client = Client();
  if (handle != 0 && client != nullptr) {
    client->SmartNetQueryCancel(handle);
    client->SmartCacheClose(handle);
  }
  state_.Set(kEngineNotInitialised);
  return S_OK;
}

HRESULT CCloudQueryFile::Reset(IMainController* owner) {
  owner_.store(owner);
  cloudOwner_.store(CloudQueryOwnerOf(owner));
  DropPending();
  lastFlushTick_.store(0);
  state_.Set(kEngineReady);
  CSpyQuery* client = Client();
  const SmartCacheHandle handle = handle_.load();
  if (client != nullptr && handle != 0) {
    static const DWORD kZero = 0;
    client->SmartSetOption(handle, kSmartOptionResetFileCache, &kZero);
  }
  return S_OK;
}

HRESULT CCloudQueryFile::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"generic.afdmode") == 0) {
    if (CSpyQuery* client = Client(); client != nullptr && value != nullptr) {
      const DWORD number = static_cast<DWORD>(_wtoi(value));
      client->SetComOption(kComOptionAfdMode, &number);
    }
    return S_OK;
  }
  if (_wcsicmp(name, u"generic.offlinemode") == 0) return S_OK;
  return E_NOTIMPL;
}

HRESULT CCloudQueryFile::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  const DWORD state = state_.Get();
  ICloudQueryOwner* cloudOwner = cloudOwner_.load();
  if (owner_.load() == nullptr || cloudOwner == nullptr || item == nullptr || state == kEngineInitFailed ||
      state == kEngineNotInitialised) {
    return 1;
  }
  // The simulated machine has no logged-on user to impersonate (property 12): the query runs as
  // the process. Redirection is really switched off for items read past it.
  DWORD redirection = 0;
  const bool noRedirection = ItemBoolProperty(item, kItemPropNoRedirection);
  if (noRedirection) FsRedirectionDisable(&redirection);

  IFileInfo* info = item->GetFileInfo();
  const bool keepTagged = info != nullptr && HasCloudExtra(item);
  std::u16string tagged;
  if (keepTagged) tagged = info->GetTaggedInfo2();
  DWORD found = 0;
  const DWORD status = cloudOwner->QueryItemCacheFirst(item, &found);
  if (keepTagged) info->SetTaggedInfo2(tagged.c_str());

  if (noRedirection) FsRedirectionRevert(&redirection);

  if (status != 0 && found == 0) {
    if (pending != nullptr) *pending = 1;
    EnterCriticalSection(&pendingLock_);
    pending_.push_back(item);
    LeaveCriticalSection(&pendingLock_);
    return static_cast<HRESULT>(Flush(false));
  }
  if (IQueryCallBack* callback = ItemQueryCallback(item)) {
    SetItemQueryCallback(item, nullptr);
    callback->OnQueryResult(item);
  }
  return S_OK;
}

DWORD CCloudQueryFile::Flush(bool force) {
  const DWORD now = GetTickCount();
  DWORD expected = 0;
  lastFlushTick_.compare_exchange_strong(expected, now);
  EnterCriticalSection(&pendingLock_);
  const bool due = !pending_.empty() &&
                   (pending_.size() >= kFileQueryBatchSize || now - lastFlushTick_.load() >= kFileQueryAgeLimitMs || force);
  if (!due) {
    LeaveCriticalSection(&pendingLock_);
    return 0;
  }
  if (handle_.load() == 0) {
    LeaveCriticalSection(&pendingLock_);
    return 1;
  }
  CQueryFileTask* task = CQueryFileTask::Create(this, pending_);
  if (task == nullptr) {
    LeaveCriticalSection(&pendingLock_);
    return 1;  // out of memory: the items stay pending for a later flush
  }
  pending_.clear();
  lastFlushTick_.store(now);
  LeaveCriticalSection(&pendingLock_);
  IMainController* owner = owner_.load();
  if (owner != nullptr) {
    owner->QueueItemSync(task);
  } else {
    task->Release();
  }
  return 0;
}

HRESULT CCloudQueryFile::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0) return 1;
  EnterCriticalSection(&queryLock_);
  IMainController* owner = owner_.load();
  ICloudQueryOwner* cloudOwner = cloudOwner_.load();
  const SmartCacheHandle handle = handle_.load();
  const DWORD state = state_.Get();
  bool answered = false;
  if (owner != nullptr && cloudOwner != nullptr && handle != 0 && state != kEngineInitFailed &&
      state != kEngineNotInitialised) {
    state_.Set(kEngineWorking);
    const DWORD start = GetTickCount();
    CSpyQuery* client = cloudOwner->GetCloudClient();
    answered = client != nullptr && client->NetQueryItems(handle, items, count, 0, 0, kFileQueryExtension) != 0;
    owner->NotifyEvent(kEventBatchTiming, count, static_cast<LONG_PTR>(GetTickCount() - start));
    for (DWORD i = 0; i < count; ++i) {
      if (items[i] == nullptr) continue;
      if (answered && items[i]->GetFileInfo() != nullptr) {
        if (const FileRecord* record = FileRecordOf(items[i]->GetFileInfo()))
          cloudOwner->CacheItemRecord(items[i]->GetItemType(), record);
      }
    }
    state_.Set(kEngineReady);
  }
  // Every item goes on to its callback, answered or not, so no waiter is left behind.
  for (DWORD i = 0; i < count; ++i)
    if (items[i] != nullptr) Complete(items[i]);
  LeaveCriticalSection(&queryLock_);
  return answered ? 0 : 1;
}

HRESULT CCloudQueryFile::Cancel(DWORD) {
  const SmartCacheHandle handle = handle_.load();
  if (handle != 0) {
    if (CSpyQuery* client = Client()) client->SmartNetQueryCancel(handle);
    state_.Set(kEngineCancelled);
  }
  return S_OK;
}

DWORD CCloudQueryFile::GetPendingCount() {
  EnterCriticalSection(&pendingLock_);
  const DWORD count = static_cast<DWORD>(pending_.size());
  LeaveCriticalSection(&pendingLock_);
  return count;
}

HRESULT CCloudQueryFile::Notify(DWORD code) {
  switch (code) {
    case kNotifyDropPending: DropPending(); break;
    case kNotifyFlush:
    case kNotifyDrain: Flush(true); break;
    default: Flush(false); break;
  }
  return S_OK;
}

HRESULT CCloudQueryFile::GetClassId(CLSID* classId) {
  if (classId == nullptr) return E_INVALIDARG;
  *classId = kEngineTable[0].classId;
  return S_OK;
}

// ---- CQueryFileTask ----------------------------------------------------------------------------

CQueryFileTask* CQueryFileTask::Create(CCloudQueryFile* engine, std::vector<IDSScanResultItem*> items) {
  return new (std::nothrow) CQueryFileTask(engine, std::move(items));
}

CQueryFileTask::CQueryFileTask(CCloudQueryFile* engine, std::vector<IDSScanResultItem*> items)
    : engine_(engine), items_(std::move(items)) {
  if (engine_ != nullptr) engine_->AddRef();
}

CQueryFileTask::~CQueryFileTask() {
  for (IDSScanResultItem* item : items_)
    if (item != nullptr) item->Release();
  if (engine_ != nullptr) engine_->Release();
}

HRESULT CQueryFileTask::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IZorEngTask) return E_NOINTERFACE;
  *object = static_cast<IZorEngTask*>(this);
  AddRef();
  return S_OK;
}

ULONG CQueryFileTask::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CQueryFileTask::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CQueryFileTask::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (id != 1) return E_NOTIMPL;
  VariantInit(value);
  value->vt = VT_UINT;
  value->uintVal = static_cast<UINT>(items_.size());
  return S_OK;
}

HRESULT CQueryFileTask::Run() {
  if (engine_ == nullptr) return E_FAIL;
  std::vector<IDSScanResultItem*> items;
  items.swap(items_);  // their references go to the engine
  return engine_->ProcessBatch(0, items.data(), static_cast<DWORD>(items.size()));
}

HRESULT CQueryFileTask::Cancel() { return engine_ != nullptr ? engine_->Cancel(0) : E_FAIL; }

}  // namespace pellan3
