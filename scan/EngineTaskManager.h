// The engine task manager: runs the engines' tasks during a scan on two pools of worker threads
// (high and low priority, each with its own bounded task queue), gives every engine a one-second
// tick from a monitor thread and times every run per engine. PostTask, Pause, Resume and Stop are
// safe from any thread; LoadQueueSettings, SetFsapiMode, Start, StopAndWait and DestroyQueues are
// called in that order by the one thread that runs the scan.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellan3/EngineBase.h"
#include "scan/EngineTimingStats.h"
#include "scan/TaskQueue.h"

namespace pellan3 {

// What the manager asks of its owner (the main controller). Called from the monitor and worker
// threads, so every call must be thread-safe.
class EngineTaskHost {
 public:
  virtual ~EngineTaskHost() = default;
  // The one-second tick: every engine is notified with kNotifyTick.
  virtual void OnEngineTick() = 0;
  // Adds a worker's timings into the owner's map under the owner's timing lock.
  virtual void MergeEngineTiming(const EngineTimingMap& local) = 0;
  // A task answered E_ABORT: the owner finishes the items the task still stands for, so nothing
  // waits for them. The manager releases its reference to the task afterwards.
  virtual void OnTaskAborted(IZorEngTask* task) = 0;
  // Hands the low-level access layer its working mode on a worker (0 when the worker leaves).
  virtual void SetWorkingMode(int mode) = 0;
  // A worker or the monitor ends: the owner closes what the thread holds (its script states).
  virtual void OnThreadEnd() = 0;
};

// Pool kinds; also GetTaskPriority's answers.
inline constexpr DWORD kTaskPoolHigh = 1;
inline constexpr DWORD kTaskPoolLow = 2;
// Each pool has this many running slots, so this many workers at most.
inline constexpr DWORD kMaxPoolThreads = 10;

struct EngineTaskSettings {
  int insertThreshold = 1;
  int highQueueSize = 5000;
  int lowQueueSize = 6000;
  DWORD highThreadCount = 3;
  DWORD lowThreadCount = 3;
};

class EngineTaskManager {
 public:
  EngineTaskManager();
  ~EngineTaskManager();
  EngineTaskManager(const EngineTaskManager&) = delete;
  EngineTaskManager& operator=(const EngineTaskManager&) = delete;

  // "engsetting.ini" in the host executable's folder; empty when the executable's name is unknown.
  static std::u16string DefaultSettingsPath();

  // Stores `host` (not owned; may be null), reads section "Main" of `settingsPath` (keys
  // "InsertThreshold", "HighQueueSize", "LowQueueSize", "HighThreadCount", "LowThreadCount";
  // missing keys keep their defaults; thread counts clamped to 0..10) and creates both queues
  // (a size that cannot be used leaves that queue uncreated). 0.
  int LoadQueueSettings(EngineTaskHost* host, const std::u16string& settingsPath);
  // The same with explicit settings (thread counts clamped to 0..10). 0.
  int LoadQueueSettings(EngineTaskHost* host, const EngineTaskSettings& settings);
  const EngineTaskSettings& Settings() const { return settings_; }

  // Workers hand `mode` to the host's SetWorkingMode when `set` is non-zero.
  void SetFsapiMode(int mode, DWORD set);

  // Starts the workers of both pools and the monitor. 0; E_FAIL when a pool with a non-zero
  // thread count has no queue or got no worker at all (the monitor is then not started), or when
  // the threads of an earlier start have not been waited for (StopAndWait).
  HRESULT Start();

  // Queues `task`, taking over the caller's reference in every case (null excepted): urgent tasks
  // never wait for room, ordinary ones wait while the queue is full or paused. 1 when queued,
  // 0 when not (null task, or the queue stops; the task was then released). A task goes to the
  // pool GetTaskPriority names, to the low pool while the high one has no workers, and a helper
  // (IsHelperEngine) to the high pool while the low one has none.
  int PostTask(IZorEngTask* task, bool urgent);
  // kTaskPoolHigh for engine ids below 10, 16 and 20; kTaskPoolLow for the others and for null.
  static DWORD GetTaskPriority(IZorEngTask* task);

  // Pause or resume both queues: while paused, workers take nothing and producers wait. 1.
  int Pause();
  int Resume();
  // Stops everything without waiting: queued tasks are released unrun, waiting workers leave,
  // every running task is cancelled once. 0.
  int Stop();
  // Stops without cancelling and waits until every thread has ended (running tasks finish). 0.
  int StopAndWait();
  // Destroys both queues, releasing any task still queued.
  void DestroyQueues();

  // The worker threads a pool has (started and not yet waited for).
  size_t WorkerCount(DWORD poolKind);

 private:
  // The task one worker runs now. Each worker has a lock of its own, on a cache line of its
  // own: the workers set their slots twice per task, and a shared lock would have them queue on
  // each other.
  struct alignas(64) RunningSlot {
    std::mutex lock;  // guards `task`
    IZorEngTask* task = nullptr;
  };
  struct Pool {
    TaskQueue queue;
    std::array<RunningSlot, kMaxPoolThreads> running;
    std::vector<std::thread> workers;
    // Read by posting threads while a scan's start sets it.
    std::atomic<DWORD> threadCount{3};
  };

  Pool& PoolOf(DWORD kind) { return kind == kTaskPoolHigh ? high_ : low_; }
  void StartWorker(Pool& pool, DWORD index);
  void WorkerLoop(Pool& pool, DWORD index);
  void MonitorLoop();
  void SignalStop();
  void CancelRunning(Pool& pool);

  EngineTaskHost* host_ = nullptr;
  EngineTaskSettings settings_;
  Pool high_;
  Pool low_;
  std::thread monitor_;
  std::mutex stopLock_;  // guards stopSignalled_ for the monitor's timed wait
  std::condition_variable stopEvent_;
  bool stopSignalled_ = false;
  std::atomic<bool> stopFlag_{false};
  std::mutex managerLock_;  // guards the thread objects while the manager stops
  std::atomic<int> workingMode_{0};
  std::atomic<DWORD> workingModeSet_{0};
};

}  // namespace pellan3
