// The cloud hash query engine (engine 2) against the skycomm2.dll stand-in and a controller
// double: batches of 95 and the 15-second age on the injected tick count, the pool of at most
// three query handles, cache answers asked by the batch, verdicts from the stand-in's table (also for a
// file of exactly 104,857,600 bytes, known by its key text), the extension and rule-log texts, and
// every way a batch can end: each item is reported exactly once with the engine's result record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "engines/HashQueryEngine.h"
#include "engines/ItemFanOut.h"
#include "engines/QueryExtensionOwner.h"
#include "engines/cloud_library_fixture.h"
#include "engines/recording_item.h"
#include "report/QueryExtension.h"
#include "support/fake_main_controller.h"
#include "support/item_doubles.h"
#include "support/query_item.h"
#include "winsim/handle.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// A scan item over a real file record that keeps every result record handed to it.
class HashItem final : public StackDouble<NeutralScanItem> {
 public:
  explicit HashItem(const std::u16string& path) : StackDouble(IID_IDSScanResultItem), info(path) {}
  IFileInfo* GetFileInfo() override { return hasFileInfo ? &info : nullptr; }
  DWORD GetItemType() override { return 1; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != kItemPropAsLoggedOnUser || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = asLoggedOnUser ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT SetEngineResult(const EngineResultRecord* record) override {
    StoredResult stored;
    stored.numbers = *record;
    stored.numbers.threatName = stored.numbers.description = stored.numbers.text = nullptr;
    if (record->threatName != nullptr) stored.threatName = std::u16string(record->threatName);
    results.push_back(stored);
    return S_OK;
  }

  RecordFileInfo info;
  bool hasFileInfo = true;
  bool asLoggedOnUser = false;  // property 12
  IZorEnumItem* enumItem = nullptr;
  std::vector<StoredResult> results;
};

// The controller double with the query-extension face (when `withExtensions`), keeping a copy of
// each query description while it is valid.
class HashController final : public FakeMainController, public IQueryExtensionOwner {
 public:
  struct SeenDescription {
    DWORD size = 0, count = 0;
    std::vector<FileRecord*> slots;
    std::optional<std::u16string> ruleLog, extension;
  };

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IQueryExtensionOwner && withExtensions && object != nullptr) {
      *object = static_cast<IQueryExtensionOwner*>(this);
      ++references;
      return S_OK;
    }
    return FakeMainController::QueryInterface(iid, object);
  }
  ULONG AddRef() override { return FakeMainController::AddRef(); }
  ULONG Release() override { return FakeMainController::Release(); }
  HRESULT NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) override {
    if (code == kEventQueryNotice) {
      const auto* d = reinterpret_cast<const HashQueryDescription*>(lparam);
      SeenDescription seen;
      seen.size = d->size;
      seen.count = d->count;
      seen.slots.assign(d->slots, d->slots + d->count);
      if (d->ruleLog != nullptr) seen.ruleLog = d->ruleLog;
      if (d->extension != nullptr) seen.extension = d->extension;
      std::lock_guard<std::mutex> guard(lock);
      descriptions.push_back(seen);
    }
    return FakeMainController::NotifyEvent(code, wparam, lparam);
  }
  HRESULT BuildQueryExtFields(IDSScanResultItem* item) override {
    std::lock_guard<std::mutex> guard(lock);
    builtFor.push_back(item);
    if (realBuilder) return pellan3::BuildQueryExtFields(item);
    return item == fieldsFor ? 0 : 1;
  }
  // With `lookUp` set, the caches answer through it (each look-up is recorded with its thread).
  DWORD QueryItemCacheFirst(IDSScanResultItem* item, DWORD* found) override {
    if (!lookUp) return FakeMainController::QueryItemCacheFirst(item, found);
    {
      std::lock_guard<std::mutex> guard(lock);
      cacheLookups.push_back(item);
      lookupThreads.push_back(std::this_thread::get_id());
    }
    return lookUp(item, found);
  }
  DWORD DrainRuleLog(std::u16string* text) override {
    if (ruleLines.empty()) return 0;
    *text = u"dlog:" + ruleLines;
    ruleLines.clear();
    return static_cast<DWORD>(text->size());
  }

  bool withExtensions = false;
  bool realBuilder = false;                // BuildQueryExtFields as the controller builds them
  IDSScanResultItem* fieldsFor = nullptr;  // else BuildQueryExtFields answers 0 for this item
  std::u16string ruleLines;
  std::vector<IDSScanResultItem*> builtFor;
  std::vector<SeenDescription> descriptions;
  std::function<DWORD(IDSScanResultItem*, DWORD*)> lookUp;
  std::vector<std::thread::id> lookupThreads;  // per look-up through `lookUp`
};

// Pool workers for the helper tasks a batch queues: each takes and runs helpers until it ends.
class HelperWorkers {
 public:
  HelperWorkers(FakeMainController& owner, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &owner] {
        while (!stop_.load()) {
          IZorEngTask* helper = owner.TakeHelper();
          if (helper == nullptr) {
            std::this_thread::yield();
            continue;
          }
          helper->Run();
          helper->Release();
        }
      });
    }
  }
  ~HelperWorkers() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

DWORD TaskItems(IZorEngTask* task) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(task->GetProperty(1, &v), S_OK);
  return v.uintVal;
}

class HashQueryEngineTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    winsim::test::SetTickCount(200000);
    ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
    owner_.client = &spy_;
    void* object = nullptr;
    ASSERT_EQ(CreateHashQueryEngine(&object), S_OK);
    engine_ = static_cast<CCloudQueryEngine*>(static_cast<IEngineBase*>(object));
  }
  void TearDown() override {
    owner_.DropTasks();
    engine_->Uninit();
    EXPECT_EQ(engine_->Release(), 0u);
    EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
    ReleaseDone();
    for (auto& item : items_) EXPECT_EQ(item->References(), 1u) << "every reference given back";
    CBlackWhiteRuleTypes::ResetForTesting();
    winsim::test::ResetClock();
    CloudLibraryTest::TearDown();
  }
  void InitEngine() { ASSERT_EQ(engine_->Init(&owner_), S_OK); }

  // A new item with the file `bytes` (a path of no file when empty), one reference for the engine.
  HashItem* NewItem(const std::string& bytes = {}) {
    const std::string name = "h" + std::to_string(items_.size()) + ".exe";
    items_.push_back(std::make_unique<HashItem>(bytes.empty() ? u"C:\\none\\" + winsim::Utf8ToUtf16(name)
                                                              : WriteFile(name, bytes)));
    items_.back()->AddRef();
    return items_.back().get();
  }
  DWORD Offer(HashItem* item, HRESULT expected = S_OK) {
    DWORD pending = 7;
    EXPECT_EQ(engine_->AddItem(item, &pending), expected);
    return pending;
  }
  void OfferMany(int count) {
    for (int i = 0; i < count; ++i) Offer(NewItem());
  }
  // Offers `batch` and runs it as one batch with three helper workers; each look-up lasts long
  // enough for the batch to ask for helpers and for them to take part, and finds nothing.
  void RunOneBatchWithHelpers(const std::vector<HashItem*>& batch);
  std::size_t DoneCount(IDSScanResultItem* item) {
    std::size_t n = 0;
    for (auto& [engineId, done] : owner_.doneItems) n += done == item && engineId == kEngineIdCloudQuery ? 1 : 0;
    return n;
  }
  void ReleaseDone() {
    for (auto& [engineId, item] : owner_.doneItems) item->Release();
    owner_.doneItems.clear();
  }
  // Ends one case of a table that initialises the engine per case: the owner forgets its look-up
  // answer, tasks, finished items and records, and the engine is uninitialised.
  void EndCase() {
    owner_.lookUp = nullptr;
    owner_.DropTasks();
    ReleaseDone();
    owner_.cacheLookups.clear();
    owner_.lookupThreads.clear();
    engine_->Uninit();
  }
  // Takes the oldest queued task out of the owner (the caller runs and releases it).
  IZorEngTask* TakeTask() {
    EXPECT_FALSE(owner_.tasks.empty());
    if (owner_.tasks.empty()) return nullptr;
    IZorEngTask* task = owner_.tasks.front();
    owner_.tasks.erase(owner_.tasks.begin());
    return task;
  }
  static void ExpectExamined(const HashItem& item, const std::u16string& threatName) {
    ASSERT_EQ(item.results.size(), 1u);
    EXPECT_EQ(item.results[0].numbers.engineId, kEngineIdCloudQuery);
    EXPECT_EQ(item.results[0].numbers.size, sizeof(EngineResultRecord));
    EXPECT_EQ(item.results[0].numbers.flags, 0x1u);
    EXPECT_EQ(item.results[0].threatName.value_or(u"(null)"), threatName);
  }

  CSpyQuery spy_;
  HashController owner_;
  CCloudQueryEngine* engine_ = nullptr;
  std::vector<std::unique_ptr<HashItem>> items_;
};

TEST_F(HashQueryEngineTest, IdentityInitAndOptions) {
  EXPECT_EQ(CreateHashQueryEngine(nullptr), E_POINTER);
  EXPECT_EQ(engine_->GetEngineId(), kEngineIdCloudQuery);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.cloudquery");
  CLSID id{};
  EXPECT_EQ(engine_->GetClassId(&id), S_OK);
  EXPECT_EQ(id, kEngineTable[1].classId);

  // An owner without the cloud face has no cloud client: the engine is ready, and refuses items
  // it cannot ask about.
  owner_.withoutCloudFace = true;
  EXPECT_EQ(engine_->Init(&owner_), S_OK);
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  HashItem* refused = NewItem();
  EXPECT_EQ(Offer(refused, 1), 0u) << "nothing to ask";
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  refused->Release();
  EXPECT_EQ(engine_->Init(nullptr), E_FAIL);
  EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
  HashItem* failed = NewItem();
  EXPECT_EQ(Offer(failed, 1), 0u) << "state 4 refuses";
  failed->Release();
  owner_.withoutCloudFace = false;

  InitEngine();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(engine_->PoolSize(), 0u) << "handles are opened by the first batches";
  EXPECT_EQ(engine_->SetOption(u"Generic.AfdMode", u"9"), S_OK);
  const Skycomm2StandinValues v = LastValues(kSetComOptionExport);
  EXPECT_EQ(v.values[0], kComOptionAfdMode);
  EXPECT_EQ(v.values[2], 9u);
  EXPECT_EQ(engine_->SetOption(u"generic.offlinemode", u"1"), S_OK);
  EXPECT_EQ(engine_->SetOption(u"zor.cloudquery.other", u"1"), E_NOTIMPL);
  EXPECT_EQ(engine_->Fix(nullptr), S_OK);
  EXPECT_EQ(engine_->ReportItem(nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(Offer(nullptr, 1), 0u);
}

// An answer text of 5 MB (the cloud's, outside input) gives a threat name of 512 units.
TEST_F(HashQueryEngineTest, AHugeAnswerTextIsCappedWhereItBecomesTheThreatName) {
  InitEngine();
  owner_.cacheStatus = 0;
  HashItem* item = NewItem();
  const std::u16string huge = u"<v>" + std::u16string(5 * 1024 * 1024, u'x') + u"</v>";
  item->info.SetAnswerText(huge.c_str());
  EXPECT_EQ(Offer(item), 1u);
  EXPECT_EQ(engine_->Flush(true), 0u);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  ExpectExamined(*item, huge.substr(0, 512));
}

// The caches are asked by the batch, on the worker that runs it, not by AddItem: an item they
// answer (the memory cache, or the smart cache knowing it) leaves with the result record and is
// handed back, and a batch they answer whole sends no net query.
TEST_F(HashQueryEngineTest, CacheHitsAreAnsweredByTheBatchWithoutANetQuery) {
  InitEngine();
  struct Case {
    const char* what;
    DWORD status, found;
    const char16_t* answer;
    const char16_t* threatName;
  };
  const Case cases[] = {
      {"a memory-cache hit", 0, 0, u"<v>Known.Bad</v>", u"<v>Known.Bad</v>"},
      {"the smart cache knew it", 1, 1, nullptr, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_.cacheStatus = c.status;
    owner_.cacheFound = c.found;
    HashItem* item = NewItem();
    if (c.answer != nullptr) item->info.SetAnswerText(c.answer);
    EXPECT_EQ(Offer(item), 1u);
    EXPECT_TRUE(item->results.empty()) << "nothing is looked up while the item is offered";
    EXPECT_TRUE(owner_.cacheLookups.empty());
    EXPECT_EQ(engine_->Flush(true), 0u);
    EXPECT_EQ(owner_.RunTasks(), 1u);
    ExpectExamined(*item, c.threatName);
    EXPECT_EQ(DoneCount(item), 1u);
    EXPECT_EQ(owner_.cacheLookups, std::vector<IDSScanResultItem*>{item});
    EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 0u);
    EXPECT_EQ(engine_->BusyHandles(), 0u);
    owner_.cacheLookups.clear();
  }
}

// A duplicate of a file the net query answered meets the smart cache in its own batch, before any
// net query: the cloud is asked about the content once.
TEST_F(HashQueryEngineTest, ADuplicateMeetsTheCacheBeforeTheNetQuery) {
  const std::string bytes = "MZ duplicate";
  WriteVerdicts(Md5Hex(bytes) + " 75 1 <v>Risk</v>\n");
  InitEngine();
  SmartCacheHandle cache = 0;
  ASSERT_EQ(owner_.OpenSmartCache(&cache), 1u);
  owner_.useSmartCache = true;
  owner_.mainCache = cache;
  HashItem* first = NewItem(bytes);
  EXPECT_EQ(Offer(first), 1u);
  EXPECT_EQ(engine_->Flush(true), 0u);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u);
  EXPECT_EQ(first->info.record.securityLevel, 75u);
  HashItem* second = NewItem(bytes);  // another file, the same content
  EXPECT_EQ(Offer(second), 1u);
  EXPECT_EQ(engine_->Flush(true), 0u);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u) << "answered by the smart cache";
  EXPECT_EQ(second->info.record.securityLevel, 75u);
  EXPECT_EQ(DoneCount(first) + DoneCount(second), 2u);
  ExpectExamined(*second, u"<v>Risk</v>");
  owner_.useSmartCache = false;
  spy_.SmartCacheClose(cache);
}

