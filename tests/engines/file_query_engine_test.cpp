// The cloud file query engine (engine 1) against the skycomm2.dll stand-in and a controller
// double: batching by count and by age on the injected tick count, the completion callback once
// per item, answers from the caches without a net query, verdicts from the stand-in's table,
// cancels, drops and the engine's life.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engines/FileQueryEngine.h"
#include "engines/SmartCache.h"
#include "engines/cloud_library_fixture.h"
#include "support/query_item.h"
#include "support/fake_main_controller.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// A completion callback that counts its calls per item and gives the query's reference back.
class CountingCallback final : public IQueryCallBack {
 public:
  HRESULT OnQueryResult(IDSScanResultItem* item) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++calls[item];
    item->Release();
    return S_OK;
  }
  HRESULT OnQueryEvent(DWORD, DWORD, LONG_PTR) override { return S_OK; }
  int CallsOf(IDSScanResultItem* item) {
    std::lock_guard<std::mutex> guard(lock_);
    return calls[item];
  }
  std::map<IDSScanResultItem*, int> calls;

 private:
  std::mutex lock_;
};

DWORD TaskItemCount(IZorEngTask* task) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(task->GetProperty(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_UINT);
  return v.uintVal;
}

class FileQueryEngineTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    winsim::test::SetTickCount(100000);
    ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
    owner_.client = &spy_;
    engine_ = CCloudQueryFile::Create();
    ASSERT_NE(engine_, nullptr);
    owner_.fileQueryEngine = engine_;
  }
  void TearDown() override {
    owner_.DropTasks();
    if (engine_ != nullptr) {
      engine_->Uninit();
      EXPECT_EQ(engine_->Release(), 0u);
    }
    EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
    winsim::test::ResetClock();
    CloudLibraryTest::TearDown();
  }
  void InitEngine() { ASSERT_EQ(engine_->Init(&owner_), S_OK); }

  // A new item with a file of `bytes` (or no file), its callback set, one reference for the query.
  QueryItem* NewItem(const std::string& bytes = {}) {
    const std::string name = "f" + std::to_string(items_.size()) + ".exe";
    auto item = std::make_unique<QueryItem>(bytes.empty() ? u"C:\\none\\" + winsim::Utf8ToUtf16(name) : WriteFile(name, bytes));
    SetItemQueryCallback(item.get(), &callback_);
    item->AddRef();
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  DWORD Offer(QueryItem* item, HRESULT expected = S_OK) {
    DWORD pending = 7;
    EXPECT_EQ(engine_->AddItem(item, &pending), expected);
    return pending;
  }

  CSpyQuery spy_;
  FakeMainController owner_;
  CCloudQueryFile* engine_ = nullptr;
  CountingCallback callback_;
  std::vector<std::unique_ptr<QueryItem>> items_;
};

TEST_F(FileQueryEngineTest, InitOpensOneQueryHandle) {
  EXPECT_EQ(engine_->GetState(), kEngineNotInitialised);
  InitEngine();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_NE(engine_->QueryHandle(), 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 1u);
  const Skycomm2StandinValues option = LastValues(kSmartSetOptionExport);
  EXPECT_EQ(option.values[0], engine_->QueryHandle());
  EXPECT_EQ(option.values[1], kSmartOptionQueryExtension);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(option.values[2])), u".crx");
  EXPECT_EQ(engine_->GetEngineId(), kEngineIdQueryFile);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.queryfile");
  CLSID id{};
  EXPECT_EQ(engine_->GetClassId(&id), S_OK);
  EXPECT_EQ(id, kEngineTable[0].classId);
  EXPECT_EQ(engine_->GetClassId(nullptr), E_INVALIDARG);

  engine_->Uninit();
  EXPECT_EQ(engine_->GetState(), kEngineNotInitialised);
  EXPECT_EQ(engine_->QueryHandle(), 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
  QueryItem* item = NewItem();
  EXPECT_EQ(Offer(item, 1), 0u) << "state 0 refuses";
  item->Release();
}

