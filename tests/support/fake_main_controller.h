// A main controller for engine tests: the owner an engine is initialised with, answering
// IMainController and the cloud-query face (ICloudQueryOwner). It keeps the tasks handed to it
// (RunTasks runs them; helper tasks apart, TakeHelper), records events, the memory-cache offers and the direct queries, and opens
// smart-cache handles through a given cloud binding or answers a fixed handle. Its caches are
// scripted (`cacheAnswer`) or, with `useSmartCache`, the binding's QueryItemCache on `mainCache`.
// Lives on the test's stack; the lists are guarded by one lock, so tasks may run on any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engines/CloudQueryOwner.h"
#include "engines/QueryCallback.h"
#include "engines/SmartCache.h"
#include "report/SpyQuery.h"
#include "pellan3/EngineBase.h"
#include "pellan3/EnumItem.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/security.h"

namespace pellan3::testing {

class FakeMainController : public IMainController, public ICloudQueryOwner {
 public:
  // ---- IUnknown: IMainController, ICloudQueryOwner (unless `withoutCloudFace`) ----
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMainController) {
      *object = static_cast<IMainController*>(this);
    } else if (iid == IID_ICloudQueryOwner && !withoutCloudFace) {
      *object = static_cast<ICloudQueryOwner*>(this);
    } else {
      return E_NOINTERFACE;
    }
    ++references;
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // A copy of `properties[id]`: S_OK; E_NOTIMPL for an id not set.
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    auto it = properties.find(id);
    if (it == properties.end()) return E_NOTIMPL;
    VariantInit(value);
    return VariantCopy(value, it->second.get());
  }

  // ---- IMainController ----
  HRESULT QueueItem(IZorEngTask* task) override { return Keep(task, false); }
  HRESULT QueueItemSync(IZorEngTask* task) override { return Keep(task, true); }
  HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) override {
    std::lock_guard<std::mutex> guard(lock);
    doneItems.emplace_back(engineId, item);
    return S_OK;
  }
  HRESULT Reserved8(ULONG_PTR) override { return S_OK; }
  // As the controller: the callback into property 1, the item to `fileQueryEngine`, Notify(2)
  // with `flush`; 0 when the engine took it. `refuseQueryAt` (counted from 0) refuses one call.
  HRESULT QueryFileNow(IDSScanResultItem* item, void* callerData, DWORD flush, DWORD* pending) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      directQueries.emplace_back(item, callerData, flush);
      if (directQueries.size() - 1 == refuseQueryAt) return 1;
    }
    if (fileQueryEngine == nullptr || item == nullptr) return 1;
    if (callerData != nullptr) SetItemQueryCallback(item, static_cast<IQueryCallBack*>(callerData));
    const HRESULT taken = fileQueryEngine->AddItem(item, pending);
    if (flush != 0) fileQueryEngine->Notify(kNotifyDrain);
    return taken == S_OK ? 0 : 1;
  }
  HRESULT GetEngine(DWORD, IEngineBase**) override { return E_FAIL; }
  // Through `makeResultItem` when set; E_NOTIMPL otherwise (the enumeration item is released).
  HRESULT CreateScanResultItem(IZorEnumItem* enumItem, DWORD flags, IDSScanResultItem** item) override {
    if (makeResultItem) return makeResultItem(enumItem, flags, item);
    if (enumItem != nullptr) enumItem->Release();
    return E_NOTIMPL;
  }
  HRESULT NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) override {
    std::lock_guard<std::mutex> guard(lock);
    events.emplace_back(code, wparam, lparam);
    return S_OK;
  }
  IRuleFunc* GetRuleFunc() override { return nullptr; }
  HRESULT SetNamedFlag(LPCWSTR name, DWORD flags) override {
    std::lock_guard<std::mutex> guard(lock);
    if (name != nullptr) namedFlags.emplace_back(name, flags);
    return S_OK;
  }
  HRESULT GetNamedFlag(LPCWSTR, DWORD* flags) override {
    if (flags != nullptr) *flags = 0;
    return S_OK;
  }
  HRESULT GetValue(DWORD, DWORD* value) override {
    if (value != nullptr) *value = 0;
    return E_NOTIMPL;
  }
  HRESULT GetEnumCallback(IZorEnumCallback**) override { return E_NOTIMPL; }
  HRESULT OnItemFinished(DWORD, IDSScanResultItem*, DWORD, DWORD) override { return S_OK; }
  HRESULT GetSmartCacheHandle(HANDLE* handle) override {
    SmartCacheHandle opened = 0;
    const DWORD ok = OpenSmartCache(&opened);
    if (handle != nullptr) *handle = reinterpret_cast<HANDLE>(opened);
    return ok != 0 ? S_OK : E_FAIL;
  }
  HRESULT RemoveCachedItem(LPCWSTR) override { return S_OK; }
  HRESULT AddToRecordStore(IDSScanResultItem*) override { return E_NOTIMPL; }
  HRESULT SetPair(ULONG_PTR, ULONG_PTR) override { return S_OK; }
  ULONG_PTR GetPairValue() override { return pairValue; }

  // ---- ICloudQueryOwner ----
  CSpyQuery* GetCloudClient() override { return client; }
  // With a client: a smart cache of the client (product "zorsafe", `cachePath`); else
  // `fixedHandle`. `openFails` answers 0.
  DWORD OpenSmartCache(SmartCacheHandle* handle) override {
    *handle = 0;
    if (openFails) return 0;
    if (client != nullptr) {
      SmartCacheCreateBlock block;
      FillSmartCacheBlock(&block, u"zorsafe", u"mole_sweep", u"C:\\cache\\fastcache2.hg", 0);
      DWORD inOut = 0;
      *handle = client->SmartCacheCreate(&block, &inOut);
    } else {
      *handle = fixedHandle;
    }
    if (*handle != 0) ++opened;
    return *handle != 0 ? 1 : 0;
  }
  DWORD QueryItemCacheFirst(IDSScanResultItem* item, DWORD* found) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      cacheLookups.push_back(item);
      lookupsImpersonated.push_back(winsim::test::ImpersonatedProcessOfThisThread() != 0);
    }
    if (useSmartCache && client != nullptr) return client->QueryItemCache(mainCache, item, found);
    if (found != nullptr) *found = cacheFound;
    return cacheStatus;
  }
  void CacheItemRecord(DWORD itemType, const FileRecord* record) override {
    std::lock_guard<std::mutex> guard(lock);
    cachedRecords.emplace_back(itemType, record);
  }
  // Writes `digestTags` (when set) into the record's tagged digest text and `digestMd5` (when not
  // empty, 16 bytes) into its MD5.
  void AppendDigestTags(IZorEnumItem*, FileRecord* record) override {
    if (record == nullptr) return;
    if (!digestTags.empty()) ReplaceBstrField(&record->taggedDigests, digestTags.c_str());
    if (digestMd5.size() == sizeof(record->md5)) std::copy(digestMd5.begin(), digestMd5.end(), record->md5);
  }

  // Runs every task handed over so far (and those the runs hand over), releasing each: the
  // number run.
  std::size_t RunTasks() {
    std::size_t run = 0;
    for (;;) {
      IZorEngTask* task = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (tasks.empty()) return run;
        task = tasks.front();
        tasks.erase(tasks.begin());
      }
      task->Run();
      task->Release();
      ++run;
    }
  }
  // Releases the tasks (helpers too) handed over without running them.
  void DropTasks() {
    std::vector<IZorEngTask*> dropped;
    {
      std::lock_guard<std::mutex> guard(lock);
      dropped.swap(tasks);
      dropped.insert(dropped.end(), helperTasks.begin(), helperTasks.end());
      helperTasks.clear();
    }
    for (IZorEngTask* task : dropped) task->Release();
  }
  // Takes the oldest helper task handed over (the caller runs and releases it); null when none.
  IZorEngTask* TakeHelper() {
    std::lock_guard<std::mutex> guard(lock);
    if (helperTasks.empty()) return nullptr;
    IZorEngTask* task = helperTasks.front();
    helperTasks.erase(helperTasks.begin());
    return task;
  }
  virtual ~FakeMainController() { DropTasks(); }

  // Settings.
  CSpyQuery* client = nullptr;
  IEngineBase* fileQueryEngine = nullptr;
  SmartCacheHandle fixedHandle = 0x7700;
  SmartCacheHandle mainCache = 0;
  bool openFails = false;
  bool withoutCloudFace = false;
  bool useSmartCache = false;
  DWORD cacheStatus = 1;  // scripted caches: status and found value
  DWORD cacheFound = 0;
  std::size_t refuseQueryAt = static_cast<std::size_t>(-1);
  std::u16string digestTags;     // what AppendDigestTags writes
  std::vector<BYTE> digestMd5;
  std::function<HRESULT(IZorEnumItem*, DWORD, IDSScanResultItem**)> makeResultItem;
  std::map<DWORD, winsim::Variant> properties;  // GetProperty's answers

  // Records.
  std::mutex lock;
  ULONG references = 1;
  unsigned opened = 0;
  std::vector<IZorEngTask*> tasks;  // queued, not yet run (references owned)
  std::vector<bool> taskUrgent;     // per task handed over, in order: QueueItemSync
  // Helper tasks (IsHelperEngine), kept apart from the engines' tasks; not run by
  // RunTasks.
  std::vector<IZorEngTask*> helperTasks;
  std::vector<std::tuple<DWORD, DWORD, LONG_PTR>> events;
  std::vector<std::pair<DWORD, IDSScanResultItem*>> doneItems;
  std::vector<std::tuple<IDSScanResultItem*, void*, DWORD>> directQueries;
  std::vector<IDSScanResultItem*> cacheLookups;
  std::vector<bool> lookupsImpersonated;  // per look-up: the thread acted as a user meanwhile
  ULONG_PTR pairValue = 0;                // GetPairValue's answer (the logged-on user's token)
  std::vector<std::pair<DWORD, const FileRecord*>> cachedRecords;
  std::vector<std::pair<std::u16string, DWORD>> namedFlags;  // SetNamedFlag calls in order

 private:
  HRESULT Keep(IZorEngTask* task, bool urgent) {
    std::lock_guard<std::mutex> guard(lock);
    if (task != nullptr && IsHelperEngine(task->GetEngineId())) {
      helperTasks.push_back(task);
      return S_OK;
    }
    tasks.push_back(task);
    taskUrgent.push_back(urgent);
    return S_OK;
  }
};

}  // namespace pellan3::testing
