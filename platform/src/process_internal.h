// Internal: the machine's process table shared by the process, token and native calls.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "handles.h"
#include "winsim/processctl.h"
#include "winsim/types.h"

namespace winsim::internal {

struct ProcessRecord {
  DWORD id = 0;
  std::u16string imagePath;
  test::Identity identity = test::Identity::Administrator;
  bool isCurrent = false;
  bool simulated = false;  // started by CreateProcessW

  // Guarded by the process-table lock.
  ULONG ioPriority = 2;
  std::set<DWORD> enabledPrivileges;  // privilege ids (LUID low parts)

  // Guarded by WaitLock().
  bool finished = false;
  DWORD exitCode = 259;  // STILL_ACTIVE
  bool terminateRequested = false;
};
using ProcessPtr = std::shared_ptr<ProcessRecord>;

// A process handle: the process and the access it was opened with. Waitable: signalled when a
// started process has ended.
class ProcessHandleObject : public KernelObject {
 public:
  ProcessHandleObject(ProcessPtr process, DWORD access) : process_(std::move(process)), access_(access) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled(DWORD) const override { return process_->finished; }
  const ProcessPtr& Process() const { return process_; }
  DWORD Access() const { return access_; }

 private:
  ProcessPtr process_;
  DWORD access_;
};

// The table lock (never held while calling other platform calls).
std::mutex& ProcessTableLock();
// The current process's record (created on first use for the selected machine).
ProcessPtr CurrentProcessRecord();
// The process behind a handle (GetCurrentProcess() included) with the handle's access; null
// when the handle is not a process handle.
ProcessPtr ProcessOfHandle(HANDLE handle, DWORD* access);
// The identity of the current process.
test::Identity CurrentIdentity();

}  // namespace winsim::internal
