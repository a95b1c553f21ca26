#include "engines/HashQueryEngine.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/BlackWhiteRuleTypes.h"
#include "engines/CloudQueryOwner.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/EngineResultBuilder.h"
#include "engines/ItemFanOut.h"
#include "engines/QueryExtensionOwner.h"
#include "core/ItemQueries.h"
#include "report/SpyQuery.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/strings.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// The result record every item engine 2 looked at carries: "examined", with the answer text the
// cloud (or a cache) left in the item's file information as its threat name.
// The answer text is the cloud's (outside input): only its first kAnswerTextUnits units become
// the threat name.
void SubmitExaminedRecord(IDSScanResultItem* item) {
  EngineResultBuilder builder(kEngineIdCloudQuery);
  builder.Record().flags = 0x1;
  IFileInfo* info = item->GetFileInfo();
  const LPCWSTR answer = info != nullptr ? info->GetAnswerText() : nullptr;
  builder.SetThreatName(CappedAnswerText(answer != nullptr ? answer : u"").c_str());
  builder.SubmitTo(item);
}

bool Answers(IUnknown* object, REFIID iid) {
  if (object == nullptr) return false;
  void* face = nullptr;
  if (FAILED(object->QueryInterface(iid, &face)) || face == nullptr) return false;
  static_cast<IUnknown*>(face)->Release();
  return true;
}

// Whether the look-ups of `shared` (indexes into `items`) read kHashQueryHelpAtOnceBytes or more,
// judged by the first of them: its file's size (its record's when a look-up stored one, else
// the size on disk: the walk leaves it out of the record) times their number. One question per
// batch: asking for every file would cost a batch of small files more than its helpers save.
bool LookUpsReadMuch(IDSScanResultItem** items, const std::vector<DWORD>& shared) {
  if (shared.empty() || items[shared.front()] == nullptr) return false;
  IFileInfo* info = items[shared.front()]->GetFileInfo();
  if (info == nullptr) return false;
  ULONGLONG size = info->GetFileSize();
  const FileRecord* record = FileRecordOf(info);
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (size == 0 && record != nullptr && record->path != nullptr &&
      GetFileAttributesExW(record->path, GetFileExInfoStandard, &facts) &&
      (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    size = ULONGLONG{facts.nFileSizeHigh} << 32 | facts.nFileSizeLow;
  // Below the limit, the product stays far below 2^64.
  return size >= kHashQueryHelpAtOnceBytes || size * shared.size() >= kHashQueryHelpAtOnceBytes;
}

}  // namespace

CCloudQueryEngine* CCloudQueryEngine::Create() { return new (std::nothrow) CCloudQueryEngine(); }

HRESULT CreateHashQueryEngine(void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CCloudQueryEngine* engine = CCloudQueryEngine::Create();
  if (engine == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IEngineBase*>(engine);
  return S_OK;
}

CCloudQueryEngine::CCloudQueryEngine() : CCloudBatchEngine(kHashQueryLimits) { InitializeCriticalSection(&poolLock_); }

CCloudQueryEngine::~CCloudQueryEngine() { DeleteCriticalSection(&poolLock_); }

HRESULT CCloudQueryEngine::Init(IMainController* owner) {
  KeepOwner(owner);
  extensions_.store(QueryExtensionOwnerOf(owner));
  state_.Set(kEngineInitFailed);
  if (owner == nullptr) return E_FAIL;
  // An owner without the cloud face is an owner without a cloud client: the engine is ready all
  // the same and refuses each item (AddItem answers 1), so the dispatch goes on without it.
  ClearBatchAge();
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CCloudQueryEngine::Uninit() {
  if (state_.Get() == kEngineNotInitialised) return S_OK;
  DropPending();
  CSpyQuery* client = Client();
  EnterCriticalSection(&poolLock_);
  if (client != nullptr) {
    for (const PoolEntry& entry : pool_) {
      if (entry.busy) client->SmartNetQueryCancel(entry.handle);
      client->SmartCacheClose(entry.handle);
    }
  }
  for (PoolEntry& entry : pool_) {
    if (entry.fanOut == nullptr) continue;
    entry.fanOut->Stop();
    entry.fanOut->Release();
  }
  pool_.clear();
  LeaveCriticalSection(&poolLock_);
  state_.Set(kEngineNotInitialised);
  return S_OK;
}

HRESULT CCloudQueryEngine::Reset(IMainController* owner) {
  KeepOwner(owner);
  extensions_.store(QueryExtensionOwnerOf(owner));
  DropPending();
  ClearBatchAge();
  state_.Set(kEngineReady);
  if (CSpyQuery* client = Client()) {
    static const DWORD kZero = 0;
    EnterCriticalSection(&poolLock_);
    for (const PoolEntry& entry : pool_)
      if (!entry.busy) client->SmartSetOption(entry.handle, kSmartOptionResetFileCache, &kZero);
    LeaveCriticalSection(&poolLock_);
  }
  return S_OK;
}

HRESULT CCloudQueryEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  if (item == nullptr || !Accepting()) return 1;
  // The caches are asked by the batch on a pool worker: asking them reads and digests the file,
  // which would otherwise hold up the thread that walks the folders.
  if (pending != nullptr) *pending = 1;
  AddPending(item);
  return static_cast<HRESULT>(Flush(false));
}

std::vector<bool> CCloudQueryEngine::InOrderItems(IDSScanResultItem** items, DWORD count) {
  std::vector<bool> inOrder(count, false);
  // The items' own texts, unordered: the paths of one batch share their folders' long prefix.
  std::unordered_set<std::u16string_view, winsim::HashNoCase, winsim::EqualNoCase> paths;
  paths.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr) continue;
    ComPtr<IAutorunItem> entry;
    if (QueryItemInterfaceAndGet(item, entry)) inOrder[i] = true;
    const FileRecord* record = FileRecordOf(item->GetFileInfo());
    const LPCWSTR path = record != nullptr && record->path != nullptr ? record->path : u"";
    if (!paths.insert(path).second) inOrder[i] = true;
  }
  return inOrder;
}

