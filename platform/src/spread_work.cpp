// The helper threads of SpreadBatch. Batches wait in a queue; the helpers work on the first one
// together, claiming its jobs from one counter, so a batch's owner that finishes it early claims
// the rest itself and only waits for the jobs already running.
#include "spread_work.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace winsim::internal {

struct SpreadBatch::State {
  SpreadJob job;
  void* context;
  std::size_t count;
  bool offered = false;              // handed to the helpers
  std::atomic<std::size_t> next{0};  // the next job to claim
  std::atomic<std::size_t> done{0};  // jobs run

  // Runs the jobs still unclaimed; whether this thread ran the batch's last job.
  bool RunJobs() {
    bool last = false;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      job(context, i);
      last = done.fetch_add(1, std::memory_order_acq_rel) + 1 == count;
    }
    return last;
  }
  bool Done() const { return done.load(std::memory_order_acquire) == count; }
};

namespace {

using State = SpreadBatch::State;

// Six helpers and the asking thread: a walk that only looks for sub-folders asks for a listing's
// facts faster than a few threads read them, and the helpers sleep while no listing asks.
constexpr unsigned kMostHelpers = 6;

class Helpers {
 public:
  static Helpers& Instance() {
    // Never destroyed: parked helpers wait on it while the process ends.
    static Helpers* helpers = [] {
      auto* made = new Helpers;
      ::pthread_atfork(nullptr, nullptr, [] { Instance().forked_.store(true, std::memory_order_relaxed); });
      return made;
    }();
    return *helpers;
  }

  // Hands the batch to the helpers; false when there are none (it runs when it is finished).
  bool Offer(const std::shared_ptr<State>& batch) {
    // A child of fork has none of the helpers, and perhaps a lock one of them held.
    if (forked_.load(std::memory_order_relaxed)) return false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!started_) Begin();
      if (helpers_ == 0) return false;
      queue_.push_back(batch);
    }
    wake_.notify_all();
    return true;
  }

  // Takes the batch off the queue, runs its unclaimed jobs here and waits for the running ones.
  void Finish(const std::shared_ptr<State>& batch) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      const auto it = std::find(queue_.begin(), queue_.end(), batch);
      if (it != queue_.end()) queue_.erase(it);
    }
    batch->RunJobs();
    if (batch->Done()) return;
    std::unique_lock<std::mutex> guard(lock_);
    finished_.wait(guard, [&] { return batch->Done(); });
  }

 private:
  Helpers() = default;

  // Starts the helpers (under lock_).
  void Begin() {
    started_ = true;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(kMostHelpers, cores - 1); ++i) {
      try {
        std::thread([this] { Serve(); }).detach();
        ++helpers_;
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the batches run with the helpers there are
      }
    }
  }

  void Serve() {
    ::pthread_setname_np(::pthread_self(), "winsim-spread");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return !queue_.empty(); });
      const std::shared_ptr<State> batch = queue_.front();
      guard.unlock();
      const bool last = batch->RunJobs();
      guard.lock();
      if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();  // nothing left to claim
      if (last) finished_.notify_all();
    }
  }

  std::atomic<bool> forked_{false};
  std::mutex lock_;  // guards what follows
  std::condition_variable wake_;      // a batch was queued
  std::condition_variable finished_;  // a helper ran a batch's last job
  bool started_ = false;
  unsigned helpers_ = 0;
  std::deque<std::shared_ptr<State>> queue_;  // batches with jobs perhaps unclaimed, oldest first
};

}  // namespace

void SpreadBatch::Start(std::size_t count, SpreadJob job, void* context) {
  Finish();
  state_ = std::make_shared<State>();
  state_->job = job;
  state_->context = context;
  state_->count = count;
  state_->offered = count >= kSpreadMinimum && Helpers::Instance().Offer(state_);
}

void SpreadBatch::Finish() {
  if (!state_) return;
  if (state_->offered) {
    Helpers::Instance().Finish(state_);
  } else {
    state_->RunJobs();
  }
  state_.reset();
}

}  // namespace winsim::internal
