// The sharing of one batch's per-item work: a helper serves the fan-outs it was given in their
// order, each item of each done exactly once; a helper's cancel stops only the fan-out it is on
// and lets it take up no other; the batch's own worker asks for helpers that serve the fan-outs
// its companions name (its own first when they leave it out), before its first item when asked to
// help at once; a helper that gives way ends between items once engines' tasks wait.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/WaitingWork.h"
#include "engines/ItemFanOut.h"
#include "support/fake_main_controller.h"

namespace pellan3::testing {
namespace {

// What was worked on, in order: fan-out name and item index.
using Step = std::pair<char, DWORD>;

class WorkLog {
 public:
  void Add(char name, DWORD index) {
    std::lock_guard<std::mutex> guard(lock_);
    steps_.emplace_back(name, index);
  }
  std::vector<Step> Steps() {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
  }

 private:
  std::mutex lock_;
  std::vector<Step> steps_;
};

// A fan-out of `count` items named `name` whose work logs the item and then runs `also` (if any).
CItemFanOut* LoggingFanOut(char name, DWORD count, WorkLog& log, std::function<void(DWORD)> also = {}) {
  return CItemFanOut::Create(count, [name, &log, also](DWORD index) {
    log.Add(name, index);
    if (also) also(index);
  });
}

// A helper serves its fan-outs in the order given: the first until it has nothing left to claim,
// then the next; each item once. The fan-outs' own workers then find nothing left.
TEST(ItemFanOutTest, AHelperServesItsFanOutsInOrderEachItemOnce) {
  WorkLog log;
  CItemFanOut* older = LoggingFanOut('A', 3, log);
  CItemFanOut* newer = LoggingFanOut('B', 2, log);
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  CItemFanOutHelper* helper = CItemFanOutHelper::Create({older, newer}, kEngineIdLowHelper);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->GetEngineId(), kEngineIdLowHelper);
  EXPECT_EQ(helper->Run(), S_OK);
  helper->Release();
  EXPECT_EQ(log.Steps(), (std::vector<Step>{{'A', 0}, {'A', 1}, {'A', 2}, {'B', 0}, {'B', 1}}));
  EXPECT_TRUE(older->Run(nullptr, 0).empty()) << "every item was started";
  EXPECT_TRUE(newer->Run(nullptr, 0).empty());
  EXPECT_EQ(log.Steps().size(), 5u) << "no item done twice";
  older->Release();
  newer->Release();
  EXPECT_EQ(CItemFanOutHelper::Create({}, kEngineIdHelper), nullptr) << "a helper serves something";
}

// A helper that gives way asks, before each item it claims, whether engines' tasks wait for its
// worker, and ends when they do, taking up no later fan-out; the items it leaves are its batch's
// worker's (not reported as never started). A helper that does not give way serves on.
TEST(ItemFanOutTest, AHelperThatGivesWayEndsBetweenItemsOnceWorkWaits) {
  enum class Waits { kNever, kFromTheStart, kAfterTheSecondItem };
  const struct {
    bool givesWay;
    Waits waits;
    std::vector<Step> helperSteps;
  } cases[] = {
      {true, Waits::kNever, {{'A', 0}, {'A', 1}, {'A', 2}, {'B', 0}}},
      {true, Waits::kFromTheStart, {}},
      {true, Waits::kAfterTheSecondItem, {{'A', 0}, {'A', 1}}},
      {false, Waits::kFromTheStart, {{'A', 0}, {'A', 1}, {'A', 2}, {'B', 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.givesWay ? "gives way" : "stays") + ", case " + std::to_string(static_cast<int>(c.waits)));
    std::atomic<int> waitingWork{c.waits == Waits::kFromTheStart ? 1 : 0};
    SetWaitingWorkCount(&waitingWork);
    WorkLog log;
    CItemFanOut* first = LoggingFanOut('A', 3, log, [&](DWORD index) {
      if (index == 1 && c.waits == Waits::kAfterTheSecondItem) waitingWork = 1;
    });
    CItemFanOut* later = LoggingFanOut('B', 1, log);
    ASSERT_TRUE(first != nullptr && later != nullptr);
    CItemFanOutHelper* helper = CItemFanOutHelper::Create({first, later}, kEngineIdLowHelper, c.givesWay);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->Run(), S_OK);
    helper->Release();
    EXPECT_EQ(log.Steps(), c.helperSteps);
    SetWaitingWorkCount(nullptr);
    // The batches' own workers do what is left, all of it started.
    EXPECT_TRUE(first->Run(nullptr, 0).empty());
    EXPECT_TRUE(later->Run(nullptr, 0).empty());
    EXPECT_EQ(log.Steps().size(), 4u) << "each item once";
    first->Release();
    later->Release();
  }
}

// A cancel of a helper (the task manager's stop) stops the fan-out it is working on, so no
// further item of it starts, and it takes up no later fan-out; an earlier one is not stopped.
TEST(ItemFanOutTest, ACancelledHelperStopsTheFanOutItIsOnAndTakesUpNoOther) {
  WorkLog log;
  CItemFanOutHelper* helper = nullptr;
  CItemFanOut* first = LoggingFanOut('A', 1, log);
  CItemFanOut* cancelledOn = LoggingFanOut('B', 3, log, [&helper](DWORD index) {
    if (index == 0) {
      EXPECT_EQ(helper->Cancel(), S_OK);
    }
  });
  CItemFanOut* later = LoggingFanOut('C', 2, log);
  ASSERT_TRUE(first != nullptr && cancelledOn != nullptr && later != nullptr);
  helper = CItemFanOutHelper::Create({first, cancelledOn, later}, kEngineIdHelper);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->Run(), S_OK);
  EXPECT_EQ(log.Steps(), (std::vector<Step>{{'A', 0}, {'B', 0}}));
  EXPECT_FALSE(first->Stopped());
  EXPECT_TRUE(cancelledOn->Stopped());
  EXPECT_EQ(cancelledOn->Run(nullptr, 0), (std::vector<DWORD>{1, 2})) << "reported as never started";
  EXPECT_FALSE(later->Stopped());
  EXPECT_TRUE(later->Run(nullptr, 0).empty()) << "its own worker does its items";
  EXPECT_EQ(log.Steps().back(), (Step{'C', 1}));
  helper->Release();
  for (CItemFanOut* fanOut : {first, cancelledOn, later}) fanOut->Release();
}

