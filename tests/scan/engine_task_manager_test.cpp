// The engine task manager: settings, routing of tasks to the two pools by engine id, pause and
// resume, stop and stop-and-wait, an aborted task, the timing merge and the tick, and what a
// worker tells its task of the engine tasks waiting in its pool.
#include "scan/EngineTaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/WaitingWork.h"
#include "scan/engine_task_double.h"
#include "support/machine_fixture.h"

namespace pellan3 {
namespace {

using testing::EngineTaskDouble;
using namespace std::chrono_literals;

constexpr auto kSettle = 100ms;

template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate a task body waits on until the test opens it (or a deadline passes).
class Gate {
 public:
  void Open() { open_ = true; }
  HRESULT Wait() const {
    WaitUntil([this] { return open_.load(); });
    return S_OK;
  }

 private:
  std::atomic<bool> open_{false};
};

class HostDouble : public EngineTaskHost {
 public:
  void OnEngineTick() override { ++ticks; }
  void MergeEngineTiming(const EngineTimingMap& local) override {
    std::lock_guard<std::mutex> lock(mutex);
    EngineTimingMerge(local, timing);
    ++merges;
  }
  void OnTaskAborted(IZorEngTask* task) override {
    std::lock_guard<std::mutex> lock(mutex);
    aborted.push_back(task);
  }
  void SetWorkingMode(int mode) override {
    std::lock_guard<std::mutex> lock(mutex);
    modes.push_back(mode);
  }
  void OnThreadEnd() override { ++threadEnds; }

  std::mutex mutex;
  EngineTimingMap timing;
  std::vector<IZorEngTask*> aborted;
  std::vector<int> modes;
  int merges = 0;
  std::atomic<int> ticks{0};
  std::atomic<int> threadEnds{0};
};

EngineTaskSettings Counts(DWORD high, DWORD low) {
  EngineTaskSettings settings;
  settings.highThreadCount = high;
  settings.lowThreadCount = low;
  return settings;
}

class EngineTaskManagerTest : public testing::MachineTest {
 protected:
  HostDouble host_;
};

TEST_F(EngineTaskManagerTest, PriorityFollowsTheEngineId) {
  const struct {
    DWORD engineId;
    DWORD priority;
  } cases[] = {{0, kTaskPoolHigh},  {1, kTaskPoolHigh},  {9, kTaskPoolHigh},  {10, kTaskPoolLow}, {15, kTaskPoolLow},
               {16, kTaskPoolHigh}, {17, kTaskPoolLow},  {19, kTaskPoolLow},  {20, kTaskPoolHigh}, {21, kTaskPoolLow},
               {256, kTaskPoolLow}, {kEngineIdLowHelper, kTaskPoolLow}};
  for (const auto& c : cases) {
    EngineTaskDouble task(c.engineId);
    EXPECT_EQ(EngineTaskManager::GetTaskPriority(&task), c.priority) << "engine " << c.engineId;
  }
  EXPECT_EQ(EngineTaskManager::GetTaskPriority(nullptr), kTaskPoolLow);
}

// The one high worker is held by a blocker: a task routed to the high pool does not run until the
// blocker ends, a task routed to the low pool runs at once.
TEST_F(EngineTaskManagerTest, TasksGoToThePoolOfTheirEngine) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(1, 1));
  ASSERT_EQ(manager.Start(), S_OK);
  for (DWORD engineId : {0u, 9u, 10u, 15u, 16u, 17u, 20u, 21u, 256u, kEngineIdLowHelper}) {
    SCOPED_TRACE(::testing::Message() << "engine " << engineId);
    Gate gate;
    std::atomic<bool> blockerRunning{false};
    EngineTaskDouble blocker(1, [&] {
      blockerRunning = true;
      return gate.Wait();
    });
    EngineTaskDouble task(engineId);
    blocker.AddRef();
    task.AddRef();
    ASSERT_EQ(manager.PostTask(&blocker, false), 1);
    ASSERT_TRUE(WaitUntil([&] { return blockerRunning.load(); }));
    ASSERT_EQ(manager.PostTask(&task, false), 1);
    if (IsHighPriorityEngine(engineId)) {
      std::this_thread::sleep_for(kSettle);
      EXPECT_EQ(task.Runs(), 0);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return task.Runs() == 1; }));
    }
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return task.References() == 1 && blocker.References() == 1; }));
    EXPECT_EQ(task.Runs(), 1);
  }
  EXPECT_EQ(manager.StopAndWait(), 0);
}