TEST_F(FileQueryEngineTest, InitFailsWithoutAHandle) {
  struct Case {
    bool openFails, withoutFace, nullOwner;
  };
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
    owner_.openFails = c.openFails;
    owner_.withoutCloudFace = c.withoutFace;
    EXPECT_EQ(engine_->Init(c.nullOwner ? nullptr : &owner_), E_FAIL);
    EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
    QueryItem* item = NewItem();
    EXPECT_EQ(Offer(item, 1), 0u) << "state 4 refuses";
    item->Release();
  }
  EXPECT_TRUE(owner_.cacheLookups.empty());
}

TEST_F(FileQueryEngineTest, OptionsAndFixedAnswers) {
  InitEngine();
  EXPECT_EQ(engine_->SetOption(u"GENERIC.afdmode", u"5"), S_OK);
  const Skycomm2StandinValues v = LastValues(kSetComOptionExport);
  EXPECT_EQ(v.values[0], kComOptionAfdMode);
  EXPECT_EQ(v.values[2], 5u);
  EXPECT_EQ(engine_->SetOption(u"generic.offlinemode", u"1"), S_OK);
  EXPECT_EQ(engine_->SetOption(u"zor.queryfile.other", u"1"), E_NOTIMPL);
  EXPECT_EQ(engine_->Fix(nullptr), S_OK);
  EXPECT_EQ(engine_->Reserved13(0), S_OK);
  EXPECT_EQ(engine_->ReportItem(nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(engine_->ProcessBatch(0, nullptr, 0), 1);
}

TEST_F(FileQueryEngineTest, ACacheAnswerCallsTheCallbackAtOnce) {
  InitEngine();
  owner_.cacheStatus = 0;  // a memory-cache hit
  QueryItem* item = NewItem();
  EXPECT_EQ(Offer(item), 0u);
  EXPECT_EQ(callback_.CallsOf(item), 1);
  EXPECT_EQ(ItemQueryCallback(item), nullptr) << "cleared: the callback runs once";
  owner_.cacheStatus = 1;
  owner_.cacheFound = 1;  // the smart cache knew it
  QueryItem* known = NewItem();
  EXPECT_EQ(Offer(known), 0u);
  EXPECT_EQ(callback_.CallsOf(known), 1);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  EXPECT_TRUE(owner_.tasks.empty());
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 0u);
  EXPECT_EQ(item->References(), 1u);
  EXPECT_EQ(known->References(), 1u);
}

// 94 pending items wait; the 95th flushes all of them into one urgent task.
TEST_F(FileQueryEngineTest, BatchesByCount) {
  InitEngine();
  for (int i = 0; i < 94; ++i) EXPECT_EQ(Offer(NewItem()), 1u);
  EXPECT_EQ(engine_->GetPendingCount(), 94u);
  EXPECT_TRUE(owner_.tasks.empty());
  EXPECT_EQ(Offer(NewItem()), 1u);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_TRUE(owner_.taskUrgent[0]);
  EXPECT_EQ(TaskItemCount(owner_.tasks[0]), 95u);
  EXPECT_EQ(owner_.tasks[0]->GetEngineId(), kEngineIdQueryFile);
  EXPECT_EQ(owner_.tasks[0]->GetBatchId(), 0u);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  EXPECT_EQ(owner_.RunTasks(), 1u);
  for (auto& item : items_) {
    EXPECT_EQ(callback_.CallsOf(item.get()), 1);
    EXPECT_EQ(item->References(), 1u);
  }
  ASSERT_FALSE(owner_.events.empty());
  EXPECT_EQ(std::get<0>(owner_.events.back()), kEventBatchTiming);
  EXPECT_EQ(std::get<1>(owner_.events.back()), 95u);
}

// A lone item goes at the first flush test 5000 ms (on the tick count) after the last flush.
TEST_F(FileQueryEngineTest, BatchesByAge) {
  InitEngine();
  QueryItem* item = NewItem();
  EXPECT_EQ(Offer(item), 1u);  // the first flush test starts the age
  winsim::test::AdvanceTickCount(4900);
  engine_->Notify(kNotifyTick);
  EXPECT_TRUE(owner_.tasks.empty());
  winsim::test::AdvanceTickCount(150);
  engine_->Notify(kNotifyTick);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItemCount(owner_.tasks[0]), 1u);

  // The age starts again at that flush; a forced flush does not wait for it.
  QueryItem* next = NewItem();
  EXPECT_EQ(Offer(next), 1u);
  engine_->Notify(kNotifyTick);
  EXPECT_EQ(owner_.tasks.size(), 1u);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.tasks.size(), 2u);
  QueryItem* third = NewItem();
  EXPECT_EQ(Offer(third), 1u);
  engine_->Notify(kNotifyDrain);
  EXPECT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(owner_.RunTasks(), 3u);
  for (QueryItem* i : {item, next, third}) EXPECT_EQ(callback_.CallsOf(i), 1);
}

