#include "scan/TaskQueue.h"

#include <new>
#include <utility>

#include "winsim/sync.h"

namespace pellan3 {

namespace {

// Every producer and every worker of a pool passes through the queue's lock for each task, and
// holds it for a few dozen instructions. A thread that finds it taken tries again for a short
// while before it sleeps on it: the holder is done by then, and neither side makes a system call
// (a sleeping waiter costs the holder a wake when it lets go).
std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    YieldProcessor();
  }
  return std::unique_lock<std::mutex>(mutex);
}

// Whether `task` counts as an engine's work waiting for a worker: every task but a helper's.
bool IsEngineWork(IZorEngTask* task) { return task != nullptr && !IsHelperEngine(task->GetEngineId()); }

}  // namespace

void ReleaseQueuedTask(IZorEngTask* task, DWORD /*context*/) {
  if (task != nullptr) task->Release();
}

TaskQueue::~TaskQueue() { Destroy(); }

int TaskQueue::Create(int capacity, DWORD poolKind, int insertThreshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ring_.empty() || capacity <= 0 || capacity > kMaxTaskQueueCapacity || insertThreshold >= capacity) return 0;
  try {
    ring_.assign(static_cast<size_t>(capacity) + 1, nullptr);
  } catch (const std::bad_alloc&) {
    ring_.clear();
    return 0;
  }
  poolKind_ = poolKind;
  head_ = tail_ = 0;
  ringCount_ = 0;
  freeCount_ = capacity;
  threshold_ = insertThreshold;
  credit_ = capacity;
  paused_ = false;
  stopping_ = false;
  urgent_.clear();
  return 1;
}

bool TaskQueue::IsCreated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !ring_.empty();
}

DWORD TaskQueue::PoolKind() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poolKind_;
}

int TaskQueue::Push(IZorEngTask* task) {
  const bool work = IsEngineWork(task);
  if (work) ++queuedWork_;
  std::unique_lock<std::mutex> lock = LockBriefly(mutex_);
  notFull_.wait(lock, [this] { return StoppingLocked() || (!paused_ && credit_ > 0); });
  if (StoppingLocked()) {
    if (work) --queuedWork_;
    return kStopping;
  }
  ring_[tail_] = task;
  tail_ = (tail_ + 1) % static_cast<DWORD>(ring_.size());
  ++ringCount_;
  --freeCount_;
  --credit_;
  const bool wake = ClaimWakeLocked();
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return kQueued;
}

int TaskQueue::PushUrgent(IZorEngTask* task) {
  const bool work = IsEngineWork(task);
  if (work) ++queuedWork_;
  std::unique_lock<std::mutex> lock = LockBriefly(mutex_);
  // Urgent tasks wait for a pause only, never for room.
  notFull_.wait(lock, [this] { return StoppingLocked() || !paused_; });
  if (StoppingLocked()) {
    if (work) --queuedWork_;
    return kStopping;
  }
  urgent_.push_back(task);
  const bool wake = ClaimWakeLocked();
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return kQueued;
}

bool TaskQueue::ClaimWakeLocked() {
  if (sleepingConsumers_ <= wakesOnTheirWay_ || wakesOnTheirWay_ > 0) return false;
  ++wakesOnTheirWay_;
  return true;
}

TaskQueue::PopResult TaskQueue::Pop(IZorEngTask** task) {
  *task = nullptr;
  std::unique_lock<std::mutex> lock = LockBriefly(mutex_);
  while (!StoppingLocked() && (paused_ || !HasTaskLocked())) {
    ++sleepingConsumers_;
    notEmpty_.wait(lock);
    --sleepingConsumers_;
    // Any wake-up (also a spurious one or a broadcast) counts as the one on its way: at worst a
    // producer then sends a wake too many, never one too few.
    if (wakesOnTheirWay_ > 0) --wakesOnTheirWay_;
  }
  if (StoppingLocked()) return PopResult::kStopping;
  PopResult result = PopResult::kNothing;
  if (!urgent_.empty()) {
    *task = urgent_.front();
    urgent_.pop_front();
    result = PopResult::kTask;
  } else if (ringCount_ > 0) {
    *task = ring_[head_];
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % static_cast<DWORD>(ring_.size());
    ++freeCount_;
    --ringCount_;
    result = PopResult::kTask;
  }
  // Once the credit ran out, producers stay held until the threshold's worth of places is free;
  // then they get every free place as new credit.
  // Only producers held for credit wait here (a pause is ended by Resume, which wakes them all),
  // so they are woken only when the credit comes back, not on every task taken.
  const bool creditWasSpent = credit_ == 0;
  if (freeCount_ >= threshold_) credit_ = freeCount_;
  const bool letProducersIn = creditWasSpent && credit_ != 0;
  // Tasks left behind while others sleep: pass the wake on.
  const bool wakeNext = HasTaskLocked() && ClaimWakeLocked();
  lock.unlock();
  if (IsEngineWork(*task)) --queuedWork_;
  if (letProducersIn) notFull_.notify_all();
  if (wakeNext) notEmpty_.notify_one();
  return result;
}

void TaskQueue::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
}

void TaskQueue::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

void TaskQueue::Stop() {
  std::vector<IZorEngTask*> drained;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    paused_ = false;
    drained = TakeAllLocked();
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
  ReleaseAll(drained);
}

void TaskQueue::Destroy() {
  std::vector<IZorEngTask*> drained;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ring_.empty()) return;
    drained = TakeAllLocked();
    ring_.clear();
    ring_.shrink_to_fit();
    threshold_ = freeCount_ = credit_ = ringCount_ = 0;
    head_ = tail_ = 0;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
  ReleaseAll(drained);
}

std::vector<IZorEngTask*> TaskQueue::TakeAllLocked() {
  // Urgent tasks first, then the ring from its head: the order they would have been run in.
  std::vector<IZorEngTask*> tasks(urgent_.begin(), urgent_.end());
  urgent_.clear();
  while (head_ != tail_) {
    tasks.push_back(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % static_cast<DWORD>(ring_.size());
  }
  ringCount_ = 0;
  if (!ring_.empty()) freeCount_ = static_cast<int>(ring_.size()) - 1;
  return tasks;
}

void TaskQueue::ReleaseAll(const std::vector<IZorEngTask*>& tasks) {
  for (IZorEngTask* task : tasks) {
    if (IsEngineWork(task)) --queuedWork_;
    ReleaseQueuedTask(task, 0);
  }
}

}  // namespace pellan3