// The batch's worker asks for helpers once its own work has lasted a while; while it works on its
// second item a helper runs on another worker. What that helper serves, by what the companions
// name: an older fan-out before the batch's own remaining item; the batch's own first when the
// companions leave it out; only the batch's own without companions.
TEST(ItemFanOutTest, TheBatchsHelpersServeWhatItsCompanionsNameInTheirOrder) {
  enum class Companions { kOlderThenOwn, kOlderOnly, kNone };
  const struct {
    Companions companions;
    std::vector<Step> helperSteps;
  } cases[] = {
      {Companions::kOlderThenOwn, {{'O', 0}, {'O', 1}, {'N', 2}}},
      {Companions::kOlderOnly, {{'N', 2}, {'O', 0}, {'O', 1}}},
      {Companions::kNone, {{'N', 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.companions));
    FakeMainController owner;
    WorkLog batchLog, helperLog;
    CItemFanOut* older = LoggingFanOut('O', 2, helperLog);
    CItemFanOut* batch = nullptr;
    const std::thread::id batchThread = std::this_thread::get_id();
    batch = CItemFanOut::Create(3, [&](DWORD index) {
      (std::this_thread::get_id() == batchThread ? batchLog : helperLog).Add('N', index);
      if (std::this_thread::get_id() != batchThread) return;
      if (index == 0) std::this_thread::sleep_for(CItemFanOut::kHelpAfter + std::chrono::milliseconds(1));
      if (index != 1) return;
      IZorEngTask* helper = owner.TakeHelper();
      ASSERT_NE(helper, nullptr) << "helpers were asked for after the first item";
      std::thread([helper] { EXPECT_EQ(helper->Run(), S_OK); }).join();
      helper->Release();
    });
    ASSERT_TRUE(older != nullptr && batch != nullptr);
    CItemFanOut::Companions companions;
    if (c.companions == Companions::kOlderThenOwn) {
      companions = [&] {
        older->AddRef();
        batch->AddRef();
        return std::vector<CItemFanOut*>{older, batch};
      };
    } else if (c.companions == Companions::kOlderOnly) {
      companions = [&] {
        older->AddRef();
        return std::vector<CItemFanOut*>{older};
      };
    }
    EXPECT_TRUE(batch->Run(&owner, 2, companions).empty());
    EXPECT_EQ(batchLog.Steps(), (std::vector<Step>{{'N', 0}, {'N', 1}}));
    EXPECT_EQ(helperLog.Steps(), c.helperSteps);
    // The other helper asked for was queued to the other pool and finds nothing left.
    IZorEngTask* second = owner.TakeHelper();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetEngineId(), kEngineIdLowHelper);
    EXPECT_EQ(second->Run(), S_OK);
    second->Release();
    EXPECT_EQ(helperLog.Steps(), c.helperSteps);
    EXPECT_EQ(owner.TakeHelper(), nullptr);
    older->Release();
    batch->Release();
  }
}

// Asked to help at once (the caller knows the items are long work), the batch's worker queues its
// helpers before it works on its first item; otherwise its first item is its own alone.
TEST(ItemFanOutTest, HelpAtOnceQueuesTheHelpersBeforeTheFirstItem) {
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "at once" : "after a while");
    FakeMainController owner;
    std::size_t queuedAtFirst = 99;
    CItemFanOut* batch = CItemFanOut::Create(3, [&](DWORD index) {
      if (index != 0) return;
      std::lock_guard<std::mutex> guard(owner.lock);
      queuedAtFirst = owner.helperTasks.size();
    });
    ASSERT_NE(batch, nullptr);
    EXPECT_TRUE(batch->Run(&owner, 2, {}, atOnce).empty());
    EXPECT_EQ(queuedAtFirst, atOnce ? 2u : 0u);
    batch->Release();
  }
}

}  // namespace
}  // namespace pellan3::testing