// A helper may run on either pool: the low pool's helper goes to the high pool while the low pool
// has no workers; the low pool's engines' tasks do not.
TEST_F(EngineTaskManagerTest, WithoutLowWorkersOnlyHelpersRunInTheHighPool) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(1, 0));
  ASSERT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.WorkerCount(kTaskPoolLow), 0u);
  EngineTaskDouble helper(kEngineIdLowHelper);
  EngineTaskDouble lowEngine(kEngineIdRho);
  helper.AddRef();
  lowEngine.AddRef();
  ASSERT_EQ(manager.PostTask(&lowEngine, false), 1);
  ASSERT_EQ(manager.PostTask(&helper, true), 1);
  EXPECT_TRUE(WaitUntil([&] { return helper.Runs() == 1; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(lowEngine.Runs(), 0);
  EXPECT_EQ(manager.StopAndWait(), 0);
  manager.DestroyQueues();
  EXPECT_EQ(helper.References(), 1u);
  EXPECT_EQ(lowEngine.References(), 1u) << "released unrun with its queue";
  EXPECT_EQ(lowEngine.Runs(), 0);
}

TEST_F(EngineTaskManagerTest, WithoutHighWorkersEveryTaskRunsInTheLowPool) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(0, 1));
  ASSERT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.WorkerCount(kTaskPoolHigh), 0u);
  EXPECT_EQ(manager.WorkerCount(kTaskPoolLow), 1u);
  std::deque<EngineTaskDouble> tasks;
  for (DWORD engineId : {1u, 16u, 20u, 14u}) tasks.emplace_back(engineId);
  for (EngineTaskDouble& task : tasks) ASSERT_EQ(manager.PostTask(&task, false), 1);
  EXPECT_TRUE(WaitUntil([&] { return tasks.back().References() == 0; }));
  EXPECT_EQ(manager.StopAndWait(), 0);
  for (const EngineTaskDouble& task : tasks) {
    EXPECT_EQ(task.Runs(), 1);
    EXPECT_EQ(task.References(), 0u);
  }
  EXPECT_EQ(manager.WorkerCount(kTaskPoolLow), 0u);
}

TEST_F(EngineTaskManagerTest, SettingsComeFromSectionMainWithThreadCountsClamped) {
  WriteHostFile("drive_c/engsetting.ini",
                "[Main]\r\nInsertThreshold=2\r\nHighQueueSize=7\r\nLowQueueSize=9\r\n"
                "HighThreadCount=25\r\nLowThreadCount=-3\r\n");
  EngineTaskManager manager;
  EXPECT_EQ(manager.LoadQueueSettings(&host_, u"C:\\engsetting.ini"), 0);
  EXPECT_EQ(manager.Settings().insertThreshold, 2);
  EXPECT_EQ(manager.Settings().highQueueSize, 7);
  EXPECT_EQ(manager.Settings().lowQueueSize, 9);
  EXPECT_EQ(manager.Settings().highThreadCount, kMaxPoolThreads);
  EXPECT_EQ(manager.Settings().lowThreadCount, 0u);
  ASSERT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.WorkerCount(kTaskPoolHigh), kMaxPoolThreads);
  EXPECT_EQ(manager.WorkerCount(kTaskPoolLow), 0u);
  EXPECT_EQ(manager.StopAndWait(), 0);

  // Sizes beyond the largest ring are capped, so both queues exist.
  WriteHostFile("drive_c/huge.ini", "[Main]\r\nHighQueueSize=100000000\r\nLowQueueSize=2147483647\r\n");
  EngineTaskManager huge;
  huge.LoadQueueSettings(&host_, u"C:\\huge.ini");
  EXPECT_EQ(huge.Settings().highQueueSize, kMaxTaskQueueCapacity);
  EXPECT_EQ(huge.Settings().lowQueueSize, kMaxTaskQueueCapacity);
  ASSERT_EQ(huge.Start(), S_OK);
  EXPECT_EQ(huge.StopAndWait(), 0);

  EngineTaskManager defaults;
  defaults.LoadQueueSettings(&host_, u"C:\\missing\\engsetting.ini");
  EXPECT_EQ(defaults.Settings().insertThreshold, 1);
  EXPECT_EQ(defaults.Settings().highQueueSize, 5000);
  EXPECT_EQ(defaults.Settings().lowQueueSize, 6000);
  EXPECT_EQ(defaults.Settings().highThreadCount, 3u);
  EXPECT_EQ(defaults.Settings().lowThreadCount, 3u);
}

TEST_F(EngineTaskManagerTest, StartFailsWhenAPoolWithWorkersHasNoQueue) {
  EngineTaskSettings settings = Counts(1, 1);
  settings.lowQueueSize = 0;
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, settings);
  EXPECT_EQ(manager.Start(), E_FAIL);
  EXPECT_EQ(manager.StopAndWait(), 0);
}