TEST_F(HashQueryEngineTest, TheLookUpRunsAsTheLoggedOnUserWhenTheItemAsks) {
  InitEngine();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  owner_.pairValue = reinterpret_cast<ULONG_PTR>(token);
  owner_.cacheStatus = 0;
  HashItem* plain = NewItem();
  HashItem* asUser = NewItem();
  asUser->asLoggedOnUser = true;
  EXPECT_EQ(Offer(plain), 1u);
  EXPECT_EQ(Offer(asUser), 1u);
  EXPECT_EQ(engine_->Flush(true), 0u);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(owner_.lookupsImpersonated, (std::vector<bool>{false, true}));
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u) << "reverted after the look-up";
  EXPECT_EQ(DoneCount(plain) + DoneCount(asUser), 2u);
  CloseHandle(token);
}

// 95 pending items flush at once; a task takes at most 95 and leaves the rest pending.
TEST_F(HashQueryEngineTest, BatchesOfNinetyFive) {
  InitEngine();
  OfferMany(94);
  EXPECT_TRUE(owner_.tasks.empty());
  OfferMany(2);
  ASSERT_EQ(owner_.tasks.size(), 1u) << "the 95th item flushed";
  EXPECT_EQ(TaskItems(owner_.tasks[0]), 95u);
  EXPECT_EQ(engine_->GetPendingCount(), 1u);
  EXPECT_FALSE(owner_.taskUrgent[0]);
  EXPECT_EQ(owner_.tasks[0]->GetEngineId(), kEngineIdCloudQuery);
  EXPECT_NE(owner_.tasks[0]->GetBatchId(), 0u);
  EXPECT_EQ(engine_->HandleOf(owner_.tasks[0]->GetBatchId()), LastValues(kSmartSetOptionExport).values[0]);
  EXPECT_EQ(LastValues(kSmartSetOptionExport).values[1], kSmartOptionQueryExtension);

  // Every further 95 make a task on a handle of their own.
  engine_->Notify(kNotifyDropPending);
  OfferMany(200 - 95);  // the flush at 95 makes a second task
  ASSERT_EQ(owner_.tasks.size(), 2u);
  OfferMany(95);
  ASSERT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(engine_->GetPendingCount(), 10u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 3u);
}

TEST_F(HashQueryEngineTest, ForcedFlushOfTwoHundred) {
  InitEngine();
  owner_.cacheStatus = 1;
  // Keep the pool busy elsewhere first, so the 200 build up: three tasks hold all handles.
  for (int i = 0; i < 3; ++i) {
    Offer(NewItem());
    engine_->Notify(kNotifyFlush);
  }
  ASSERT_EQ(owner_.tasks.size(), 3u);
  OfferMany(200);
  EXPECT_EQ(engine_->GetPendingCount(), 200u) << "no free handle: the items stay";
  EXPECT_EQ(owner_.RunTasks(), 3u);
  EXPECT_EQ(engine_->BusyHandles(), 0u);
  EXPECT_EQ(engine_->Flush(true), 0u);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItems(owner_.tasks[0]), 95u);
  EXPECT_EQ(engine_->GetPendingCount(), 105u);
  engine_->Notify(kNotifyTick);
  ASSERT_EQ(owner_.tasks.size(), 2u);
  EXPECT_EQ(TaskItems(owner_.tasks[1]), 95u);
  EXPECT_EQ(engine_->GetPendingCount(), 10u);
  engine_->Notify(kNotifyTick);
  EXPECT_EQ(owner_.tasks.size(), 2u) << "ten wait for the age";
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 3u);
}

// Fewer than 95 wait for 15 seconds on the tick count (or a forced flush).
TEST_F(HashQueryEngineTest, NinetyFourWaitFifteenSeconds) {
  InitEngine();
  OfferMany(94);
  // The tick count also runs on in real time: a second short of the limit leaves room for that.
  winsim::test::AdvanceTickCount(14000);
  engine_->Notify(kNotifyTick);
  EXPECT_TRUE(owner_.tasks.empty());
  winsim::test::AdvanceTickCount(1000);
  engine_->Notify(kNotifyTick);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItems(owner_.tasks[0]), 94u);
  OfferMany(1);
  engine_->Notify(kNotifyTick);
  EXPECT_EQ(owner_.tasks.size(), 1u) << "the age started again";
  engine_->Notify(kNotifyDrain);
  EXPECT_EQ(owner_.tasks.size(), 2u);
}

