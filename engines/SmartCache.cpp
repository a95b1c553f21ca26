/*
 * Wraps three uses of a cloud library: a short-lived cache handle, a latch that makes a batch of
 * asynchronous queries waitable, and a record store bound by export name. The latch holds most of
 * the logic. Its Core is reference counted, and Submit records each task with a batch number that
 * OnQueryResult uses to match answers, so late ones are released without counting. The count,
 * batch number and task map change under one lock, while the cancel flag is atomic and is paired
 * with the event to wake a waiter.
 */
#include "engines/SmartCache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "core/TrustedLoad.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace pellan3 {

namespace {

void CopyField(WCHAR* field, std::size_t capacity, LPCWSTR text) {
  // One character is kept back for the terminator: with a capacity of 4, "abcdef" is stored as
  // "abc" plus the zero. A null text gives length 0, so the copy is skipped and the field becomes
  // empty.
  const std::size_t n = text == nullptr ? 0 : std::min(winsim::WideLength(text), capacity - 1);
  if (n != 0) std::copy_n(text, n, field);
  field[n] = 0;
}

}  // namespace

void FillSmartCacheBlock(SmartCacheCreateBlock* block, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath,
                         DWORD mode) {
  std::memset(block, 0, sizeof *block);
  block->size = kSmartCacheCreateBlockSize;
  CopyField(block->product, std::size(block->product), product);
  CopyField(block->component, std::size(block->component), component);
  CopyField(block->cachePath, std::size(block->cachePath), cachePath);
  block->mode = mode;
}

// ---- CSimpleSmartCache -------------------------------------------------------------------------

CSimpleSmartCache::~CSimpleSmartCache() {
  if (handle_ != 0) {
    // The query is cancelled while its handle is still open. The member spy_ is destroyed only
    // after this body, so both calls still have their binding.
    spy_.SmartNetQueryCancel(handle_);
    spy_.SmartCacheClose(handle_);
    handle_ = 0;
  }
}

DWORD CSimpleSmartCache::Open(LPCWSTR libraryPath, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath) {
  if (spy_.Load(libraryPath) == 0) return 0;
  auto block = std::make_unique<SmartCacheCreateBlock>();
  FillSmartCacheBlock(block.get(), product, component, cachePath, kSmartCacheModeOneShot);
  DWORD inOut = 0;
  const SmartCacheHandle handle = spy_.SmartCacheCreate(block.get(), &inOut);
  if (handle == 0) return 0;
  // The old handle is closed only once the new one exists, so a failed creation leaves handle_ as
  // it was.
  if (handle_ != 0) spy_.SmartCacheClose(handle_);  // a second Open replaces the first cache
  handle_ = handle;
  return 1;
}

DWORD CSimpleSmartCache::ClearFileCache() { return handle_ != 0 ? spy_.SmartCacheClearFileCache(handle_) : 0; }

DWORD ClearSmartCacheFileCache(LPCWSTR libraryPath, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath) {
  // The local object closes the cache in its destructor, on the failing path as well as after the
  // clear.
  CSimpleSmartCache cache;
  if (cache.Open(libraryPath, product, component, cachePath) == 0) return 0;
  return cache.ClearFileCache();
}

// ---- CSynQuery ---------------------------------------------------------------------------------

// The latch's state, shared by the latch and every query still out: each outstanding task holds
// one reference, so the core (and its event) goes only after the latch and the last answer.
class CSynQuery::Core final : public IQueryCallBack {
 public:
  // Manual reset keeps the event signalled for any number of waits until the next Submit resets
  // it. Creation can fail, so the methods test for a null event.
  Core() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { InitializeCriticalSection(&lock_); }

  void AddRef() { ++refs_; }
  void Release() {
    if (--refs_ == 0) delete this;
  }

