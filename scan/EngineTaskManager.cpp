#include "scan/EngineTaskManager.h"

#include <algorithm>
#include <system_error>

#include "core/SelfModule.h"
#include "core/WaitingWork.h"
#include "winsim/module.h"
#include "winsim/profile.h"
#include "winsim/time.h"

namespace pellan3 {
namespace {

constexpr DWORD kTickMilliseconds = 1000;

DWORD ClampThreadCount(int count) {
  return static_cast<DWORD>(std::clamp(count, 0, static_cast<int>(kMaxPoolThreads)));
}

}  // namespace

EngineTaskManager::EngineTaskManager() = default;

EngineTaskManager::~EngineTaskManager() {
  StopAndWait();
  DestroyQueues();
}

std::u16string EngineTaskManager::DefaultSettingsPath() {
  WCHAR name[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return AppendRelativeAndCanonicalize(std::u16string_view(name, length), u"..\\engsetting.ini");
}

int EngineTaskManager::LoadQueueSettings(EngineTaskHost* host, const std::u16string& settingsPath) {
  const EngineTaskSettings defaults;
  auto read = [&settingsPath](LPCWSTR key, int fallback) {
    return static_cast<int>(GetPrivateProfileIntW(u"Main", key, fallback, settingsPath.c_str()));
  };
  EngineTaskSettings settings;
  settings.insertThreshold = read(u"InsertThreshold", defaults.insertThreshold);
  settings.highQueueSize = read(u"HighQueueSize", defaults.highQueueSize);
  settings.lowQueueSize = read(u"LowQueueSize", defaults.lowQueueSize);
  // Read as signed so that a negative count clamps to 0 rather than to the maximum.
  settings.highThreadCount = ClampThreadCount(read(u"HighThreadCount", static_cast<int>(defaults.highThreadCount)));
  settings.lowThreadCount = ClampThreadCount(read(u"LowThreadCount", static_cast<int>(defaults.lowThreadCount)));
  return LoadQueueSettings(host, settings);
}

int EngineTaskManager::LoadQueueSettings(EngineTaskHost* host, const EngineTaskSettings& settings) {
  host_ = host;
  settings_ = settings;
  settings_.highThreadCount = std::min(settings.highThreadCount, kMaxPoolThreads);
  settings_.lowThreadCount = std::min(settings.lowThreadCount, kMaxPoolThreads);
  // A huge size (it comes from a settings file) gets the largest ring instead of its allocation.
  settings_.highQueueSize = std::min(settings.highQueueSize, kMaxTaskQueueCapacity);
  settings_.lowQueueSize = std::min(settings.lowQueueSize, kMaxTaskQueueCapacity);
  // A queue that cannot be made stays uncreated; Start then refuses for a pool that needs it.
  high_.queue.Create(settings_.highQueueSize, kTaskPoolHigh, settings_.insertThreshold);
  low_.queue.Create(settings_.lowQueueSize, kTaskPoolLow, settings_.insertThreshold);
  high_.threadCount = settings_.highThreadCount;
  low_.threadCount = settings_.lowThreadCount;
  return 0;
}

void EngineTaskManager::SetFsapiMode(int mode, DWORD set) {
  workingMode_.store(mode);
  workingModeSet_.store(set);
}

HRESULT EngineTaskManager::Start() {
  std::lock_guard<std::mutex> lock(managerLock_);
  // Threads of a run that was not waited for are still there: a second start is refused.
  if (monitor_.joinable() || !high_.workers.empty() || !low_.workers.empty()) return E_FAIL;
  stopFlag_.store(false);
  {
    std::lock_guard<std::mutex> stopLock(stopLock_);
    stopSignalled_ = false;
  }
  for (Pool* pool : {&high_, &low_}) {
    for (RunningSlot& slot : pool->running) {
      std::lock_guard<std::mutex> slotLock(slot.lock);
      slot.task = nullptr;
    }
  }
  for (Pool* pool : {&high_, &low_}) {
    if (pool->threadCount != 0 && !pool->queue.IsCreated()) return E_FAIL;
  }
  const DWORD most = std::max(high_.threadCount.load(), low_.threadCount.load());
  for (DWORD i = 0; i < most; ++i) {
    if (i < high_.threadCount) StartWorker(high_, i);
    if (i < low_.threadCount) StartWorker(low_, i);
  }
  for (const Pool* pool : {&high_, &low_}) {
    if (pool->threadCount != 0 && pool->workers.empty()) return E_FAIL;
  }
  try {
    monitor_ = std::thread([this] { MonitorLoop(); });
  } catch (const std::system_error&) {
    // Without the monitor the engines get no ticks; the scan still runs.
  }
  return S_OK;
}

void EngineTaskManager::StartWorker(Pool& pool, DWORD index) {
  try {
    pool.workers.emplace_back([this, &pool, index] { WorkerLoop(pool, index); });
  } catch (const std::system_error&) {
    // A worker that cannot be made is simply missing.
  }
}

int EngineTaskManager::PostTask(IZorEngTask* task, bool urgent) {
  if (task == nullptr) return 0;
  task->AddRef();  // the queue's reference
  Pool* pool = GetTaskPriority(task) == kTaskPoolHigh ? &high_ : &low_;
  if (high_.threadCount == 0) pool = &low_;
  // A helper may run on either pool: it goes where there are workers to run it.
  if (low_.threadCount == 0 && IsHelperEngine(task->GetEngineId())) pool = &high_;
  const int pushed = urgent ? pool->queue.PushUrgent(task) : pool->queue.Push(task);
  const bool queued = pushed == TaskQueue::kQueued;
  if (!queued) task->Release();
  task->Release();  // the caller's reference
  return queued ? 1 : 0;
}

DWORD EngineTaskManager::GetTaskPriority(IZorEngTask* task) {
  if (task == nullptr) return kTaskPoolLow;
  return IsHighPriorityEngine(task->GetEngineId()) ? kTaskPoolHigh : kTaskPoolLow;
}

int EngineTaskManager::Pause() {
  high_.queue.Pause();
  low_.queue.Pause();
  return 1;
}

int EngineTaskManager::Resume() {
  high_.queue.Resume();
  low_.queue.Resume();
  return 1;
}

void EngineTaskManager::SignalStop() {
  stopFlag_.store(true);
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    stopSignalled_ = true;
  }
  stopEvent_.notify_all();
}

void EngineTaskManager::CancelRunning(Pool& pool) {
  // Cancel runs with the slot's lock held, so a task's cancel must not wait for its run to end.
  for (RunningSlot& slot : pool.running) {
    std::lock_guard<std::mutex> lock(slot.lock);
    if (slot.task != nullptr) slot.task->Cancel();
  }
}

int EngineTaskManager::Stop() {
  SignalStop();
  high_.queue.Stop();
  low_.queue.Stop();
  CancelRunning(high_);
  CancelRunning(low_);
  return 0;
}

int EngineTaskManager::StopAndWait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(managerLock_);
    if (monitor_.joinable()) threads.push_back(std::move(monitor_));
    for (Pool* pool : {&high_, &low_}) {
      for (std::thread& worker : pool->workers) threads.push_back(std::move(worker));
      pool->workers.clear();
    }
  }
  SignalStop();
  low_.queue.Stop();
  high_.queue.Stop();
  // Running tasks are not cancelled: they finish normally before their workers leave.
  for (std::thread& thread : threads) thread.join();
  return 0;
}