// At most three handles: a fourth batch waits for a free one and then reuses it.
TEST_F(HashQueryEngineTest, TheHandlePoolCapsAtThree) {
  InitEngine();
  for (int i = 0; i < 4; ++i) {
    Offer(NewItem());
    EXPECT_EQ(engine_->Flush(true), 0u) << "also without a free handle the answer is 0";
  }
  EXPECT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(engine_->PoolSize(), 3u);
  EXPECT_EQ(engine_->BusyHandles(), 3u);
  EXPECT_EQ(owner_.opened, 3u);
  EXPECT_EQ(engine_->GetPendingCount(), 1u);

  IZorEngTask* first = TakeTask();
  const SmartCacheHandle freed = engine_->HandleOf(first->GetBatchId());
  EXPECT_EQ(first->Run(), 0);
  first->Release();
  EXPECT_EQ(engine_->BusyHandles(), 2u);
  engine_->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(engine_->HandleOf(owner_.tasks.back()->GetBatchId()), freed) << "the freed handle is reused";
  EXPECT_EQ(owner_.opened, 3u);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);

  // Reset tells every idle handle to start afresh (option 103); Uninit closes them all.
  owner_.RunTasks();
  engine_->Reset(&owner_);
  EXPECT_EQ(LastValues(kSmartSetOptionExport).values[1], kSmartOptionResetFileCache);
  EXPECT_EQ(engine_->Uninit(), S_OK);
  EXPECT_EQ(engine_->PoolSize(), 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
}

// A task drained without running frees its handle: stopped scans never exhaust the pool.
TEST_F(HashQueryEngineTest, ADrainedTaskFreesItsHandle) {
  InitEngine();
  for (int scan = 0; scan < 5; ++scan) {
    engine_->Reset(&owner_);
    OfferMany(3);
    engine_->Notify(kNotifyDrain);
    ASSERT_EQ(owner_.tasks.size(), 1u) << "scan " << scan;
    owner_.DropTasks();  // the task manager stops: its queued tasks are released unrun
    EXPECT_EQ(engine_->BusyHandles(), 0u);
  }
  EXPECT_EQ(engine_->PoolSize(), 1u);
  EXPECT_TRUE(owner_.doneItems.empty()) << "drained items are released, not reported";
}

// The net query: verdicts from the table by each file's MD5, the memory cache, one result record
// and one report per item, the description and timing events, the plain extension text.
TEST_F(HashQueryEngineTest, VerdictsFromTheTable) {
  const std::string bad = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  ASSERT_EQ(Md5Hex(bad), "44D88612FEA8A8F36DE82E1278ABB02F");
  const std::string clean = "MZ clean";
  WriteVerdicts("# md5 level result text\n44d88612fea8a8f36de82e1278abb02f 100 1 <v>EICAR-Test-File</v>\n" +
                Md5Hex(clean) + " 0\n");
  InitEngine();
  HashItem* badItem = NewItem(bad);
  HashItem* cleanItem = NewItem(clean);
  HashItem* unknown = NewItem("MZ never seen");
  for (HashItem* item : {badItem, cleanItem, unknown}) EXPECT_EQ(Offer(item), 1u);
  engine_->Notify(kNotifyFlush);
  IZorEngTask* task = TakeTask();
  EXPECT_EQ(task->Run(), 0);
  task->Release();

  EXPECT_EQ(badItem->info.record.securityLevel, 100);
  EXPECT_EQ(cleanItem->info.record.securityLevel, 0);
  EXPECT_EQ(unknown->info.record.securityLevel, -1);
  ExpectExamined(*badItem, u"<v>EICAR-Test-File</v>");
  ExpectExamined(*cleanItem, u"");
  ExpectExamined(*unknown, u"");
  for (HashItem* item : {badItem, cleanItem, unknown}) {
    EXPECT_EQ(DoneCount(item), 1u);
    EXPECT_EQ(item->info.snapshots, 1) << "the answer's level snapshot";
  }
  EXPECT_EQ(owner_.cachedRecords.size(), 3u);

  ASSERT_EQ(owner_.descriptions.size(), 1u);
  const HashController::SeenDescription& d = owner_.descriptions[0];
  EXPECT_EQ(d.size, sizeof(HashQueryDescription));
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.slots, (std::vector<FileRecord*>{&badItem->info.record, &cleanItem->info.record, &unknown->info.record}));
  EXPECT_EQ(d.extension.value_or(u"(null)"), u"||");
  EXPECT_FALSE(d.ruleLog.has_value());
  const Skycomm2StandinNetQuery seen = LastNetQuery();
  EXPECT_EQ(std::u16string(seen.extension), u"||");
  EXPECT_FALSE(seen.hadRuleLog);
  EXPECT_EQ(seen.count, 3u);
  bool timing = false;
  for (auto& [code, wparam, lparam] : owner_.events) timing |= code == kEventBatchTiming && wparam == 3u;
  EXPECT_TRUE(timing);
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(engine_->BusyHandles(), 0u);
}

// Over the controller's own query-extension builder: a start-up entry's item gets its autorun
// fields written into the second tagged text; the cloud's answer names the threat (nothing for a
// file the cloud does not know) and leaves those fields as they were, also when the items come
// back to the engine a second time.
TEST_F(HashQueryEngineTest, TheAnswerTextNamesTheThreatAndTheQueryFieldsStay) {
  const std::string bad = "MZ a known bad one";
  WriteVerdicts(Md5Hex(bad) + " 100 1 <v>Bad.One</v>\n");
  owner_.withExtensions = true;
  owner_.realBuilder = true;
  InitEngine();
  FakeAutorunItem entry;
  entry.position = 12;
  FakeEnumItem source;
  source.source = &entry;
  HashItem* known = NewItem(bad);
  HashItem* unknown = NewItem("MZ never seen");
  for (HashItem* item : {known, unknown}) item->enumItem = &source;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (HashItem* item : {known, unknown}) {
      if (round > 1) item->AddRef();  // the dispatch hands the item over again
      EXPECT_EQ(Offer(item), 1u);
    }
    engine_->Notify(kNotifyFlush);
    ASSERT_EQ(owner_.RunTasks(), 1u);
    ReleaseDone();
    ASSERT_EQ(known->results.size(), round);
    ASSERT_EQ(unknown->results.size(), round);
    EXPECT_EQ(known->results.back().threatName.value_or(u"(null)"), u"<v>Bad.One</v>");
    EXPECT_EQ(unknown->results.back().threatName.value_or(u"(null)"), u"");
    EXPECT_EQ(known->info.record.securityLevel, 100);
    for (HashItem* item : {known, unknown}) EXPECT_EQ(std::u16string(item->info.GetTaggedInfo2()), u"atpos:12||");
  }
  EXPECT_EQ(owner_.builtFor.size(), 4u);
}

