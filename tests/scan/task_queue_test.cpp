// The bounded task queue: creation rules, the insert threshold's hysteresis, the urgent list,
// the pause gates, stop and destroy.
#include "scan/TaskQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "scan/engine_task_double.h"

namespace pellan3 {
namespace {

using testing::EngineTaskDouble;
using namespace std::chrono_literals;

// How long a thread that should stay blocked is given to show it is not.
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

IZorEngTask* PopNow(TaskQueue& queue) {
  IZorEngTask* task = nullptr;
  EXPECT_EQ(queue.Pop(&task), TaskQueue::PopResult::kTask);
  return task;
}

struct CreateCase {
  int capacity;
  int threshold;
  int expected;
};

TEST(TaskQueueTest, CreateRefusesBadSizesAndASecondCreate) {
  const CreateCase cases[] = {{0, -1, 0},
                              {-5, -10, 0},
                              {5, 5, 0},
                              {5, 6, 0},
                              {5, 4, 1},
                              {1, 0, 1},
                              {3, -2, 1},
                              {kMaxTaskQueueCapacity, 1, 1},
                              {kMaxTaskQueueCapacity + 1, 1, 0},
                              {100000000, 1, 0},
                              {0x7FFFFFFF, 1, 0}};
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " threshold " << c.threshold);
    TaskQueue queue;
    EXPECT_EQ(queue.Create(c.capacity, 1, c.threshold), c.expected);
    EXPECT_EQ(queue.IsCreated(), c.expected == 1);
    if (c.expected == 1) {
      EXPECT_EQ(queue.Create(c.capacity, 1, c.threshold), 0);
    }
  }
}

TEST(TaskQueueTest, DestroyOfANeverCreatedQueueIsHarmlessAndAllowsCreate) {
  TaskQueue queue;
  queue.Destroy();
  IZorEngTask* task = nullptr;
  EngineTaskDouble element;
  EXPECT_EQ(queue.Push(&element), TaskQueue::kStopping);
  EXPECT_EQ(queue.Pop(&task), TaskQueue::PopResult::kStopping);
  EXPECT_EQ(queue.Create(4, 2, 1), 1);
  EXPECT_EQ(queue.PoolKind(), 2u);
  EXPECT_EQ(queue.Push(&element), TaskQueue::kQueued);
  queue.Destroy();
  EXPECT_EQ(element.References(), 0u);  // released once by the destroy
  EXPECT_EQ(element.Runs(), 0);
  EXPECT_EQ(queue.Create(4, 2, 1), 1);
}

struct HysteresisCase {
  int capacity;
  int threshold;
  int takes;            // after the ring was filled
  int producersLetIn;   // ordinary puts that then go through before one waits
};

// Fills the ring, takes some tasks, and counts how many puts of a producer go through before it
// waits; a stop then answers the waiting put with kStopping.
TEST(TaskQueueTest, InsertThresholdHoldsProducersUntilEnoughPlacesAreFree) {
  const HysteresisCase cases[] = {
      {3, 1, 1, 1}, {3, 1, 2, 2}, {10, 4, 1, 0}, {10, 4, 3, 0}, {10, 4, 4, 4}, {10, 4, 6, 6}, {5, 0, 2, 2},
  };
  for (const HysteresisCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " threshold " << c.threshold << " takes "
                                    << c.takes);
    TaskQueue queue;
    ASSERT_EQ(queue.Create(c.capacity, 1, c.threshold), 1);
    std::deque<EngineTaskDouble> tasks(static_cast<size_t>(c.capacity + c.producersLetIn + 1));
    for (int i = 0; i < c.capacity; ++i) ASSERT_EQ(queue.Push(&tasks[i]), TaskQueue::kQueued);
    for (int i = 0; i < c.takes; ++i) ASSERT_EQ(PopNow(queue), &tasks[i]);

    std::atomic<int> accepted{0};
    std::atomic<int> lastAnswer{-1};
    std::thread producer([&] {
      for (size_t i = static_cast<size_t>(c.capacity); i < tasks.size(); ++i) {
        const int answer = queue.Push(&tasks[i]);
        lastAnswer = answer;
        if (answer != TaskQueue::kQueued) return;
        ++accepted;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return accepted.load() == c.producersLetIn; }));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(accepted.load(), c.producersLetIn);
    queue.Stop();
    producer.join();
    EXPECT_EQ(lastAnswer.load(), TaskQueue::kStopping);
    // Every task still queued was released exactly once; the refused one stayed with its owner.
    for (size_t i = 0; i < tasks.size(); ++i) {
      const bool queued = static_cast<int>(i) >= c.takes && static_cast<int>(i) < c.capacity + c.producersLetIn;
      EXPECT_EQ(tasks[i].References(), queued ? 0u : 1u) << "task " << i;
    }
  }
}

