// The batching base of the cloud engines and its task, through a small engine built on them: the
// size and age limits on the injected tick count, the most items a task takes, the engine's gate
// (go, wait, refuse), the Notify codes, and the references of items through pending list, task and
// batch: every item ends with the reference it started with, reported or released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engines/CloudBatchEngine.h"
#include "engines/CloudBatchTask.h"
#include "engines/recording_item.h"
#include "support/fake_main_controller.h"
#include "support/machine_fixture.h"
#include "winsim/timectl.h"

namespace pellan3::testing {
namespace {

// A batching engine whose resource gate is scripted and whose batch reports every item back.
class GatedEngine final : public CCloudBatchEngine {
 public:
  explicit GatedEngine(const CloudBatchLimits& limits) : CCloudBatchEngine(limits) {}

  HRESULT Init(IMainController* owner) override {
    KeepOwner(owner);
    ClearBatchAge();
    state_.Set(kEngineReady);
    return S_OK;
  }
  HRESULT Uninit() override {
    DropPending();
    state_.Set(kEngineNotInitialised);
    return S_OK;
  }
  HRESULT Reset(IMainController* owner) override { return Init(owner); }
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override { return SetSharedOption(name, value); }
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override {
    *pending = 0;
    if (item == nullptr || !Accepting()) return 1;
    *pending = 1;
    AddPending(item);
    return static_cast<HRESULT>(Flush(false));
  }
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      batches.emplace_back(batchId, count);
    }
    FinishUnexamined(items, count);
    return S_OK;
  }
  HRESULT Cancel(DWORD batchId) override {
    cancelled.push_back(batchId);
    return S_OK;
  }
  DWORD GetEngineId() override { return kEngineIdLevelCorrect; }
  LPCWSTR GetEngineName() override { return u"zor.test"; }
  void OnBatchDropped(DWORD batchId) override {
    std::lock_guard<std::mutex> guard(lock);
    dropped.push_back(batchId);
  }

  BatchGate gate = BatchGate::kGo;
  std::mutex lock;
  DWORD nextBatch = 0;
  std::vector<std::pair<DWORD, DWORD>> batches;  // batch id, item count
  std::vector<DWORD> dropped, released, cancelled;

 private:
  ~GatedEngine() override = default;
  BatchGate AcquireBatch(DWORD* batchId) override {
    if (gate == BatchGate::kGo) *batchId = ++nextBatch;
    return gate;
  }
  void ReleaseBatch(DWORD batchId) override { released.push_back(batchId); }
};

DWORD TaskItems(IZorEngTask* task) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(task->GetProperty(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_UINT);
  return v.uintVal;
}

class CloudBatchEngineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::test::SetTickCount(50000);
  }
  void TearDown() override {
    owner_.DropTasks();
    for (GatedEngine* engine : engines_) EXPECT_EQ(engine->Release(), 0u);
    ReleaseDone();
    for (auto& item : items_) EXPECT_EQ(item->References(), 1u) << "every reference given back";
    winsim::test::ResetClock();
    MachineTest::TearDown();
  }
  GatedEngine* NewEngine(const CloudBatchLimits& limits) {
    engines_.push_back(new GatedEngine(limits));
    EXPECT_EQ(engines_.back()->Init(&owner_), S_OK);
    return engines_.back();
  }
  // A new item with one reference for the engine.
  RecordingItem* NewItem() {
    items_.push_back(std::make_unique<RecordingItem>());
    items_.back()->AddRef();
    return items_.back().get();
  }
  DWORD Offer(GatedEngine* engine, int count, HRESULT expected = S_OK) {
    DWORD pending = 0;
    for (int i = 0; i < count; ++i) EXPECT_EQ(engine->AddItem(NewItem(), &pending), expected);
    return pending;
  }
  // Gives back the references the owner received with reported items.
  void ReleaseDone() {
    for (auto& [engineId, item] : owner_.doneItems) item->Release();
    owner_.doneItems.clear();
  }

  FakeMainController owner_;
  std::vector<GatedEngine*> engines_;
  std::vector<std::unique_ptr<RecordingItem>> items_;
};