void CCloudQueryEngine::SetFanOut(DWORD batchId, CItemFanOut* fanOut) {
  CItemFanOut* previous = nullptr;
  if (fanOut != nullptr) fanOut->AddRef();
  EnterCriticalSection(&poolLock_);
  for (PoolEntry& entry : pool_) {
    if (entry.id != batchId) continue;
    std::swap(previous, entry.fanOut);
    entry.fanOut = fanOut;
    entry.fanOutSince = ++fanOutCount_;
    fanOut = nullptr;
  }
  LeaveCriticalSection(&poolLock_);
  if (previous != nullptr) previous->Release();
  if (fanOut != nullptr) fanOut->Release();  // no such entry
}

std::vector<CItemFanOut*> CCloudQueryEngine::RunningFanOuts() {
  std::vector<const PoolEntry*> running;
  std::vector<CItemFanOut*> fanOuts;
  EnterCriticalSection(&poolLock_);
  try {
    for (const PoolEntry& entry : pool_)
      if (entry.fanOut != nullptr) running.push_back(&entry);
    std::sort(running.begin(), running.end(),
              [](const PoolEntry* a, const PoolEntry* b) { return a->fanOutSince < b->fanOutSince; });
    for (const PoolEntry* entry : running) {
      fanOuts.push_back(entry->fanOut);
      entry->fanOut->AddRef();
    }
  } catch (const std::bad_alloc&) {
    // Fewer of them: the helpers serve at least their own batch.
  }
  LeaveCriticalSection(&poolLock_);
  return fanOuts;
}

