/*
 * Exercises the life of a thread: creation, suspension, exit codes, early exit, lookup by id,
 * priorities and thread-local slots. Several tests run the same routine on a shared record whose
 * gate event, when present, holds the thread alive until the test sets it, so that a running state
 * can be checked without a race. The record and the gate belong to the test and must outlast the
 * thread, which is why tests wait for the thread before they close the gate or return. Handles are
 * sometimes used again after closing, to check that they are refused.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace {

// Passed by address to CountAndReturn. The atomics may be read while the thread runs, but gate is
// a plain field and must be set before the thread is created; when it is null the thread runs
// straight through.
struct Shared {
  std::atomic<int> runs{0};
  std::atomic<DWORD> seenId{0};
  HANDLE gate = nullptr;
};

// Records its id and run before it stops at the gate, so a test can see that it started while it
// is still held. It returns 42, which no other outcome in these tests produces.
DWORD CountAndReturn(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->seenId = GetCurrentThreadId();
  ++s->runs;
  if (s->gate != nullptr) WaitForSingleObject(s->gate, INFINITE);
  return 42;
}

TEST(Threads, ExitCodeIsStillActiveWhileRunningThenTheReturnValue) {
  Shared s;
  s.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, &s, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  // The closed gate keeps the thread from ending, so the answer here cannot depend on timing.
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  SetEvent(s.gate);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(s.seenId, id);
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(t);
  CloseHandle(s.gate);
  EXPECT_FALSE(GetExitCodeThread(t, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, CreatedSuspendedRunsOnlyAfterEveryResume) {
  Shared s;
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, &s, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  // Gives a thread that wrongly started time to show itself in runs.
  Sleep(50);
  EXPECT_EQ(s.runs, 0);
  // Suspend and resume answer the count from before the call. Creation gives 1, this call makes it
  // 2, the first resume answers 2 and leaves 1, and the second answers 1 and lets the thread
  // start.
  EXPECT_EQ(SuspendThread(t), 1u);  // suspended twice now
  EXPECT_EQ(ResumeThread(t), 2u);
  Sleep(30);
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(ResumeThread(t), 0u);
  SetLastError(0);
  EXPECT_EQ(SuspendThread(t), static_cast<DWORD>(-1));  // only not-yet-started threads can be held
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(t);
  EXPECT_EQ(ResumeThread(t), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Its destructor writes through a borrowed pointer, which makes it visible whether the stack frame
// holding it was unwound.
struct Flag {
  std::atomic<bool>* set;
  ~Flag() { *set = true; }
};

// Exits two calls below the thread routine, so the exit has to pass through the frame that holds
// the Flag.
void ExitFromInside() { ExitThread(7); }

void CallsExit(std::atomic<bool>* destroyed) {
  Flag inner{destroyed};
  ExitFromInside();
}

DWORD ExitsEarly(LPVOID p) {
  CallsExit(static_cast<std::atomic<bool>*>(p));
  return 1;  // never reached
}

TEST(Threads, ExitThreadEndsWithItsCodeAndUnwinds) {
  std::atomic<bool> destroyed{false};
  HANDLE t = CreateThread(nullptr, 0, ExitsEarly, &destroyed, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // 7 comes from ExitThread; the routine's own return would have given 1.
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(destroyed);
  CloseHandle(t);
}

TEST(Threads, OpenThreadFindsRunningThreadsOnly) {
  Shared s;
  s.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, &s, 0, &id);
  // The gate holds the thread, so its id is sure to belong to a running thread at this moment.
  HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetThreadId(opened), id);
  SetEvent(s.gate);
  EXPECT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);  // the opened handle is waitable too
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(opened, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(opened);
  CloseHandle(t);
  SetLastError(0);
  EXPECT_EQ(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id), nullptr);  // ended
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenThread(THREAD_QUERY_INFORMATION, FALSE, 0x7FFFFFF0u), nullptr);  // never existed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Opening the caller's own id gives an ordinary handle, unlike GetCurrentThread, so it has to be
  // closed.
  HANDLE self = OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
  CloseHandle(self);
  CloseHandle(s.gate);
}

TEST(Threads, HostThreadsHaveIdsAndCanBeOpened) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> opened{false}, release{false};
  std::thread host([&] {
    // Published so the test can look the thread up. An id of 0 means it has not been written yet.
    id = GetCurrentThreadId();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  // Kept as a flag and checked after the join: a fatal check here could return while host is still
  // joinable, and its destructor would then terminate the program.
  opened = h != nullptr;
  DWORD code = 0;
  if (h != nullptr) {
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  }
  release = true;
  host.join();
  EXPECT_TRUE(opened);
  if (h != nullptr) {
    // A thread that CreateThread did not start must still signal its handle when it ends.
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, IdsAreStableAndDistinct) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  EXPECT_EQ(GetThreadId(GetCurrentThread()), mine);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  std::set<DWORD> ids{mine};
  std::vector<HANDLE> threads;
  // Built at its full size, because the atomics make Shared neither copyable nor movable and the
  // vector could not grow. The threads also hold the elements' addresses.
  std::vector<Shared> shared(4);
  for (auto& s : shared) threads.push_back(CreateThread(nullptr, 0, CountAndReturn, &s, 0, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(4, threads.data(), TRUE, 5000), WAIT_OBJECT_0);
  for (auto& s : shared) ids.insert(s.seenId);
  for (HANDLE h : threads) CloseHandle(h);
  // The test's own id plus one from each of the four threads.
  EXPECT_EQ(ids.size(), 5u);
}

TEST(Threads, PrioritiesAreRecorded) {
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  Shared s;
  s.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, &s, 0, nullptr);
  // The gate keeps the thread running while its priority is changed and read back.
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);
  // 7 is not an accepted priority level, so the call must refuse it.
  EXPECT_FALSE(SetThreadPriority(t, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetEvent(s.gate);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(s.gate);
}

TEST(Threads, CreationFailures) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Injected after the null routine check above, which would otherwise take the fault meant for
  // the next call.
  winsim::test::InjectFault("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  Shared s;
  EXPECT_EQ(CreateThread(nullptr, 0, CountAndReturn, &s, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // A failed creation must not run the routine, so a stray thread gets a moment to show up in
  // runs.
  Sleep(20);
  EXPECT_EQ(s.runs, 0);
  winsim::test::ClearFaults();
}

TEST(ThreadLocalStorage, ValuesArePerThread) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  EXPECT_TRUE(TlsSetValue(slot, &mine));
  // Starts non-null, so the null seen later must come from the other thread's own empty slot.
  std::atomic<void*> sawBefore{&mine}, sawAfter{nullptr};
  std::atomic<DWORD> errorAfterGet{99};
  auto other = [&]() -> DWORD {
    // Leaves an error for TlsGetValue to clear. A successful read resets it to success, which is
    // how a stored null is told apart from a failed read.
    SetLastError(5);
    sawBefore = TlsGetValue(slot);
    errorAfterGet = GetLastError();
    TlsSetValue(slot, &theirs);
    sawAfter = TlsGetValue(slot);
    return 0;
  };
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(other)*>(p))(); }, &other, 0, nullptr);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  EXPECT_EQ(sawBefore, nullptr);
  EXPECT_EQ(errorAfterGet, ERROR_SUCCESS);
  EXPECT_EQ(sawAfter, &theirs);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  // A freed and re-allocated index starts empty again in every thread.
  EXPECT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const DWORD again = TlsAlloc();
  EXPECT_EQ(again, slot);
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Indexes run from 0 to 1087, so 1088 is the first one out of range.
  EXPECT_FALSE(TlsSetValue(1088, &mine));
}

TEST(ThreadLocalStorage, OffersAtLeast1088SlotsThenRunsOut) {
  std::vector<DWORD> slots;
  for (;;) {
    const DWORD s = TlsAlloc();
    if (s == TLS_OUT_OF_INDEXES) break;
    slots.push_back(s);
    // Ends the loop if the allocator never reports that it has run out.
    ASSERT_LT(slots.size(), 5000u);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Lower than 1088, because other code in the process may already hold some slots.
  EXPECT_GE(slots.size(), 1000u);  // all that this process had left
  int value = 3;
  const DWORD high = slots.back();
  EXPECT_GE(high, 1087u);
  EXPECT_TRUE(TlsSetValue(high, &value));  // an expansion slot
  EXPECT_EQ(TlsGetValue(high), &value);
  // Slots belong to the whole process, so they are handed back for whatever runs next.
  for (DWORD s : slots) EXPECT_TRUE(TlsFree(s));
}

}  // namespace