  HRESULT OnQueryResult(IDSScanResultItem* task) override {
    if (task == nullptr) return E_INVALIDARG;
    EnterCriticalSection(&lock_);
    auto it = outstanding_.find(task);
    // An item out in more than one batch answers the current batch first.
    for (auto range = outstanding_.equal_range(task); range.first != range.second; ++range.first) {
      if (range.first->second == generation_) it = range.first;
    }
    if (it == outstanding_.end()) {
      LeaveCriticalSection(&lock_);
      return E_INVALIDARG;  // not a task of this latch: nothing of ours to release
    }
    const bool current = it->second == generation_;
    outstanding_.erase(it);
    // The test for a positive count matters after Reset, which zeroes it while entries of the same
    // batch may remain; without it the unsigned count would wrap. Signalling inside the lock keeps
    // a finished batch from setting the event after the next Submit has reset it.
    if (current && pending_ > 0 && --pending_ == 0 && event_ != nullptr) SetEvent(event_);
    // The lock must be left before the releases below, since the last one deletes the core
    // together with this critical section.
    LeaveCriticalSection(&lock_);
    task->Release();
    Release();  // the task's hold on the core; may be the last
    return S_OK;
  }
  HRESULT OnQueryEvent(DWORD, DWORD, LONG_PTR) override { return S_OK; }

  DWORD Submit(const std::vector<IDSScanResultItem*>& tasks, IMainController* controller) {
    if (cancel_.load() || event_ == nullptr || tasks.empty() || controller == nullptr) return 0;
    EnterCriticalSection(&lock_);
    ResetEvent(event_);
    const ULONGLONG generation = ++generation_;
    // The full count is set before the first query goes out. With three tasks, an immediate first
    // answer lowers it to 2, so the event cannot fire while tasks are still being handed over.
    pending_ = static_cast<DWORD>(tasks.size());
    LeaveCriticalSection(&lock_);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      IDSScanResultItem* task = tasks[i];
      if (task == nullptr) return 0;
      // Both references and the map entry must exist before QueryFileNow, because the answer may
      // arrive on another thread before that call returns.
      task->AddRef();
      AddRef();
      EnterCriticalSection(&lock_);
      outstanding_.emplace(task, generation);
      LeaveCriticalSection(&lock_);
      DWORD pending = 0;
      const DWORD last = i + 1 == tasks.size() ? 1 : 0;
      if (controller->QueryFileNow(task, static_cast<IQueryCallBack*>(this), last, &pending) != S_OK) {
        // Refused: take the task back unless its answer already came (then it is released).
        bool mine = false;
        EnterCriticalSection(&lock_);
        for (auto range = outstanding_.equal_range(task); range.first != range.second; ++range.first) {
          if (range.first->second == generation) {
            outstanding_.erase(range.first);
            mine = true;
            break;
          }
        }
        LeaveCriticalSection(&lock_);
        // Whoever erases the map entry, this path or OnQueryResult, owns the two releases. That
        // keeps a task that was both answered and refused from being released twice.
        if (mine) {
          task->Release();
          Release();
        }
        return 0;
      }
    }
    return 1;
  }

  DWORD Wait(DWORD timeoutMs) {
    if (event_ == nullptr) return 0;
    if (cancel_.load()) {
      // Sets the event again, because a Submit that passed its cancel test just before Cancel ran
      // may have reset it since.
      SetEvent(event_);
      return 0;
    }
    if (WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0) return 0;
    // The event is signalled by completion and by Cancel alike, so the flag decides which of them
    // ended the wait.
    return cancel_.load() ? 0 : 1;
  }

  void Cancel() {
    // The flag is stored before the event is set, so a waiter woken by it already sees the
    // cancellation.
    cancel_.store(true);
    if (event_ != nullptr) SetEvent(event_);
  }

  void Reset() {
    cancel_.store(false);
    EnterCriticalSection(&lock_);
    // Entries of queries still out stay in the map, so their answers can still release the item
    // and the core. The event is left as it is until the next Submit.
    pending_ = 0;
    LeaveCriticalSection(&lock_);
  }

  DWORD Pending() {
    EnterCriticalSection(&lock_);
    const DWORD pending = pending_;
    LeaveCriticalSection(&lock_);
    return pending;
  }
  bool Cancelled() const { return cancel_.load(); }

 private:
  // Private, so the core can be destroyed only through its own Release.
  ~Core() {
    if (event_ != nullptr) CloseHandle(event_);
    DeleteCriticalSection(&lock_);
  }

  std::atomic<LONG> refs_{1};
  HANDLE event_;
  CRITICAL_SECTION lock_;
  DWORD pending_ = 0;
  ULONGLONG generation_ = 0;
  std::multimap<IDSScanResultItem*, ULONGLONG> outstanding_;  // task -> its batch
  std::atomic<bool> cancel_{false};
};