// The net query answers from the stand-in's verdict table (by each file's own MD5); every item's
// callback runs once, after its record went to the memory cache.
TEST_F(FileQueryEngineTest, VerdictsFromTheTableAndOneCallbackPerItem) {
  const std::string bad = "MZ the bad one", good = "MZ a clean one";
  WriteVerdicts("# md5 level result text\n" + Md5Hex(bad) + " 90 2 <v>Trojan.Bad</v>\n" + Md5Hex(good) + " 0\n");
  InitEngine();
  QueryItem* badItem = NewItem(bad);
  QueryItem* goodItem = NewItem(good);
  QueryItem* unknown = NewItem("MZ never seen");
  for (QueryItem* item : {badItem, goodItem, unknown}) EXPECT_EQ(Offer(item), 1u);
  engine_->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.RunTasks(), 1u);
  EXPECT_EQ(badItem->info.record.securityLevel, 90);
  EXPECT_EQ(badItem->info.record.result, 2);
  EXPECT_EQ(std::u16string(badItem->info.GetAnswerText()), u"<v>Trojan.Bad</v>");
  EXPECT_EQ(goodItem->info.record.securityLevel, 0);
  EXPECT_EQ(goodItem->info.record.answer, 1u);
  EXPECT_EQ(unknown->info.record.securityLevel, -1);
  EXPECT_EQ(unknown->info.record.answer, 0u);
  EXPECT_EQ(std::u16string(LastNetQuery().extension), u"dsid:1");
  EXPECT_EQ(owner_.cachedRecords.size(), 3u);
  for (QueryItem* item : {badItem, goodItem, unknown}) {
    EXPECT_EQ(callback_.CallsOf(item), 1);
    EXPECT_EQ(ItemQueryCallback(item), nullptr);
    EXPECT_EQ(item->References(), 1u);
  }
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

// The owner's caches in front of the smart cache: a file the net query answered once is answered
// from the smart cache next time, without a net query.
TEST_F(FileQueryEngineTest, TheSmartCacheAnswersWithoutANetQuery) {
  const std::string bytes = "MZ cached";
  WriteVerdicts(Md5Hex(bytes) + " 75 1 <v>Risk</v>\n");
  InitEngine();
  owner_.useSmartCache = true;
  owner_.mainCache = engine_->QueryHandle();
  QueryItem* first = NewItem(bytes);
  EXPECT_EQ(Offer(first), 1u) << "unknown to the cache: pending";
  engine_->Notify(kNotifyFlush);
  owner_.RunTasks();
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u);
  QueryItem* second = NewItem(bytes);
  EXPECT_EQ(Offer(second), 0u) << "answered by the cache";
  EXPECT_EQ(callback_.CallsOf(second), 1);
  EXPECT_EQ(second->info.record.securityLevel, 75);
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u);
  EXPECT_TRUE(owner_.tasks.empty());
}

