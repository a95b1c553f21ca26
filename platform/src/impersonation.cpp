// Impersonation as per-thread state: which process's identity each thread acts with, kept in a
// table by thread id and dropped when the thread reverts or ends.
#include <atomic>
#include <map>
#include <mutex>

#include "fault.h"
#include "process_internal.h"
#include "security_internal.h"
#include "winsim/error.h"
#include "winsim/security.h"
#include "winsim/thread.h"

namespace {

struct ImpersonationTable {
  std::mutex lock;
  std::map<DWORD, DWORD> processOfThread;  // thread id -> impersonated process id
  std::atomic<unsigned long long> count{0};
};

ImpersonationTable& Table() {
  static auto* t = new ImpersonationTable;
  return *t;
}

void Forget(DWORD threadId) {
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.processOfThread.erase(threadId);
}

// Drops the thread's entry when the thread ends, so a later thread with the same id starts clean.
struct ThreadExitGuard {
  DWORD threadId = 0;
  ~ThreadExitGuard() {
    if (threadId != 0) Forget(threadId);
  }
};

void Remember(DWORD threadId, DWORD processId) {
  thread_local ThreadExitGuard exitGuard;
  exitGuard.threadId = threadId;
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.processOfThread[threadId] = processId;
}

}  // namespace

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (auto e = winsim::internal::TakeFault("ImpersonateLoggedOnUser")) {
    SetLastError(*e);
    return FALSE;
  }
  DWORD access = 0;
  const DWORD processId = winsim::internal::TokenProcessId(token, &access);
  if (processId == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const bool primaryUse = (access & (TOKEN_QUERY | TOKEN_DUPLICATE)) == (TOKEN_QUERY | TOKEN_DUPLICATE);
  if (!primaryUse && (access & TOKEN_IMPERSONATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Remember(GetCurrentThreadId(), processId);
  Table().count.fetch_add(1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RevertToSelf() {
  if (auto e = winsim::internal::TakeFault("RevertToSelf")) {
    SetLastError(*e);
    return FALSE;
  }
  Forget(GetCurrentThreadId());
  return TRUE;
}

namespace winsim::test {

DWORD ImpersonatedProcessOfThread(DWORD threadId) {
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.processOfThread.find(threadId);
  return it == t.processOfThread.end() ? 0 : it->second;
}

DWORD ImpersonatedProcessOfThisThread() { return ImpersonatedProcessOfThread(GetCurrentThreadId()); }

unsigned long long ImpersonationCount() { return Table().count.load(); }

}  // namespace winsim::test
