// Internal: a few platform threads that take batches of small independent jobs off the thread
// that asks, as a folder listing reads the facts of its next entries at once.
// Safe from any thread; one SpreadBatch object is used by one thread at a time. The helpers start
// on first use and wait parked between batches on objects that are never destroyed, so the
// process may end at any time. A batch never depends on a helper: the thread that finishes it
// runs every job no helper has taken yet.
#pragma once

#include <cstddef>
#include <memory>

namespace winsim::internal {

// A job of a batch: runs job `index` of the batch described by `context`.
using SpreadJob = void (*)(void* context, std::size_t index);

// Below this many jobs a batch costs less than waking a helper: it runs when it is finished.
inline constexpr std::size_t kSpreadMinimum = 48;

// One batch at a time: Start hands it to the helpers, Finish returns once every job has run.
// Jobs run in no particular order, several at once. The context must outlive the batch; the
// destructor finishes a batch still running.
class SpreadBatch {
 public:
  SpreadBatch() = default;
  ~SpreadBatch() { Finish(); }
  SpreadBatch(const SpreadBatch&) = delete;
  SpreadBatch& operator=(const SpreadBatch&) = delete;

  // Starts job(context, i) for each i in [0, count), finishing the batch before it first.
  void Start(std::size_t count, SpreadJob job, void* context);
  // Runs the jobs no helper has taken on the calling thread and waits for the others.
  void Finish();
  bool Started() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs job(context, i) once for each i in [0, count), on the calling thread and the helpers
// together, and returns when all have run.
inline void SpreadWork(std::size_t count, SpreadJob job, void* context) {
  SpreadBatch batch;
  batch.Start(count, job, context);
  batch.Finish();
}

}  // namespace winsim::internal