// A file of exactly 104,857,600 bytes is known to the cloud by its key text's MD5.
TEST_F(HashQueryEngineTest, AFileAtTheSizeLimitIsLookedUpByItsKeyText) {
  const std::u16string big = WriteFile("big.bin", "");
  std::filesystem::resize_file(HostPath("drive_c/big.bin"), kRecordStoreDigestSizeLimit);
  ItemKey key;
  ASSERT_TRUE(MakeFileKey(big.c_str(), &key));
  std::string hex;
  for (BYTE b : key.digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  WriteVerdicts(hex + " 80 1 <v>Big.Known</v>\n");
  InitEngine();
  items_.push_back(std::make_unique<HashItem>(big));
  HashItem* item = items_.back().get();
  item->AddRef();
  EXPECT_EQ(Offer(item), 1u);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(item->info.record.securityLevel, 80);
  ExpectExamined(*item, u"<v>Big.Known</v>");
  EXPECT_EQ(DoneCount(item), 1u);
}

// The extension switch (fields built for some item, or an item from an information-record
// source), the device field, and the rule-log lines drained into the query.
TEST_F(HashQueryEngineTest, ExtensionAndRuleLogTexts) {
  owner_.withExtensions = true;
  owner_.ruleLines = u"<tp=st>line one\n";
  CBlackWhiteRuleTypes::Instance().pendingDeviceHours = 42;
  CBlackWhiteRuleTypes::Instance().deviceFingerprint = u"0123abcd";
  InitEngine();
  HashItem* plain = NewItem("MZ plain");
  HashItem* withFields = NewItem("MZ fields");
  owner_.fieldsFor = withFields;
  Offer(plain);
  Offer(withFields);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(owner_.builtFor, (std::vector<IDSScanResultItem*>{plain, withFields})) << "every item gets its fields";
  Skycomm2StandinNetQuery seen = LastNetQuery();
  EXPECT_EQ(std::u16string(seen.extension), u"dsid:1||dsstsi:<tp=ubsdt><md5=0123abcd><devt=42>\n||");
  EXPECT_TRUE(seen.hadRuleLog);
  EXPECT_EQ(std::u16string(seen.ruleLog), u"dlog:<tp=st>line one\n");
  ASSERT_EQ(owner_.descriptions.size(), 1u);
  EXPECT_EQ(owner_.descriptions[0].ruleLog.value_or(u""), u"dlog:<tp=st>line one\n");

  // No fields, but an item whose enumeration item carries an information record: still "dsid:1".
  CBlackWhiteRuleTypes::Instance().pendingDeviceHours = 0;
  owner_.fieldsFor = nullptr;
  FakeInfoRecordSource source;
  FakeEnumItem enumItem;
  enumItem.other = &source;
  enumItem.otherIid = IID_IItemInfoRecordSource;
  HashItem* sourced = NewItem("MZ sourced");
  sourced->enumItem = &enumItem;
  Offer(sourced);
  engine_->Notify(kNotifyFlush);
  owner_.RunTasks();
  seen = LastNetQuery();
  EXPECT_EQ(std::u16string(seen.extension), u"dsid:1||");
  EXPECT_FALSE(seen.hadRuleLog) << "nothing left to drain";

  // Neither: the plain text.
  HashItem* other = NewItem("MZ other");
  Offer(other);
  engine_->Notify(kNotifyFlush);
  owner_.RunTasks();
  EXPECT_EQ(std::u16string(LastNetQuery().extension), u"||");
}

// Every way a batch ends reports each item exactly once, with the engine's result record.
TEST_F(HashQueryEngineTest, EveryBatchPathReportsEachItem) {
  enum class Path { kQueryFails, kItemWithoutFileInfo, kEngineUninitialised, kUnknownBatch, kNullEntries };
  struct Case {
    Path path;
    HRESULT result;
    bool queried;
  };
  const Case cases[] = {
      {Path::kQueryFails, 1, true},
      {Path::kItemWithoutFileInfo, 1, false},
      {Path::kEngineUninitialised, 1, false},
      {Path::kUnknownBatch, 1, false},
      {Path::kNullEntries, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.path));
    InitEngine();
    Set("netquery", c.path == Path::kQueryFails ? "0" : "1");
    const unsigned queriesBefore = Calls(kSmartNetQueryEx2Export);
    std::vector<HashItem*> batch = {NewItem("MZ one"), NewItem("MZ two"), NewItem("MZ three")};
    if (c.path == Path::kItemWithoutFileInfo) batch[1]->hasFileInfo = false;
    for (HashItem* item : batch) Offer(item);
    engine_->Notify(kNotifyFlush);
    IZorEngTask* task = TakeTask();
    ASSERT_NE(task, nullptr);
    HRESULT result = S_OK;
    if (c.path == Path::kEngineUninitialised) {
      engine_->Uninit();
      result = task->Run();
    } else if (c.path == Path::kUnknownBatch || c.path == Path::kNullEntries) {
      // The batch run directly, as a caller holding the items would.
      std::vector<IDSScanResultItem*> items(batch.begin(), batch.end());
      if (c.path == Path::kNullEntries) items.insert(items.begin() + 1, nullptr);
      const DWORD batchId = c.path == Path::kUnknownBatch ? 0xBAD : task->GetBatchId();
      for (HashItem* item : batch) item->AddRef();  // the task still holds its own
      result = engine_->ProcessBatch(batchId, items.data(), static_cast<DWORD>(items.size()));
    } else {
      result = task->Run();
    }
    task->Release();  // a task that did not run releases its own references
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Calls(kSmartNetQueryEx2Export) - queriesBefore, c.queried ? 1u : 0u);
    for (HashItem* item : batch) {
      EXPECT_EQ(DoneCount(item), 1u);
      if (c.path != Path::kEngineUninitialised && c.path != Path::kUnknownBatch) ExpectExamined(*item, u"");
    }
    ReleaseDone();
    for (HashItem* item : batch) EXPECT_EQ(item->References(), 1u);
    engine_->Uninit();
    EXPECT_EQ(engine_->PoolSize(), 0u);
  }
  Set("netquery", "1");
}