DWORD CCloudQueryEngine::AnswerFromCaches(DWORD batchId, IDSScanResultItem** items, DWORD count, bool* cancelled) {
  *cancelled = false;
  ICloudQueryOwner* cloudOwner = CloudOwner();
  IMainController* owner = Owner();
  // Per item: looked up and answered. One byte each, written by whichever thread looked it up.
  std::vector<char> answered(count, 0);
  auto lookUp = [&](DWORD i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr || cloudOwner == nullptr) return;
    DWORD found = 0;
    // An item to be looked at as the logged-on user is, for the look-up only.
    CAutoImpersonateToken asUser(LoggedOnUserTokenFor(item));
    const DWORD status = cloudOwner->QueryItemCacheFirst(item, &found);
    answered[i] = status == 0 || found != 0 ? 1 : 0;
  };
  // The look-ups read and digest the files: those that may run in any order are shared with
  // helpers on idle workers; the others follow, in item order, on this worker.
  const std::vector<bool> inOrder = InOrderItems(items, count);
  std::vector<DWORD> shared, later;
  for (DWORD i = 0; i < count; ++i) (inOrder[i] ? later : shared).push_back(i);
  CItemFanOut* fanOut = CItemFanOut::Create(static_cast<DWORD>(shared.size()), [&](DWORD n) { lookUp(shared[n]); });
  std::vector<bool> skipped(count, false);
  if (fanOut == nullptr) {
    for (DWORD i : shared) lookUp(i);
  } else {
    SetFanOut(batchId, fanOut);
    const DWORD helpers = std::min<DWORD>(static_cast<DWORD>(shared.size()) - (shared.empty() ? 0 : 1),
                                          kHashQueryLookUpHelpers);
    // Helpers serve every running batch, the oldest first (see CItemFanOut).
    const auto runningBatches = [this] { return RunningFanOuts(); };
    const bool helpAtOnce = LookUpsReadMuch(items, shared);
    for (DWORD n : fanOut->Run(owner, helpers, runningBatches, helpAtOnce)) skipped[shared[n]] = true;
    for (DWORD i : later) {
      if (fanOut->Stopped()) {
        skipped[i] = true;
        continue;
      }
      lookUp(i);
    }
    SetFanOut(batchId, nullptr);
    fanOut->Release();
  }

  DWORD unanswered = 0;
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (skipped[i]) *cancelled = true;
    if (item == nullptr || answered[i] == 0) {
      items[unanswered++] = item;  // a gap is kept: a batch with a gap cannot be asked
      continue;
    }
    SubmitExaminedRecord(item);
    if (owner != nullptr) {
      owner->OnEngineItemDone(kEngineIdCloudQuery, item);
    } else {
      item->Release();
    }
  }
  return unanswered;
}

CCloudBatchEngine::BatchGate CCloudQueryEngine::AcquireBatch(DWORD* batchId) {
  EnterCriticalSection(&poolLock_);
  auto idle = std::find_if(pool_.begin(), pool_.end(), [](const PoolEntry& entry) { return !entry.busy; });
  if (idle != pool_.end()) {
    idle->busy = true;
    *batchId = idle->id;
    LeaveCriticalSection(&poolLock_);
    return BatchGate::kGo;
  }
  BatchGate gate = BatchGate::kWait;
  SmartCacheHandle handle = 0;
  ICloudQueryOwner* cloudOwner = CloudOwner();
  if (pool_.size() < kHashQueryMaxHandles && cloudOwner != nullptr && cloudOwner->OpenSmartCache(&handle) != 0 &&
      handle != 0) {
    if (CSpyQuery* client = Client()) client->SmartSetOption(handle, kSmartOptionQueryExtension, u".crx");
    if (++nextPoolId_ == 0) ++nextPoolId_;  // batch id 0 means "no batch"
    const PoolEntry entry{nextPoolId_, handle, true, nullptr, 0};
    pool_.insert(std::upper_bound(pool_.begin(), pool_.end(), entry,
                                  [](const PoolEntry& a, const PoolEntry& b) { return a.handle < b.handle; }),
                 entry);
    *batchId = entry.id;
    gate = BatchGate::kGo;
  }
  LeaveCriticalSection(&poolLock_);
  return gate;
}

void CCloudQueryEngine::FreeHandle(DWORD batchId) {
  EnterCriticalSection(&poolLock_);
  for (PoolEntry& entry : pool_)
    if (entry.id == batchId) entry.busy = false;
  LeaveCriticalSection(&poolLock_);
}

void CCloudQueryEngine::OnBatchDropped(DWORD batchId) { FreeHandle(batchId); }

DWORD CCloudQueryEngine::PoolSize() {
  EnterCriticalSection(&poolLock_);
  const DWORD size = static_cast<DWORD>(pool_.size());
  LeaveCriticalSection(&poolLock_);
  return size;
}

DWORD CCloudQueryEngine::BusyHandles() {
  EnterCriticalSection(&poolLock_);
  const DWORD busy = static_cast<DWORD>(std::count_if(pool_.begin(), pool_.end(), [](const PoolEntry& e) { return e.busy; }));
  LeaveCriticalSection(&poolLock_);
  return busy;
}

SmartCacheHandle CCloudQueryEngine::HandleOf(DWORD batchId) {
  SmartCacheHandle handle = 0;
  EnterCriticalSection(&poolLock_);
  for (const PoolEntry& entry : pool_)
    if (entry.id == batchId) handle = entry.handle;
  LeaveCriticalSection(&poolLock_);
  return handle;
}