TEST_F(FileQueryEngineTest, AFailedNetQueryStillCallsEveryCallback) {
  InitEngine();
  Set("netquery", "0");
  QueryItem* a = NewItem("MZ a");
  QueryItem* b = NewItem("MZ b");
  Offer(a);
  Offer(b);
  engine_->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  IZorEngTask* task = owner_.tasks[0];
  owner_.tasks.clear();
  EXPECT_EQ(task->Run(), 1);
  task->Release();
  EXPECT_EQ(callback_.CallsOf(a), 1);
  EXPECT_EQ(callback_.CallsOf(b), 1);
  EXPECT_TRUE(owner_.cachedRecords.empty());
}

TEST_F(FileQueryEngineTest, DroppedItemsAndUnrunTasksReleaseTheirItems) {
  InitEngine();
  QueryItem* a = NewItem();
  QueryItem* b = NewItem();
  Offer(a);
  Offer(b);
  engine_->Notify(kNotifyDropPending);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  EXPECT_EQ(a->References(), 1u);
  EXPECT_EQ(b->References(), 1u);
  EXPECT_EQ(callback_.CallsOf(a), 0) << "dropped, not answered";

  QueryItem* c = NewItem();
  Offer(c);
  engine_->Notify(kNotifyFlush);
  owner_.DropTasks();  // the task manager stops: the task never runs
  EXPECT_EQ(c->References(), 1u);
  EXPECT_EQ(callback_.CallsOf(c), 0);
}

// A cancel during a slow net query ends it; the batch still hands every item on, and the engine
// stays cancelled until its next batch.
TEST_F(FileQueryEngineTest, CancelInterruptsARunningBatch) {
  InitEngine();
  Set("netdelay", "60000");
  QueryItem* item = NewItem("MZ slow");
  Offer(item);
  engine_->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  IZorEngTask* task = owner_.tasks[0];
  owner_.tasks.clear();
  HRESULT result = S_OK;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { result = task->Run(); });
  while (engine_->GetState() != kEngineWorking && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(task->Cancel(), S_OK);
  worker.join();
  task->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(callback_.CallsOf(item), 1);
  EXPECT_EQ(engine_->GetState(), kEngineCancelled);

  Set("netdelay", "0");
  engine_->Reset(&owner_);
  QueryItem* next = NewItem("MZ next");
  Offer(next);
  engine_->Notify(kNotifyFlush);
  owner_.RunTasks();
  EXPECT_EQ(engine_->GetState(), kEngineReady) << "the next batch sets working, then ready";
  EXPECT_EQ(callback_.CallsOf(next), 1);
}

// The controller's direct query with the latch: Submit, the engine batches, Wait sees every answer.
TEST_F(FileQueryEngineTest, TheLatchWaitsForADirectQueryBatch) {
  const std::string bytes = "MZ latch";
  WriteVerdicts(Md5Hex(bytes) + " 85\n");
  InitEngine();
  QueryItem a(WriteFile("a.exe", bytes)), b(WriteFile("b.exe", "MZ other"));
  CSynQuery latch;
  ASSERT_EQ(latch.Submit({&a, &b}, &owner_), 1u);
  ASSERT_EQ(owner_.tasks.size(), 1u) << "the last task's flush sent the batch";
  EXPECT_EQ(latch.Wait(10), 0u);
  std::thread worker([&] { owner_.RunTasks(); });
  EXPECT_EQ(latch.Wait(2000), 1u);
  worker.join();
  EXPECT_EQ(a.info.record.securityLevel, 85);
  EXPECT_EQ(a.References(), 1u);
  EXPECT_EQ(b.References(), 1u);
}

}  // namespace
}  // namespace pellan3::testing
