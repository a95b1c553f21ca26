// Internal: the process-wide handle table and the object base every kernel object derives from.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "winsim/types.h"

namespace winsim::internal {

// A kernel object reachable through handles. Waitable objects override the wait hooks, which are
// called with the wait lock (WaitLock) held.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  virtual bool IsWaitable() const { return false; }
  // Whether a wait by this thread would be satisfied now.
  virtual bool IsSignaled(DWORD /*threadId*/) const { return false; }
  // The wait was satisfied: auto-reset events reset, mutexes take their owner.
  virtual void OnWaitSatisfied(DWORD /*threadId*/) {}
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; the object lives on while other handles or users hold it.
bool RemoveHandle(HANDLE handle);

// One lock and one condition for every wait of the process: simple and correct, and waits are
// rare enough that contention does not matter on the simulated machine.
std::mutex& WaitLock();
std::condition_variable& WaitCondition();
// Call after changing the signal state of an object (with or without the wait lock held).
void NotifyWaiters();

}  // namespace winsim::internal