// The size limit and the most items one task takes.
TEST_F(CloudBatchEngineTest, SizeLimitAndItemsPerTask) {
  struct Case {
    DWORD batchSize, maxPerTask;
    int offered;
    std::vector<DWORD> taskSizes;
    DWORD left;
  };
  const Case cases[] = {
      {5, 0, 4, {}, 4},      // below the size: waits
      {5, 0, 5, {5}, 0},     // the fifth item flushes all
      {5, 3, 5, {3}, 2},     // a task takes at most three; the rest waits
      {5, 3, 9, {3, 3}, 3},  // two items more reach the size again
  };
  for (const Case& c : cases) {
    GatedEngine* engine = NewEngine({c.batchSize, 60000, c.maxPerTask, false});
    owner_.DropTasks();
    owner_.taskUrgent.clear();
    Offer(engine, c.offered);
    std::vector<DWORD> sizes;
    for (IZorEngTask* task : owner_.tasks) sizes.push_back(TaskItems(task));
    EXPECT_EQ(sizes, c.taskSizes) << c.batchSize << "/" << c.maxPerTask << "/" << c.offered;
    EXPECT_EQ(engine->GetPendingCount(), c.left);
    for (bool urgent : owner_.taskUrgent) EXPECT_FALSE(urgent) << "QueueItem for a non-urgent engine";
    engine->Notify(kNotifyDropPending);
  }
}

// The age limit on the tick count, restarted by each flush; codes 1 and 2 do not wait for it.
TEST_F(CloudBatchEngineTest, AgeLimitOnTheTickAndForcedFlushes) {
  GatedEngine* engine = NewEngine({100, 30000, 0, true});
  EXPECT_EQ(Offer(engine, 1), 1u);  // the first flush test starts the age
  // The tick count also runs on in real time: a second short of the limit leaves room for that.
  winsim::test::AdvanceTickCount(29000);
  engine->Notify(kNotifyTick);
  EXPECT_TRUE(owner_.tasks.empty());
  winsim::test::AdvanceTickCount(1000);
  engine->Notify(kNotifyTick);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_TRUE(owner_.taskUrgent[0]) << "QueueItemSync for an urgent engine";

  Offer(engine, 1);
  engine->Notify(kNotifyTick);
  EXPECT_EQ(owner_.tasks.size(), 1u) << "the age started again at the flush";
  engine->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.tasks.size(), 2u);
  Offer(engine, 2);
  engine->Notify(kNotifyDrain);
  ASSERT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(TaskItems(owner_.tasks[2]), 2u);
  engine->Notify(kNotifyFlush);
  EXPECT_EQ(owner_.tasks.size(), 3u) << "nothing pending: no empty task";

  // A reset forgets the age: the next test starts it anew.
  Offer(engine, 1);
  winsim::test::AdvanceTickCount(40000);
  engine->Reset(&owner_);
  Offer(engine, 1);
  EXPECT_EQ(owner_.tasks.size(), 3u);
  EXPECT_EQ(owner_.RunTasks(), 3u);
  EXPECT_EQ(owner_.doneItems.size(), 4u);
}

// The engine's gate: "wait" keeps the items quietly, "refuse" answers 1; neither restarts the age.
TEST_F(CloudBatchEngineTest, TheGateDecidesWhetherATaskIsMade) {
  GatedEngine* engine = NewEngine({3, 60000, 0, false});
  engine->gate = CCloudBatchEngine::BatchGate::kWait;
  Offer(engine, 2);
  DWORD pending = 0;
  EXPECT_EQ(engine->AddItem(NewItem(), &pending), S_OK) << "due, but nothing free: still 0";
  EXPECT_EQ(pending, 1u);
  engine->gate = CCloudBatchEngine::BatchGate::kRefuse;
  EXPECT_EQ(engine->AddItem(NewItem(), &pending), 1);
  EXPECT_EQ(engine->Flush(true), 1u);
  EXPECT_TRUE(owner_.tasks.empty());
  EXPECT_EQ(engine->GetPendingCount(), 4u);
  engine->gate = CCloudBatchEngine::BatchGate::kGo;
  EXPECT_EQ(engine->Flush(false), 0u) << "four pending reach the size";
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItems(owner_.tasks[0]), 4u);
  EXPECT_EQ(owner_.tasks[0]->GetBatchId(), 1u);
  EXPECT_EQ(owner_.tasks[0]->GetEngineId(), kEngineIdLevelCorrect);
}

