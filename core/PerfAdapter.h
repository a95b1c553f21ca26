// Lowers or restores the process's I/O priority through the native process-information call,
// and sets a thread's scheduling priority, for scans asked to run gently. A CPerfAdapter is a
// short-lived object of one thread; the functions are safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

class CPerfAdapter {
 public:
  // Resolves NtSetInformationProcess and NtQueryInformationProcess in "ntdll" (null when absent).
  CPerfAdapter();
  virtual ~CPerfAdapter();
  CPerfAdapter(const CPerfAdapter&) = delete;
  CPerfAdapter& operator=(const CPerfAdapter&) = delete;

  // Sets the current process's I/O priority (class 33) to normal (2) when `normal` is non-zero,
  // else very low (0). 1 when the native call succeeded; 0 when it failed or either native
  // function is missing (nothing changes then).
  int SetProcessIoPriority(int normal);

 private:
  using NtSetInformationProcessFn = NTSTATUS (*)(HANDLE, ULONG, LPVOID, ULONG);
  using NtQueryInformationProcessFn = NTSTATUS (*)(HANDLE, ULONG, LPVOID, ULONG, ULONG*);
  NtSetInformationProcessFn setInformation_ = nullptr;
  NtQueryInformationProcessFn queryInformation_ = nullptr;
};

// Sets the thread's priority to THREAD_PRIORITY_NORMAL when `normal` is non-zero, else to
// THREAD_PRIORITY_LOWEST.
void SetCurrentThreadPriorityKeep(HANDLE thread, int normal);

}  // namespace pellan3