TEST(TaskQueueTest, UrgentTasksAreTakenFirstAndEachListKeepsItsOrder) {
  TaskQueue queue;
  ASSERT_EQ(queue.Create(2, 1, 1), 1);
  EngineTaskDouble first, second, urgent1, urgent2, urgent3;
  ASSERT_EQ(queue.Push(&first), TaskQueue::kQueued);
  ASSERT_EQ(queue.Push(&second), TaskQueue::kQueued);
  // The ring is full now; urgent puts never wait for room.
  ASSERT_EQ(queue.PushUrgent(&urgent1), TaskQueue::kQueued);
  ASSERT_EQ(queue.PushUrgent(&urgent2), TaskQueue::kQueued);
  EXPECT_EQ(PopNow(queue), &urgent1);
  ASSERT_EQ(queue.PushUrgent(&urgent3), TaskQueue::kQueued);
  const std::vector<IZorEngTask*> expected = {&urgent2, &urgent3, &first, &second};
  for (IZorEngTask* task : expected) EXPECT_EQ(PopNow(queue), task);
}

TEST(TaskQueueTest, PauseHoldsProducersAndConsumersUntilResume) {
  TaskQueue queue;
  ASSERT_EQ(queue.Create(4, 1, 1), 1);
  EngineTaskDouble queued, ordinary, urgent;
  ASSERT_EQ(queue.Push(&queued), TaskQueue::kQueued);
  queue.Pause();

  std::atomic<int> done{0};
  std::atomic<IZorEngTask*> taken{nullptr};
  std::thread consumer([&] {
    IZorEngTask* task = nullptr;
    if (queue.Pop(&task) == TaskQueue::PopResult::kTask) taken = task;
    ++done;
  });
  std::thread producer([&] {
    EXPECT_EQ(queue.Push(&ordinary), TaskQueue::kQueued);
    ++done;
  });
  std::thread urgentProducer([&] {
    EXPECT_EQ(queue.PushUrgent(&urgent), TaskQueue::kQueued);
    ++done;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(taken.load(), nullptr);

  queue.Resume();
  consumer.join();
  producer.join();
  urgentProducer.join();
  EXPECT_EQ(done.load(), 3);
  // The consumer took something; together with what is left, every task is there exactly once.
  std::vector<IZorEngTask*> all = {taken.load()};
  IZorEngTask* task = nullptr;
  while (all.size() < 3 && queue.Pop(&task) == TaskQueue::PopResult::kTask) all.push_back(task);
  std::sort(all.begin(), all.end());
  std::vector<IZorEngTask*> expected = {&queued, &ordinary, &urgent};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// A paused queue holding tasks, with producers and consumers waiting: the stop answers every one
// of them and releases every queued task exactly once.
// The count of queued engine work (what a giving-way helper asks about): every queued task but a
// helper's, ordinary or urgent, from before it can be taken until it is taken or released
// unrun.
TEST(TaskQueueTest, QueuedWorkCountsTheEnginesTasksNotTheHelpers) {
  TaskQueue queue;
  ASSERT_EQ(queue.Create(4, 1, 1), 1);
  EngineTaskDouble engine(23), urgentEngine(2), helper(kEngineIdHelper), lowHelper(kEngineIdLowHelper);
  EXPECT_EQ(queue.QueuedWork().load(), 0);
  ASSERT_EQ(queue.PushUrgent(&helper), TaskQueue::kQueued);
  ASSERT_EQ(queue.Push(&lowHelper), TaskQueue::kQueued);
  EXPECT_EQ(queue.QueuedWork().load(), 0) << "helpers are not work waiting";
  ASSERT_EQ(queue.Push(&engine), TaskQueue::kQueued);
  ASSERT_EQ(queue.PushUrgent(&urgentEngine), TaskQueue::kQueued);
  EXPECT_EQ(queue.QueuedWork().load(), 2);
  // Taken in order: the urgent helper, the urgent engine task, then the ring's two.
  const struct {
    IZorEngTask* task;
    int workLeft;
  } pops[] = {{&helper, 2}, {&urgentEngine, 1}, {&lowHelper, 1}, {&engine, 0}};
  for (const auto& pop : pops) {
    EXPECT_EQ(PopNow(queue), pop.task);
    EXPECT_EQ(queue.QueuedWork().load(), pop.workLeft);
  }
  // Released unrun by a stop: no longer waiting.
  ASSERT_EQ(queue.Push(&engine), TaskQueue::kQueued);
  ASSERT_EQ(queue.PushUrgent(&urgentEngine), TaskQueue::kQueued);
  EXPECT_EQ(queue.QueuedWork().load(), 2);
  queue.Stop();
  EXPECT_EQ(queue.QueuedWork().load(), 0);
  // Refused while stopping: never counted.
  EXPECT_EQ(queue.Push(&engine), TaskQueue::kStopping);
  EXPECT_EQ(queue.PushUrgent(&engine), TaskQueue::kStopping);
  EXPECT_EQ(queue.QueuedWork().load(), 0);
  queue.Destroy();
}

TEST(TaskQueueTest, StopWakesEveryWaiterAndReleasesEveryQueuedTaskOnce) {
  TaskQueue queue;
  ASSERT_EQ(queue.Create(2, 1, 1), 1);
  EngineTaskDouble ring1, ring2, urgent;
  ASSERT_EQ(queue.Push(&ring1), TaskQueue::kQueued);
  ASSERT_EQ(queue.Push(&ring2), TaskQueue::kQueued);
  ASSERT_EQ(queue.PushUrgent(&urgent), TaskQueue::kQueued);
  queue.Pause();

  constexpr int kWaiters = 3;
  std::deque<EngineTaskDouble> refused(kWaiters * 2);
  std::atomic<int> producersStopped{0};
  std::atomic<int> consumersStopped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      if (queue.Push(&refused[static_cast<size_t>(i)]) == TaskQueue::kStopping) ++producersStopped;
    });
    threads.emplace_back([&, i] {
      if (queue.PushUrgent(&refused[static_cast<size_t>(kWaiters + i)]) == TaskQueue::kStopping) ++producersStopped;
    });
    threads.emplace_back([&] {
      IZorEngTask* task = nullptr;
      if (queue.Pop(&task) == TaskQueue::PopResult::kStopping && task == nullptr) ++consumersStopped;
    });
  }
  std::this_thread::sleep_for(kSettle);
  queue.Stop();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(producersStopped.load(), 2 * kWaiters);
  EXPECT_EQ(consumersStopped.load(), kWaiters);
  for (const EngineTaskDouble* task : {&ring1, &ring2, &urgent}) {
    EXPECT_EQ(task->References(), 0u);
    EXPECT_EQ(task->Runs(), 0);
  }
  for (const EngineTaskDouble& task : refused) EXPECT_EQ(task.References(), 1u);

  // Once stopping, every call answers at once.
  IZorEngTask* task = nullptr;
  EXPECT_EQ(queue.Pop(&task), TaskQueue::PopResult::kStopping);
  EXPECT_EQ(queue.Push(&refused[0]), TaskQueue::kStopping);
  EXPECT_EQ(queue.PushUrgent(&refused[0]), TaskQueue::kStopping);
  // Destroy after the stop releases nothing twice; a new Create clears the stop.
  queue.Destroy();
  EXPECT_EQ(ring1.References(), 0u);
  ASSERT_EQ(queue.Create(2, 1, 1), 1);
  EXPECT_EQ(queue.Push(&refused[0]), TaskQueue::kQueued);
  queue.Destroy();
  EXPECT_EQ(refused[0].References(), 0u);
}