TEST_F(EngineTaskManagerTest, PostAfterStopConsumesTheCallersReference) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(1, 1));
  ASSERT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.Stop(), 0);
  for (bool urgent : {false, true}) {
    EngineTaskDouble task(1);
    task.AddRef();
    EXPECT_EQ(manager.PostTask(&task, urgent), 0);
    EXPECT_EQ(task.References(), 1u);
    EXPECT_EQ(task.Runs(), 0);
  }
  EXPECT_EQ(manager.PostTask(nullptr, false), 0);
  EXPECT_EQ(manager.StopAndWait(), 0);
}

TEST_F(EngineTaskManagerTest, PauseHoldsPostsAndWorkersUntilResume) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(1, 1));
  ASSERT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.Pause(), 1);
  EngineTaskDouble ordinary(1), urgent(14);
  std::atomic<int> posted{0};
  std::thread scanThread([&] { posted += manager.PostTask(&ordinary, false); });
  std::thread engineThread([&] { posted += manager.PostTask(&urgent, true); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(posted.load(), 0);
  EXPECT_EQ(manager.Resume(), 1);
  scanThread.join();
  engineThread.join();
  EXPECT_EQ(posted.load(), 2);
  EXPECT_TRUE(WaitUntil([&] { return ordinary.References() == 0 && urgent.References() == 0; }));
  EXPECT_EQ(ordinary.Runs(), 1);
  EXPECT_EQ(urgent.Runs(), 1);

  // A post held by a pause answers 0 once the manager stops.
  manager.Pause();
  EngineTaskDouble held(1);
  held.AddRef();
  std::atomic<int> answer{-1};
  std::thread heldThread([&] { answer = manager.PostTask(&held, false); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(answer.load(), -1);
  manager.Stop();
  heldThread.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(held.References(), 1u);
  EXPECT_EQ(held.Runs(), 0);
  EXPECT_EQ(manager.StopAndWait(), 0);
}

// Two tasks run until they are cancelled; three more wait in the queue.
TEST_F(EngineTaskManagerTest, StopCancelsRunningTasksOnceAndReleasesQueuedOnesUnrun) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(0, 2));
  ASSERT_EQ(manager.Start(), S_OK);
  std::deque<EngineTaskDouble> running;
  for (int i = 0; i < 2; ++i) {
    running.emplace_back(14, [&running, i] {
      WaitUntil([&] { return running[static_cast<size_t>(i)].Cancels() > 0; });
      return S_OK;
    });
  }
  for (EngineTaskDouble& task : running) ASSERT_EQ(manager.PostTask(&task, false), 1);
  ASSERT_TRUE(WaitUntil([&] { return running[0].Runs() == 1 && running[1].Runs() == 1; }));
  std::deque<EngineTaskDouble> queued(3);
  for (EngineTaskDouble& task : queued) ASSERT_EQ(manager.PostTask(&task, false), 1);

  EXPECT_EQ(manager.Stop(), 0);
  for (const EngineTaskDouble& task : queued) {
    EXPECT_EQ(task.References(), 0u);
    EXPECT_EQ(task.Runs(), 0);
  }
  EXPECT_EQ(manager.StopAndWait(), 0);
  for (const EngineTaskDouble& task : running) {
    EXPECT_EQ(task.Cancels(), 1);
    EXPECT_EQ(task.References(), 0u);
  }
  EXPECT_EQ(manager.WorkerCount(kTaskPoolLow), 0u);
  // Both workers and the monitor ended and said so; a second wait finds nothing to wait for.
  EXPECT_EQ(host_.threadEnds.load(), 3);
  EXPECT_EQ(manager.StopAndWait(), 0);
}

// An aborted run stops the manager: its task goes to the owner and is released, its time is
// recorded, the other worker leaves after its current task, and what is still queued is only
// released at the stop.
TEST_F(EngineTaskManagerTest, AnAbortedTaskStopsTheWorkersAndIsHandedToTheOwner) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(0, 2));
  manager.SetFsapiMode(3, 1);
  ASSERT_EQ(manager.Start(), S_OK);
  Gate gate;
  std::atomic<bool> slowRunning{false};
  EngineTaskDouble slow(15, [&] {
    slowRunning = true;
    return gate.Wait();
  });
  EngineTaskDouble aborting(23, [] { return E_ABORT; });
  EngineTaskDouble later(15);
  ASSERT_EQ(manager.PostTask(&slow, false), 1);
  ASSERT_TRUE(WaitUntil([&] { return slowRunning.load(); }));
  ASSERT_EQ(manager.PostTask(&aborting, false), 1);
  ASSERT_TRUE(WaitUntil([&] { return aborting.References() == 0; }));
  {
    std::lock_guard<std::mutex> lock(host_.mutex);
    ASSERT_EQ(host_.aborted.size(), 1u);
    EXPECT_EQ(host_.aborted[0], &aborting);
  }
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return slow.References() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return host_.threadEnds.load() == 2; }));
  // The queues still take tasks, but no worker runs them any more.
  ASSERT_EQ(manager.PostTask(&later, false), 1);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(later.Runs(), 0);
  EXPECT_EQ(manager.StopAndWait(), 0);
  EXPECT_EQ(later.References(), 0u);
  EXPECT_EQ(later.Runs(), 0);

  std::lock_guard<std::mutex> lock(host_.mutex);
  EXPECT_EQ(host_.merges, 2);
  ASSERT_EQ(host_.timing.count(23), 1u);
  EXPECT_EQ(host_.timing.at(23).count, 1u);
  EXPECT_EQ(host_.timing.at(15).count, 1u);
  // Each worker set the working mode when it began and cleared it when it left.
  std::vector<int> modes = host_.modes;
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<int>{0, 0, 3, 3}));
}

