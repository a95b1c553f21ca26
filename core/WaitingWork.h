// Whether work waits for the worker thread that runs the calling task: a task pool's worker
// names, around each task it runs, its pool's count of queued engine tasks; a long task that
// only helps another one (a batch's fanned-out digests) asks between its steps and gives the
// worker back to the engines' own tasks. Per thread.
#pragma once

#include <atomic>

namespace pellan3 {

// Sets (or, with null, clears) the count the calling thread's answers come from.
void SetWaitingWorkCount(const std::atomic<int>* count);
// True when the count the calling thread was given is above 0; false without one.
bool WorkWaitsForThisWorker();

}  // namespace pellan3