// Many producers and consumers through a small ring: every task comes out exactly once.
TEST(TaskQueueTest, ConcurrentProducersAndConsumersHandOverEveryTaskOnce) {
  TaskQueue queue;
  ASSERT_EQ(queue.Create(8, 1, 3), 1);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::deque<EngineTaskDouble> tasks(kProducers * kPerProducer);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EngineTaskDouble& task = tasks[static_cast<size_t>(p * kPerProducer + i)];
        ASSERT_EQ(i % 7 == 0 ? queue.PushUrgent(&task) : queue.Push(&task), TaskQueue::kQueued);
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      IZorEngTask* task = nullptr;
      while (queue.Pop(&task) == TaskQueue::PopResult::kTask) {
        task->Release();
        ++taken;
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return taken.load() == kProducers * kPerProducer; }));
  queue.Stop();
  for (std::thread& thread : threads) thread.join();
  for (const EngineTaskDouble& task : tasks) EXPECT_EQ(task.References(), 0u);
}

// Every sleeping consumer gets one of a burst of tasks, even while each keeps its task until all
// of them hold one: a wake reaches the next sleeper however few wakes the producer itself sends.
TEST(TaskQueueTest, ABurstOfTasksReachesEverySleepingConsumer) {
  for (const bool urgent : {false, true}) {
    SCOPED_TRACE(urgent ? "urgent" : "ordinary");
    TaskQueue queue;
    ASSERT_EQ(queue.Create(16, 1, 1), 1);
    constexpr int kConsumers = 4;
    std::deque<EngineTaskDouble> tasks(kConsumers);
    std::atomic<int> holding{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        IZorEngTask* task = nullptr;
        if (queue.Pop(&task) != TaskQueue::PopResult::kTask) return;
        ++holding;
        WaitUntil([&] { return holding.load() == kConsumers; });
        task->Release();
      });
    }
    std::this_thread::sleep_for(kSettle);  // the consumers are asleep on the empty queue
    for (EngineTaskDouble& task : tasks) ASSERT_EQ(urgent ? queue.PushUrgent(&task) : queue.Push(&task), TaskQueue::kQueued);
    EXPECT_TRUE(WaitUntil([&] { return holding.load() == kConsumers; }));
    queue.Stop();
    for (std::thread& consumer : consumers) consumer.join();
    for (const EngineTaskDouble& task : tasks) EXPECT_EQ(task.References(), 0u);
  }
}

}  // namespace
}  // namespace pellan3