// A cancel during a slow net query ends it; the batch reports its items, frees its handle, and
// the engine stays cancelled until its next batch.
TEST_F(HashQueryEngineTest, CancelEndsARunningBatch) {
  InitEngine();
  Set("netdelay", "60000");
  HashItem* item = NewItem("MZ slow");
  Offer(item);
  engine_->Notify(kNotifyFlush);
  IZorEngTask* task = TakeTask();
  HRESULT result = S_OK;
  std::thread worker([&] { result = task->Run(); });
  while (engine_->GetState() != kEngineWorking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(task->Cancel(), S_OK);
  worker.join();
  task->Release();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(DoneCount(item), 1u);
  ExpectExamined(*item, u"");
  EXPECT_EQ(engine_->GetState(), kEngineCancelled);
  EXPECT_EQ(engine_->BusyHandles(), 0u);
  EXPECT_EQ(engine_->Cancel(0), S_OK) << "no batch: nothing to cancel";

  Set("netdelay", "0");
  HashItem* next = NewItem("MZ next");
  Offer(next);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(engine_->GetState(), kEngineReady) << "the next batch sets working, then ready";
  EXPECT_EQ(engine_->PoolSize(), 1u);
}


// ---- A batch's look-ups shared with helper tasks ------------------------------------------------

// The items a look-up saw, counted per item.
std::map<IDSScanResultItem*, int> LookUpsPerItem(const HashController& owner) {
  std::map<IDSScanResultItem*, int> counts;
  for (IDSScanResultItem* item : owner.cacheLookups) ++counts[item];
  return counts;
}

// A look-up that lasts longer than a batch's worker works alone before it asks for helpers.
void LastingLookUp() { std::this_thread::sleep_for(CItemFanOut::kHelpAfter + std::chrono::milliseconds(1)); }

void HashQueryEngineTest::RunOneBatchWithHelpers(const std::vector<HashItem*>& batch) {
  owner_.lookUp = [](IDSScanResultItem*, DWORD* found) -> DWORD {
    LastingLookUp();
    *found = 0;
    return 1;
  };
  for (HashItem* item : batch) Offer(item);
  engine_->Notify(kNotifyFlush);
  HelperWorkers workers(owner_, 3);
  EXPECT_EQ(owner_.RunTasks(), 1u);
}

std::u16string KnownAnswer(int index) { return u"<v>Known." + winsim::Utf8ToUtf16(std::to_string(index)) + u"</v>"; }

// With idle workers the batch's look-ups are spread over them: every item is looked up exactly
// once, each answer lands on its own item, and the items leave in item order (those the caches
// answered first, then the net query's, whose slots keep the batch order).
TEST_F(HashQueryEngineTest, TheLookUpsAreSharedWithHelpersAndEachAnswerLandsOnItsItem) {
  InitEngine();
  std::vector<HashItem*> batch;
  for (int i = 0; i < 95; ++i) batch.push_back(NewItem());
  std::map<IDSScanResultItem*, int> indexOf;
  for (int i = 0; i < 95; ++i) indexOf[batch[i]] = i;
  const std::thread::id batchThread = std::this_thread::get_id();
  std::mutex seenLock;
  std::condition_variable seen;
  bool helperLookedUp = false;
  owner_.lookUp = [&](IDSScanResultItem* item, DWORD* found) -> DWORD {
    const int index = indexOf.at(item);
    if (std::this_thread::get_id() != batchThread) {
      std::lock_guard<std::mutex> guard(seenLock);
      helperLookedUp = true;
      seen.notify_all();
    } else if (index == 0) {
      LastingLookUp();  // so the batch asks for helpers
    } else {
      // The batch's next look-up lasts until a helper has made one of the others.
      std::unique_lock<std::mutex> guard(seenLock);
      seen.wait_for(guard, std::chrono::seconds(30), [&] { return helperLookedUp; });
    }
    // Even items are known to the smart cache, each with its own answer.
    *found = index % 2 == 0 ? 1 : 0;
    if (*found != 0) item->GetFileInfo()->SetAnswerText(KnownAnswer(index).c_str());
    return 1;
  };
  for (HashItem* item : batch) Offer(item);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  {
    HelperWorkers workers(owner_, 3);
    EXPECT_EQ(owner_.RunTasks(), 1u);
  }
  EXPECT_TRUE(helperLookedUp) << "a helper took part";
  const std::map<IDSScanResultItem*, int> counts = LookUpsPerItem(owner_);
  EXPECT_EQ(counts.size(), 95u);
  for (const auto& [item, count] : counts) EXPECT_EQ(count, 1) << "item " << indexOf.at(item);
  std::vector<IDSScanResultItem*> expectedOrder;
  for (int i = 0; i < 95; i += 2) expectedOrder.push_back(batch[i]);
  std::vector<FileRecord*> askedSlots;
  for (int i = 1; i < 95; i += 2) {
    expectedOrder.push_back(batch[i]);
    askedSlots.push_back(&batch[i]->info.record);
  }
  std::vector<IDSScanResultItem*> doneOrder;
  for (auto& [engineId, item] : owner_.doneItems) doneOrder.push_back(item);
  EXPECT_EQ(doneOrder, expectedOrder);
  ASSERT_EQ(owner_.descriptions.size(), 1u);
  EXPECT_EQ(owner_.descriptions[0].slots, askedSlots);
  for (int i = 0; i < 95; ++i)
    ExpectExamined(*batch[i], i % 2 == 0 ? KnownAnswer(i) : u"");
}

// A batch whose pool has no other worker (the helpers it asks for wait behind it) looks every item
// up itself and ends; the helpers that run afterwards find nothing left.
TEST_F(HashQueryEngineTest, ABatchOnASingleWorkerLooksEveryItemUpItself) {
  InitEngine();
  owner_.lookUp = [](IDSScanResultItem*, DWORD* found) -> DWORD {
    LastingLookUp();
    *found = 0;
    return 1;
  };
  std::vector<HashItem*> batch;
  for (int i = 0; i < 12; ++i) batch.push_back(NewItem());
  for (HashItem* item : batch) Offer(item);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(owner_.cacheLookups.size(), 12u);
  for (const std::thread::id& thread : owner_.lookupThreads) EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_FALSE(owner_.helperTasks.empty()) << "helpers were queued";
  // They were asked of both pools, so that the idle workers of either take part, but only two of
  // the low pool, which keeps room for the engines that follow the look-ups (and one of those two
  // gives way to them).
  std::vector<DWORD> helperPools;
  for (IZorEngTask* helper = owner_.TakeHelper(); helper != nullptr; helper = owner_.TakeHelper()) {
    helperPools.push_back(helper->GetEngineId());
    EXPECT_EQ(TaskItems(helper), 0u) << "a helper stands for no item";
    EXPECT_EQ(helper->Run(), S_OK);
    helper->Release();
  }
  std::vector<DWORD> expectedPools(kHashQueryLookUpHelpers, kEngineIdHelper);  // 11 items for others
  expectedPools[1] = expectedPools[2] = kEngineIdLowHelper;
  EXPECT_EQ(helperPools, expectedPools);
  EXPECT_EQ(owner_.cacheLookups.size(), 12u) << "no look-up made twice";
  for (HashItem* item : batch) {
    EXPECT_EQ(DoneCount(item), 1u);
    ExpectExamined(*item, u"");
  }
}

// A cancel during the look-ups (the batch's, or one of its helpers' from the task manager's stop)
// lets no further look-up start and sends no net query; every item still leaves once, unanswered.
TEST_F(HashQueryEngineTest, ACancelDuringTheLookUpsStopsThoseNotStarted) {
  for (const bool viaHelper : {false, true}) {
    SCOPED_TRACE(viaHelper ? "a helper is cancelled" : "the batch is cancelled");
    InitEngine();
    std::vector<HashItem*> batch;
    for (int i = 0; i < 20; ++i) batch.push_back(NewItem());
    for (HashItem* item : batch) Offer(item);
    engine_->Notify(kNotifyFlush);
    IZorEngTask* task = TakeTask();
    ASSERT_NE(task, nullptr);
    int lookUps = 0;
    owner_.lookUp = [&](IDSScanResultItem*, DWORD* found) -> DWORD {
      LastingLookUp();  // helpers are queued after the first
      *found = 0;
      if (++lookUps == 5) {
        if (viaHelper) {
          IZorEngTask* helper = owner_.TakeHelper();
          EXPECT_NE(helper, nullptr);
          if (helper != nullptr) {
            EXPECT_EQ(helper->Cancel(), S_OK);
            helper->Release();
          }
        } else {
          EXPECT_EQ(task->Cancel(), S_OK);
        }
      }
      return 1;
    };
    const unsigned queriesBefore = Calls(kSmartNetQueryEx2Export);
    EXPECT_EQ(task->Run(), 1);
    task->Release();
    EXPECT_EQ(lookUps, 5) << "no look-up starts after the cancel";
    EXPECT_EQ(Calls(kSmartNetQueryEx2Export), queriesBefore) << "no net query";
    EXPECT_TRUE(owner_.descriptions.empty());
    for (HashItem* item : batch) {
      EXPECT_EQ(DoneCount(item), 1u);
      ExpectExamined(*item, u"");
    }
    EXPECT_EQ(engine_->BusyHandles(), 0u);
    EndCase();
  }
}

// A batch whose files hold 4 MiB or more in all (judged by its first: its size times their
// number) asks for its helpers before its first look-up (digesting them is long work); a batch of
// smaller files looks its first item up alone. The size is the record's when it has one, else the
// file's on disk: a scan's records get their sizes only from the look-ups themselves.
TEST_F(HashQueryEngineTest, ABatchOfLargeFilesAsksForHelpersAtOnce) {
  constexpr ULONGLONG kThird = (4ull << 20) / 3;  // three files of a third of 4 MiB
  const struct {
    ULONGLONG recordSize;
    std::size_t diskBytes;  // 0: no file on disk
    bool atOnce;
  } cases[] = {{kThird + 1, 0, true}, {kThird - 1, 0, false}, {0, kThird + 1, true}, {0, kThird - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "record " << c.recordSize << ", disk " << c.diskBytes);
    InitEngine();
    std::vector<HashItem*> batch;
    for (int i = 0; i < 3; ++i) {
      batch.push_back(c.diskBytes == 0 ? NewItem() : NewItem(std::string(c.diskBytes, 'x')));
      batch.back()->info.record.fileSize = c.recordSize;
      Offer(batch.back());
    }
    engine_->Notify(kNotifyFlush);
    std::optional<std::size_t> queuedAtFirst;
    owner_.lookUp = [&](IDSScanResultItem*, DWORD* found) -> DWORD {
      *found = 0;
      std::lock_guard<std::mutex> guard(owner_.lock);
      if (!queuedAtFirst) queuedAtFirst = owner_.helperTasks.size();
      return 1;
    };
    EXPECT_EQ(owner_.RunTasks(), 1u);
    EXPECT_EQ(queuedAtFirst, std::optional<std::size_t>(c.atOnce ? 2u : 0u)) << "helpers for the two others";
    for (HashItem* item : batch) EXPECT_EQ(DoneCount(item), 1u);
    EndCase();
  }
}

// With two batches in flight, the helpers a batch asks for serve the older batch first: its
// worker is held up in its first look-up, so a helper takes the older batch's other items, then
// the newer batch's last one. Every item is looked up once and leaves once.
TEST_F(HashQueryEngineTest, HelpersServeTheOlderBatchInFlightFirst) {
  InitEngine();
  std::map<IDSScanResultItem*, std::string> nameOf;
  std::vector<HashItem*> older, newer;
  for (auto* batch : {&older, &newer}) {
    for (int i = 0; i < 3; ++i) {
      batch->push_back(NewItem());
      nameOf[batch->back()] = (batch == &older ? "A" : "B") + std::to_string(i);
      Offer(batch->back());
    }
    engine_->Notify(kNotifyFlush);
  }
  ASSERT_EQ(owner_.tasks.size(), 2u);
  IZorEngTask* olderTask = TakeTask();
  IZorEngTask* newerTask = TakeTask();
  std::mutex gateLock;
  std::condition_variable gate;
  bool olderStarted = false, olderGoesOn = false;
  std::vector<std::string> helperLookUps;
  const std::thread::id newerThread = std::this_thread::get_id();
  owner_.lookUp = [&](IDSScanResultItem* item, DWORD* found) -> DWORD {
    *found = 0;
    const std::string name = nameOf.at(item);
    if (name == "A0") {
      std::unique_lock<std::mutex> guard(gateLock);
      olderStarted = true;
      gate.notify_all();
      gate.wait_for(guard, std::chrono::seconds(30), [&] { return olderGoesOn; });
    } else if (name == "B0") {
      LastingLookUp();  // the newer batch asks for helpers
    } else if (name == "B1" && std::this_thread::get_id() == newerThread) {
      IZorEngTask* helper = owner_.TakeHelper();
      EXPECT_NE(helper, nullptr);
      if (helper != nullptr) {
        std::thread([helper] { helper->Run(); }).join();
        helper->Release();
      }
    }
    if (std::this_thread::get_id() != newerThread && name != "A0") {
      std::lock_guard<std::mutex> guard(gateLock);
      helperLookUps.push_back(name);
    }
    return 1;
  };
  std::thread olderWorker([olderTask] {
    olderTask->Run();
    olderTask->Release();
  });
  {
    std::unique_lock<std::mutex> guard(gateLock);
    ASSERT_TRUE(gate.wait_for(guard, std::chrono::seconds(30), [&] { return olderStarted; }));
  }
  newerTask->Run();
  newerTask->Release();
  {
    std::lock_guard<std::mutex> guard(gateLock);
    olderGoesOn = true;
  }
  gate.notify_all();
  olderWorker.join();
  EXPECT_EQ(helperLookUps, (std::vector<std::string>{"A1", "A2", "B2"}));
  // The helpers left find nothing to do.
  for (IZorEngTask* helper = owner_.TakeHelper(); helper != nullptr; helper = owner_.TakeHelper()) {
    EXPECT_EQ(helper->Run(), S_OK);
    helper->Release();
  }
  const std::map<IDSScanResultItem*, int> counts = LookUpsPerItem(owner_);
  EXPECT_EQ(counts.size(), 6u);
  for (const auto& [item, count] : counts) EXPECT_EQ(count, 1) << nameOf.at(item);
  for (auto* batch : {&older, &newer}) {
    for (HashItem* item : *batch) {
      EXPECT_EQ(DoneCount(item), 1u) << nameOf.at(item);
      ExpectExamined(*item, u"");
    }
  }
  owner_.lookUp = nullptr;
}

// Items whose look-up has a lasting effect on the next ones stay in item order on the batch's
// own worker: those with a start-up entry (their rule-log lines keep their order) and an item
// whose path an earlier item has (it meets what that item's look-up left in the memory cache).
TEST_F(HashQueryEngineTest, StartUpEntriesAndRepeatedPathsAreLookedUpInOrderByTheBatch) {
  InitEngine();
  FakeAutorunItem entry;
  FakeEnumItem source;
  source.source = &entry;
  std::vector<HashItem*> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(NewItem());
  for (int i : {2, 5, 7}) batch[i]->enumItem = &source;
  items_.push_back(std::make_unique<HashItem>(std::u16string(batch[1]->info.GetPath())));
  items_.back()->AddRef();
  HashItem* repeat = items_.back().get();
  batch.push_back(repeat);
  RunOneBatchWithHelpers(batch);
  ASSERT_EQ(owner_.cacheLookups.size(), batch.size());
  std::vector<IDSScanResultItem*> inOrder;
  std::size_t twinAt = 0, repeatAt = 0;
  for (std::size_t n = 0; n < owner_.cacheLookups.size(); ++n) {
    IDSScanResultItem* item = owner_.cacheLookups[n];
    if (item == batch[1]) twinAt = n;
    if (item == repeat) repeatAt = n;
    if (item == batch[2] || item == batch[5] || item == batch[7] || item == repeat) {
      inOrder.push_back(item);
      EXPECT_EQ(owner_.lookupThreads[n], std::this_thread::get_id()) << "on the batch's worker";
    }
  }
  EXPECT_EQ(inOrder, (std::vector<IDSScanResultItem*>{batch[2], batch[5], batch[7], repeat}));
  EXPECT_LT(twinAt, repeatAt) << "the repeated path after the first";
  for (HashItem* item : batch) EXPECT_EQ(DoneCount(item), 1u);
}

// The repeat is found without regard to case, also among deep paths that share all but their last
// characters: the twin in another case waits for its first, its neighbours do not wait at all.
TEST_F(HashQueryEngineTest, APathRepeatedInAnotherCaseIsLookedUpInOrderButItsDeepNeighboursAreNot) {
  InitEngine();
  std::u16string folder = u"C:\\", shouted = u"C:\\";
  for (int level = 0; level < 300; ++level) {
    folder += u"deep\\";
    shouted += u"DEEP\\";
  }
  std::vector<HashItem*> batch;
  for (const std::u16string& path : {folder + u"a.exe", shouted + u"A.EXE", folder + u"b.exe", folder + u"a.exf"}) {
    items_.push_back(std::make_unique<HashItem>(path));
    items_.back()->AddRef();
    batch.push_back(items_.back().get());
  }
  RunOneBatchWithHelpers(batch);
  ASSERT_EQ(owner_.cacheLookups.size(), batch.size());
  // The shared look-ups all end before the in-order ones start: the twin alone comes last.
  EXPECT_EQ(owner_.cacheLookups.back(), batch[1]);
  EXPECT_EQ(owner_.lookupThreads.back(), std::this_thread::get_id()) << "on the batch's worker";
  for (HashItem* item : batch) EXPECT_EQ(DoneCount(item), 1u);
}

}  // namespace
}  // namespace pellan3::testing
