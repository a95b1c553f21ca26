/*
 * Keeps a borrowed counter pointer per thread.
 */
#include "core/WaitingWork.h"

namespace pellan3 {
namespace {

thread_local const std::atomic<int>* t_waitingWork = nullptr;

}  // namespace

// The count must stay alive until this thread sets another or null.
void SetWaitingWorkCount(const std::atomic<int>* count) { t_waitingWork = count; }

bool WorkWaitsForThisWorker() {
  return t_waitingWork != nullptr && t_waitingWork->load(std::memory_order_relaxed) > 0;
}

}  // namespace pellan3