bool CCloudQueryEngine::ExtensionSwitch(IDSScanResultItem** items, DWORD count, IQueryExtensionOwner* extensions) {
  bool on = false;
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr) continue;
    // Every item gets its fields, so the loop does not stop at the first that has some.
    if (extensions != nullptr && Answers(item, IID_IDSScanResultItem) && extensions->BuildQueryExtFields(item) == 0)
      on = true;
    if (!on && Answers(item->GetEnumItem(), IID_IItemInfoRecordSource)) on = true;
  }
  return on;
}

void CCloudQueryEngine::ReportItems(IDSScanResultItem** items, DWORD count, bool answered) {
  IMainController* owner = Owner();
  ICloudQueryOwner* cloudOwner = CloudOwner();
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr) continue;
    if (answered && cloudOwner != nullptr) {
      if (const FileRecord* record = FileRecordOf(item->GetFileInfo()))
        cloudOwner->CacheItemRecord(item->GetItemType(), record);
    }
    SubmitExaminedRecord(item);
    if (owner != nullptr) {
      owner->OnEngineItemDone(kEngineIdCloudQuery, item);
    } else {
      item->Release();
    }
  }
}

HRESULT CCloudQueryEngine::ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0) {
    FreeHandle(batchId);
    return 1;
  }
  const SmartCacheHandle handle = HandleOf(batchId);
  if (!Accepting() || handle == 0) {
    // Nothing can be asked, but every item still moves on.
    FreeHandle(batchId);
    FinishUnexamined(items, count);
    return 1;
  }
  state_.Set(kEngineWorking);
  bool cancelled = false;
  count = AnswerFromCaches(batchId, items, count, &cancelled);
  if (cancelled) {
    // Cancelled while the caches were asked: no net query goes out; the rest move on unanswered.
    FreeHandle(batchId);
    ReportItems(items, count, false);
    state_.Set(kEngineReady);
    return 1;
  }
  if (count == 0) {
    FreeHandle(batchId);
    state_.Set(kEngineReady);
    return 0;
  }
  const DWORD start = GetTickCount();
  IMainController* owner = Owner();
  IQueryExtensionOwner* extensions = extensions_.load();

  std::u16string extension =
      ExtensionSwitch(items, count, extensions) ? kHashQueryExtensionWithSource : kHashQueryExtensionPlain;
  std::u16string fingerprint;
  if (const DWORD devt = CBlackWhiteRuleTypes::Instance().GetDevtAndFingerprint(&fingerprint); devt != 0)
    extension += winsim::FormatW(kHashQueryDeviceField, fingerprint.c_str(), devt);

  bool ran = false;
  CSpyQuery* client = Client();
  std::vector<FileRecord*> slots(count, nullptr);
  if (client != nullptr && client->PrepareQueryItem(items, count, slots.data()) != 0) {
    // Drained only once the query goes out, so lines are not lost to a batch that cannot be sent.
    std::u16string ruleLog;
    if (extensions != nullptr) extensions->DrainRuleLog(&ruleLog);
    const LPCWSTR ruleLogText = ruleLog.empty() ? nullptr : ruleLog.c_str();
    HashQueryDescription description{sizeof(HashQueryDescription), items, slots.data(), count, ruleLogText,
                                     extension.c_str()};
    owner->NotifyEvent(kEventQueryNotice, 0, reinterpret_cast<LONG_PTR>(&description));
    ran = client->NetQueryItemsBody(handle, slots.data(), count, ruleLogText, 0, extension.c_str(), items) != 0;
  }
  owner->NotifyEvent(kEventBatchTiming, count, static_cast<LONG_PTR>(GetTickCount() - start));
  // The handle is free before the items move on: one that comes straight back finds it.
  FreeHandle(batchId);
  ReportItems(items, count, ran);
  state_.Set(kEngineReady);
  return ran ? 0 : 1;
}

HRESULT CCloudQueryEngine::Cancel(DWORD batchId) {
  if (batchId == 0) return S_OK;
  SmartCacheHandle handle = 0;
  EnterCriticalSection(&poolLock_);
  for (const PoolEntry& entry : pool_) {
    if (entry.id != batchId) continue;
    handle = entry.handle;
    // The batch's look-ups not yet started are not made.
    if (entry.fanOut != nullptr) entry.fanOut->Stop();
  }
  LeaveCriticalSection(&poolLock_);
  if (handle != 0) {
    if (CSpyQuery* client = Client()) client->SmartNetQueryCancel(handle);
  }
  state_.Set(kEngineCancelled);
  return S_OK;
}

}  // namespace pellan3
