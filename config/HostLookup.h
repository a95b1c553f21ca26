// Host-name look-up with a bounded wait: the system resolver runs on a worker thread of its own,
// and the caller stops waiting after 2000 ms. A look-up that does not finish in time leaves its
// context with the still running worker, which frees it when the resolver finally returns.
// Safe from any thread; each call has its own context and worker.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <utility>

#include "winsim/types.h"

namespace pellan3 {

// How long a caller waits for one look-up.
inline constexpr DWORD kHostLookupTimeoutMs = 2000;

// One look-up: the host name and the IPv4 addresses found (network byte order). Shared by the
// caller and the worker; whichever of the two lets go last frees it (see ReleaseHostLookupContext).
struct HostLookupContext {
  explicit HostLookupContext(std::u16string name) : hostName(std::move(name)) {}
  HostLookupContext(const HostLookupContext&) = delete;
  HostLookupContext& operator=(const HostLookupContext&) = delete;

  std::u16string hostName;
  std::set<ULONG> addresses;
  std::atomic<int> holders{2};  // the caller and the worker
};

// Drops one holder of the context and frees it when that was the last.
void ReleaseHostLookupContext(HostLookupContext* context);

// Worker routine (a LPTHREAD_START_ROUTINE over a HostLookupContext*): resolves the host name
// (converted to the thread's ANSI code page) with gethostbyname and adds every non-zero IPv4
// address of the answer that is not yet in the context's set. Exit code: the number of addresses
// added; 0 without an answer or when the answer is not IPv4 (family AF_INET, length 4).
// The routine only resolves; releasing the context is the thread's wrapper's job.
DWORD ResolveHostThreadProc(HostLookupContext* context);

// Resolves the 8-bit host name (system ANSI code page) on a worker thread and waits at most
// kHostLookupTimeoutMs. 1 when the look-up finished in time and found at least one address: every
// found address is then added to *addresses. 0 when the name is null, no context or thread can be
// made, nothing was found, or the wait timed out. The first time-out of the process loads this
// library once more by its own file name, so that it stays mapped while the worker may still run.
int ResolveHostWithTimeout(const char* hostName, std::set<ULONG>* addresses);

namespace testing {
// Forgets that a time-out already pinned the library, so the next time-out loads it again.
void ResetHostLookupPin();
}  // namespace testing

}  // namespace pellan3