CSynQuery::CSynQuery() : core_(new Core) {}
CSynQuery::~CSynQuery() { core_->Release(); }

DWORD CSynQuery::Submit(const std::vector<IDSScanResultItem*>& tasks, IMainController* controller) {
  return core_->Submit(tasks, controller);
}
DWORD CSynQuery::Wait(DWORD timeoutMs) { return core_->Wait(timeoutMs); }
void CSynQuery::Cancel() { core_->Cancel(); }
void CSynQuery::Reset() { core_->Reset(); }
IQueryCallBack* CSynQuery::Callback() const { return core_; }
DWORD CSynQuery::PendingCount() const { return core_->Pending(); }
bool CSynQuery::IsCancelled() const { return core_->Cancelled(); }

// ---- CXDInstance -------------------------------------------------------------------------------

CXDInstance::~CXDInstance() { Unload(); }

void CXDInstance::ClearEntries() {
  xdOpen_ = nullptr;
  xdClose_ = nullptr;
  xdAddRecordsEx_ = nullptr;
  xdAddRecords_ = nullptr;
  xdDeleteRecords_ = nullptr;
  xdGetFirst_ = nullptr;
  xdGetNext_ = nullptr;
  xdGetCounts_ = nullptr;
  xdGetLastFlag_ = nullptr;
}

DWORD CXDInstance::Load(LPCWSTR libraryPath) {
  if (loaded_) return 1;
  if (libraryPath == nullptr) return 0;
  module_ = LoadModuleTrusted(libraryPath);
  if (module_ == nullptr) return 0;
  const std::pair<const char*, void*> entries[] = {
      {kXDOpenExport, &xdOpen_},
      {kXDCloseExport, &xdClose_},
      {kXDAddRecordsExExport, &xdAddRecordsEx_},
      {kXDDeleteRecordsExport, &xdDeleteRecords_},
      {kXDGetFirstExport, &xdGetFirst_},
      {kXDGetNextExport, &xdGetNext_},
      {kXDGetCountsExport, &xdGetCounts_},
      {kXDGetLastFlagExport, &xdGetLastFlag_},
      {kXDAddRecordsExport, &xdAddRecords_},
  };
  bool all = true;
  for (const auto& [name, slot] : entries) {
    // The loop runs on after a missing export, so null may be written into a slot; the check below
    // then undoes the whole binding.
    FARPROC entry = GetProcAddress(module_, name);
    all = all && entry != nullptr;
    std::memcpy(slot, &entry, sizeof entry);
  }
  if (!all) {
    ClearEntries();
    FreeLibrary(module_);
    module_ = nullptr;
    return 0;
  }
  loaded_ = true;
  return 1;
}

DWORD CXDInstance::Open(LPCWSTR product, LPCWSTR component, LPCWSTR path) {
  // An open store is kept whatever the arguments say; a different path takes effect only after
  // Close.
  if (opened_) return 1;
  if (xdOpen_ == nullptr) return 0;
  store_ = xdOpen_(product, component, path);
  if (store_ == 0) return 0;
  opened_ = true;
  return 1;
}

LONG CXDInstance::AddRecord(RecordStoreRecord* records, RecordStoreRecord* answer) {
  if (xdAddRecords_ == nullptr || store_ == 0) return -1;
  return static_cast<LONG>(xdAddRecords_(store_, records, 1, answer));
}

LONG CXDInstance::DeleteRecord(RecordStoreRecord* records) {
  if (xdDeleteRecords_ == nullptr || store_ == 0) return -1;
  return static_cast<LONG>(xdDeleteRecords_(store_, records, 1));
}

DWORD CXDInstance::Close() {
  if (xdClose_ != nullptr && store_ != 0) {
    xdClose_(store_);
    store_ = 0;
  }
  // The library stays bound, so Open can be called again without another Load.
  opened_ = false;
  return 0;
}

DWORD CXDInstance::Unload() {
  if (!loaded_) return 1;
  // Close comes before FreeLibrary because it calls into the library. Clearing the entries
  // afterwards makes later calls stop at their null tests.
  Close();
  FreeLibrary(module_);
  module_ = nullptr;
  ClearEntries();
  store_ = 0;
  loaded_ = false;
  opened_ = false;
  return 1;
}

}  // namespace pellan3