void EngineTaskManager::DestroyQueues() {
  high_.queue.Destroy();
  low_.queue.Destroy();
}

size_t EngineTaskManager::WorkerCount(DWORD poolKind) {
  std::lock_guard<std::mutex> lock(managerLock_);
  return PoolOf(poolKind).workers.size();
}

void EngineTaskManager::WorkerLoop(Pool& pool, DWORD index) {
  const bool modeSet = workingModeSet_.load() != 0;
  if (modeSet && host_ != nullptr) host_->SetWorkingMode(workingMode_.load());
  EngineTimingMap local;
  // A helper this worker runs gives the worker back when its pool has engines' tasks waiting.
  SetWaitingWorkCount(&pool.queue.QueuedWork());
  while (!stopFlag_.load()) {
    IZorEngTask* task = nullptr;
    const TaskQueue::PopResult popped = pool.queue.Pop(&task);
    if (popped == TaskQueue::PopResult::kStopping) break;
    if (popped == TaskQueue::PopResult::kNothing || task == nullptr) continue;
    RunningSlot& slot = pool.running[index];
    {
      std::lock_guard<std::mutex> lock(slot.lock);
      slot.task = task;
    }
    const DWORD engineId = task->GetEngineId();
    const DWORD startMs = timeGetTime();
    const HRESULT result = task->Run();
    // A helper's time is part of the run it helps, which is timed as that engine's.
    if (!IsHelperEngine(engineId)) EngineTimingAdd(local, engineId, timeGetTime() - startMs);
    {
      std::lock_guard<std::mutex> lock(slot.lock);
      slot.task = nullptr;
    }
    if (result == E_ABORT) {
      // An aborted run stops the whole manager; the others leave after their current task.
      // The owner finishes the task's items so that nothing waits for them forever.
      stopFlag_.store(true);
      if (host_ != nullptr) host_->OnTaskAborted(task);
      task->Release();
      break;
    }
    task->Release();  // the queue's reference
  }
  SetWaitingWorkCount(nullptr);
  if (host_ != nullptr) {
    host_->MergeEngineTiming(local);
    if (modeSet) host_->SetWorkingMode(0);
    host_->OnThreadEnd();
  }
}

void EngineTaskManager::MonitorLoop() {
  std::unique_lock<std::mutex> lock(stopLock_);
  while (!stopEvent_.wait_for(lock, std::chrono::milliseconds(kTickMilliseconds), [this] { return stopSignalled_; })) {
    lock.unlock();
    if (host_ != nullptr) host_->OnEngineTick();
    lock.lock();
  }
  lock.unlock();
  if (host_ != nullptr) host_->OnThreadEnd();
}

}  // namespace pellan3
