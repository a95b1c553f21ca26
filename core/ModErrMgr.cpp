/*
 * Keeps one error record per thread in a map shared by the process, keyed by the calling thread's
 * identifier. A thread can reach only its own record, but the lock is still needed because all
 * threads change the same map.
 */
#include "core/ModErrMgr.h"

#include "winsim/thread.h"

namespace pellan3 {

CDSModErrMgr::CDSModErrMgr() { InitializeCriticalSection(&lock_); }

CDSModErrMgr::~CDSModErrMgr() { DeleteCriticalSection(&lock_); }

CDSModErrMgr& CDSModErrMgr::Instance() {
  static CDSModErrMgr manager;
  return manager;
}

void CDSModErrMgr::SetThreadError(DWORD code, DWORD detail) {
  const DWORD thread = GetCurrentThreadId();
  EnterCriticalSection(&lock_);
  records_[thread] = Record{code, detail};
  LeaveCriticalSection(&lock_);
}

DWORD CDSModErrMgr::GetThreadError(DWORD* detail) const {
  const DWORD thread = GetCurrentThreadId();
  // Starts as (0, 0), which is the answer for a thread without a record.
  Record found;
  EnterCriticalSection(&lock_);
  if (auto it = records_.find(thread); it != records_.end()) found = it->second;
  LeaveCriticalSection(&lock_);
  if (detail != nullptr) *detail = found.detail;
  return found.code;
}

}  // namespace pellan3