// A worker tells the task it runs whether engines' tasks wait in its own pool (what a helper
// that gives way asks): a helper on the low pool is not told of the high pool's waiting task,
// is told of an engine task queued to its own pool, and once it ends that task runs. Outside a
// worker nothing waits.
TEST_F(EngineTaskManagerTest, AWorkerTellsItsTaskWhetherEngineTasksWaitInItsPool) {
  EXPECT_FALSE(WorkWaitsForThisWorker());
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(1, 1));
  ASSERT_EQ(manager.Start(), S_OK);
  Gate releaseHigh;
  EngineTaskDouble highBusy(kEngineIdCloudQuery, [&] { return releaseHigh.Wait(); });
  EngineTaskDouble highWaiting(kEngineIdCloudQuery);
  ASSERT_EQ(manager.PostTask(&highBusy, false), 1);
  ASSERT_TRUE(WaitUntil([&] { return highBusy.Runs() == 1; }));
  ASSERT_EQ(manager.PostTask(&highWaiting, false), 1);  // waits: the high pool's worker is busy

  std::atomic<bool> helping{false}, toldAtFirst{true}, endedWhenTold{false};
  EngineTaskDouble helper(kEngineIdLowHelper, [&] {
    toldAtFirst = WorkWaitsForThisWorker();
    helping = true;
    endedWhenTold = WaitUntil([] { return WorkWaitsForThisWorker(); });
    return S_OK;
  });
  EngineTaskDouble script(kEngineIdJol);
  ASSERT_EQ(manager.PostTask(&helper, true), 1);
  ASSERT_TRUE(WaitUntil([&] { return helping.load(); }));
  EXPECT_FALSE(toldAtFirst.load()) << "the high pool's waiting task is not this worker's";
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(helper.References(), 1u) << "still helping";
  ASSERT_EQ(manager.PostTask(&script, false), 1);
  EXPECT_TRUE(WaitUntil([&] { return script.Runs() == 1; })) << "the helper gave its worker back";
  EXPECT_TRUE(endedWhenTold.load());
  releaseHigh.Open();
  EXPECT_TRUE(WaitUntil([&] { return highWaiting.Runs() == 1; }));
  EXPECT_EQ(manager.StopAndWait(), 0);
}

TEST_F(EngineTaskManagerTest, WorkersMergeTheirTimingsAndTheMonitorTicks) {
  EngineTaskManager manager;
  manager.LoadQueueSettings(&host_, Counts(2, 2));
  ASSERT_EQ(manager.Start(), S_OK);
  constexpr int kTasks = 40;
  std::deque<EngineTaskDouble> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.emplace_back(i % 2 == 0 ? kEngineIdRho : kEngineIdCloudVyx);
  // Helpers of other tasks' runs run too, but are not timed as runs of their own.
  for (int i = 0; i < 4; ++i) tasks.emplace_back(i % 2 == 0 ? kEngineIdHelper : kEngineIdLowHelper);
  for (EngineTaskDouble& task : tasks) ASSERT_EQ(manager.PostTask(&task, task.GetEngineId() == kEngineIdRho), 1);
  EXPECT_TRUE(WaitUntil([&] { return host_.ticks.load() >= 1; }, 3000ms));
  EXPECT_TRUE(WaitUntil([&] {
    for (const EngineTaskDouble& task : tasks) {
      if (task.References() != 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(manager.StopAndWait(), 0);
  {
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.merges, 4);
    ASSERT_EQ(host_.timing.size(), 2u) << "no record for the helpers";
    EXPECT_EQ(host_.timing.at(kEngineIdRho).count, static_cast<DWORD>(kTasks / 2));
    EXPECT_EQ(host_.timing.at(kEngineIdCloudVyx).count, static_cast<DWORD>(kTasks / 2));
  }
  // A restart after the queues are made again works the same way.
  manager.DestroyQueues();
  manager.LoadQueueSettings(&host_, Counts(1, 1));
  EXPECT_EQ(manager.Start(), S_OK);
  EXPECT_EQ(manager.StopAndWait(), 0);
}

}  // namespace
}  // namespace pellan3
