// Internal: what the thread calls and the synchronisation calls tell each other.
#pragma once

#include <memory>

#include "handles.h"

namespace winsim::internal {

// The calling thread is ending: every mutex it still owns becomes abandoned (its next waiter gets
// WAIT_ABANDONED). Called before the thread's handle is signalled; safe to call more than once.
void AbandonOwnedMutexes();

// The calling thread's own object, the one GetCurrentThread() stands for: waitable, signalled
// when the thread ends. Lets a pseudo-handle be turned into a real handle.
std::shared_ptr<KernelObject> CurrentThreadObject();

}  // namespace winsim::internal
