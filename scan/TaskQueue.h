// The bounded producer-consumer queue between the threads that post engine tasks and the workers
// of the engine task manager: a ring of ordinary tasks with an insert threshold (hysteresis) and
// an unbounded list of urgent tasks served first. Push, PushUrgent, Pop, Pause, Resume and Stop
// are safe from any number of threads; Create and Destroy must not race with any other call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "pellan3/EngineBase.h"

namespace pellan3 {

// Releases one task taken out of a queue unrun (null is ignored); the context is not used.
void ReleaseQueuedTask(IZorEngTask* task, DWORD context);

// The most ordinary places a queue takes: a ring of this many pointers is under 1 MB, and
// producers simply wait when it is full.
inline constexpr int kMaxTaskQueueCapacity = 100000;

class TaskQueue {
 public:
  // Answers of Push and PushUrgent.
  static constexpr int kQueued = 0;
  static constexpr int kStopping = 2;

  enum class PopResult {
    kTask,      // *task holds a task; the caller now owns the queue's reference
    kNothing,   // no task this time; go round again
    kStopping,  // the queue stops (or was never created): the caller must leave
  };

  TaskQueue() = default;
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Makes an empty running queue of `capacity` ordinary places. 1 on success; 0 when the queue
  // already exists, the capacity is not above 0 or above kMaxTaskQueueCapacity, the threshold is
  // not below the capacity, or the ring cannot be allocated.
  int Create(int capacity, DWORD poolKind, int insertThreshold);
  // True between a successful Create and Destroy.
  bool IsCreated() const;
  DWORD PoolKind() const;

  // Queues `task` at the end of the ring, taking over the caller's reference: kQueued. Waits
  // while the producers' credit is spent (the ring was full and not enough places have been
  // freed since) or the queue is paused. kStopping, with the task left to the caller, when the
  // queue stops (also while waiting) or was never created.
  int Push(IZorEngTask* task);
  // Appends `task` to the urgent list, never waiting for room (only for a pause): kQueued, or
  // kStopping with the task left to the caller.
  int PushUrgent(IZorEngTask* task);
  // Takes the oldest urgent task, else the oldest ordinary one; waits while the queue is empty
  // or paused. kStopping at once once the queue stops.
  PopResult Pop(IZorEngTask** task);

  // The count of queued tasks that are an engine's work, not a helper's (see WaitingWork.h); read
  // without the lock.
  const std::atomic<int>& QueuedWork() const { return queuedWork_; }

  // Holds every producer and consumer at its next wait until Resume (or Stop).
  void Pause();
  void Resume();
  // Marks the queue stopping (until the next Create), wakes every waiting thread and releases
  // every queued task once, unrun.
  void Stop();
  // Releases what is still queued and frees the ring; Create may then be called again. Harmless
  // on a queue that was never created.
  void Destroy();

 private:
  // Takes every queued task out; called with the lock held. The caller releases them unlocked.
  std::vector<IZorEngTask*> TakeAllLocked();
  void ReleaseAll(const std::vector<IZorEngTask*>& tasks);
  bool StoppingLocked() const { return stopping_ || ring_.empty(); }
  bool HasTaskLocked() const { return !urgent_.empty() || ringCount_ > 0; }
  // Wakes one waiting consumer unless a wake is already on its way; called with the lock held.
  // Answers whether the caller must notify once it has let go of the lock.
  bool ClaimWakeLocked();


  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<IZorEngTask*> ring_;  // capacity + 1 places; head == tail only when empty
  DWORD head_ = 0;
  DWORD tail_ = 0;
  int ringCount_ = 0;
  int freeCount_ = 0;
  int threshold_ = 0;
  int credit_ = 0;  // ordinary tasks producers may still put before they must wait
  DWORD poolKind_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  std::deque<IZorEngTask*> urgent_;
  // Raised before an engine's task is queued, lowered once it is taken out (so never below the
  // tasks a worker could still take).
  std::atomic<int> queuedWork_{0};
  // Consumers asleep in Pop, and wakes sent that no consumer has taken up yet. A producer wakes
  // a sleeper only while no wake is on its way; the woken consumer wakes the next one when it
  // leaves tasks behind. So a burst of tasks costs the producer one wake, not one per task.
  int sleepingConsumers_ = 0;
  int wakesOnTheirWay_ = 0;
};

}  // namespace pellan3