// Items leave the engine exactly once: dropped, through a task that never runs, or reported.
TEST_F(CloudBatchEngineTest, EveryItemReferenceComesBackOnce) {
  GatedEngine* engine = NewEngine({10, 60000, 0, false});
  Offer(engine, 3);
  EXPECT_EQ(engine->Notify(kNotifyDropPending), S_OK);
  EXPECT_EQ(engine->GetPendingCount(), 0u);
  for (auto& item : items_) EXPECT_EQ(item->References(), 1u);

  // A drained task releases its items and gives its batch back; a run one does not.
  Offer(engine, 2);
  engine->Notify(kNotifyFlush);
  Offer(engine, 2);
  engine->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.tasks.size(), 2u);
  IZorEngTask* run = owner_.tasks[0];
  IZorEngTask* drained = owner_.tasks[1];
  owner_.tasks.clear();
  EXPECT_EQ(run->Run(), S_OK);
  EXPECT_EQ(run->Run(), E_FAIL) << "a task runs once";
  EXPECT_EQ(TaskItems(run), 0u);
  EXPECT_EQ(run->Cancel(), S_OK);
  run->Release();
  drained->Release();
  EXPECT_EQ(engine->dropped, std::vector<DWORD>{2});
  EXPECT_EQ(engine->cancelled, std::vector<DWORD>{1});
  EXPECT_EQ(owner_.doneItems.size(), 2u);
  for (auto& [engineId, item] : owner_.doneItems) EXPECT_EQ(engineId, kEngineIdLevelCorrect);

  // Without an owner the engine takes nothing: the item stays the caller's.
  engine->Reset(nullptr);
  DWORD pending = 7;
  EXPECT_EQ(engine->AddItem(NewItem(), &pending), 1);
  EXPECT_EQ(pending, 0u);
  items_.back()->Release();
  EXPECT_EQ(engine->GetPendingCount(), 0u);
}

TEST_F(CloudBatchEngineTest, TaskAndEngineIdentity) {
  GatedEngine* engine = NewEngine({1, 60000, 0, false});
  Offer(engine, 1);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  IZorEngTask* task = owner_.tasks[0];
  void* face = nullptr;
  EXPECT_EQ(task->QueryInterface(IID_IZorEngTask, &face), S_OK);
  EXPECT_EQ(face, task);
  task->Release();
  EXPECT_EQ(task->QueryInterface(IID_IEngineBase, &face), E_NOINTERFACE);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(task->GetProperty(2, &v), E_NOTIMPL);
  EXPECT_EQ(task->GetProperty(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(task->SetProperty(1, &v), E_NOTIMPL);

  EXPECT_EQ(engine->QueryInterface(IID_IEngineBase, &face), S_OK);
  EXPECT_EQ(face, static_cast<IEngineBase*>(engine));
  engine->Release();
  EXPECT_EQ(engine->QueryInterface(IID_IZorEngTask, &face), E_NOINTERFACE);
  CLSID id{};
  EXPECT_EQ(engine->GetClassId(&id), S_OK);
  EXPECT_EQ(id, kEngineTable[7].classId);
  EXPECT_EQ(engine->GetClassId(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine->SetOption(u"GENERIC.OfflineMode", u"1"), S_OK);
  EXPECT_EQ(engine->SetOption(u"generic.afdmode", u"3"), S_OK) << "accepted without a cloud binding";
  EXPECT_EQ(engine->SetOption(u"zor.test.other", u"1"), E_NOTIMPL);
  EXPECT_EQ(engine->SetOption(nullptr, u"1"), E_NOTIMPL);
  EXPECT_EQ(engine->Fix(nullptr), S_OK);
  EXPECT_EQ(engine->Reserved13(0), S_OK);
  EXPECT_EQ(engine->ReportItem(nullptr, nullptr), E_NOTIMPL);

  engine->Uninit();
  DWORD pending = 7;
  EXPECT_EQ(engine->AddItem(NewItem(), &pending), 1) << "state 0 refuses";
  EXPECT_EQ(pending, 0u);
  items_.back()->Release();
}

// Dispatching threads, the tick and a worker at the same time: no item is lost or reported twice.
TEST_F(CloudBatchEngineTest, ConcurrentOffersTicksAndBatches) {
  GatedEngine* engine = NewEngine({7, 1, 5, false});
  constexpr int kThreads = 4, kPerThread = 200;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    items_.push_back(std::make_unique<RecordingItem>());
    items_.back()->AddRef();
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      owner_.RunTasks();
      engine->Notify(kNotifyTick);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> offerers;
  for (int t = 0; t < kThreads; ++t) {
    offerers.emplace_back([&, t] {
      DWORD pending = 0;
      for (int i = 0; i < kPerThread; ++i) engine->AddItem(items_[t * kPerThread + i].get(), &pending);
    });
  }
  for (std::thread& t : offerers) t.join();
  done.store(true);
  worker.join();
  while (engine->GetPendingCount() != 0) engine->Notify(kNotifyFlush);
  owner_.RunTasks();
  EXPECT_EQ(owner_.doneItems.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::size_t batched = 0;
  for (auto& [batchId, count] : engine->batches) {
    EXPECT_LE(count, 5u);
    batched += count;
  }
  EXPECT_EQ(batched, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace pellan3::testing
