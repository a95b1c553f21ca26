/*
 * Exercises the synchronisation calls from several threads at once: critical sections, events,
 * mutexes, semaphores, multiple waits, interlocked operations and injected faults. Start runs a
 * lambda on a new thread, and Join, or a wait on several handles, ends the exchange, so the lambda
 * and the locals it captures must outlive that wait. Results come back through atomics, through
 * interlocked counters, or through plain variables guarded by the lock under test and read once
 * the threads have ended. Short sleeps give other threads time to reach their waits, while time
 * limits on the main thread's waits turn a deadlock into a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"
#include "winsim/timectl.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 79.9 ms elapsed reads as 79. Lower bounds in the tests therefore
// sit a few milliseconds under the timeout they check.
long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs fn on a thread started by CreateThread and answers its handle.
template <class Fn>
HANDLE Start(Fn* fn) {
  // The captureless lambda converts to a plain thread routine, and fn travels as its parameter.
  // The callable is used by address and not copied, so it must stay alive until the thread has
  // ended.
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<Fn*>(p))(); }, fn, 0, nullptr);
  // A fatal ASSERT needs a function returning void, so a failed creation is only recorded here and
  // the null handle goes on to the caller.
  EXPECT_NE(h, nullptr);
  return h;
}

// Takes over the handle: it is closed even when the wait fails, so callers must not use it
// afterwards. Closing does not stop a thread that is still running.
void Join(HANDLE h) {
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST(CriticalSection, RecursiveForTheOwnerExclusiveForOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
  // Starts at -1, so the first 0 must come from the try itself and not from a thread that never
  // ran.
  std::atomic<int> otherGot{-1};
  auto tryOther = [&]() -> DWORD {
    otherGot = TryEnterCriticalSection(&cs);
    // A successful try makes this thread the owner, and only the owner may leave, so the section
    // is given back before the thread ends.
    if (otherGot) LeaveCriticalSection(&cs);
    return 0;
  };
  Join(Start(&tryOther));
  EXPECT_EQ(otherGot, 0);
  LeaveCriticalSection(&cs);
  Join(Start(&tryOther));
  EXPECT_EQ(otherGot, 0);  // still held once
  LeaveCriticalSection(&cs);
  Join(Start(&tryOther));
  EXPECT_EQ(otherGot, 1);  // free after as many leaves as entries
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, GuardsACounterAcrossThreads) {
  // Waiters spin before they sleep: with no count given, with none, with a large one and with
  // the flag bit that asks for the wait event at once, the section must stay exclusive.
  constexpr std::optional<DWORD> kMadeWithoutCount;
  // The last value is the flag bit 0x80000000 plus 0xFA0, which is 4000 again.
  for (std::optional<DWORD> spinCount : {kMadeWithoutCount, std::optional<DWORD>(0), std::optional<DWORD>(4000),
                                         std::optional<DWORD>(0x80000FA0)}) {
    SCOPED_TRACE(spinCount ? std::to_string(*spinCount) : std::string("InitializeCriticalSection"));
    CRITICAL_SECTION cs;
    if (spinCount) {
      EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, *spinCount));
    } else {
      InitializeCriticalSection(&cs);
    }
    // Deliberately neither atomic nor volatile: if two threads were ever inside together,
    // increments could be lost and the total would fall short.
    long counter = 0;
    auto work = [&]() -> DWORD {
      for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&cs);
        // The second entry checks nesting under contention. The first leave must keep the section
        // owned, and only the second may let another thread in.
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
      return 0;
    };
    std::vector<HANDLE> threads;
    for (int i = 0; i < 8; ++i) threads.push_back(Start(&work));
    // A wait for all handles answers WAIT_OBJECT_0 whichever thread ended last.
    EXPECT_EQ(WaitForMultipleObjects(8, threads.data(), TRUE, 10000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    // 8 threads times 2000 rounds, one increment each, gives 16000.
    EXPECT_EQ(counter, 16000);
    DeleteCriticalSection(&cs);
  }
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  // A timeout of 0 only polls the state, so these checks never block.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  // Created auto-reset and already set: the first wait takes the signal and the second finds it
  // gone.
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

  std::atomic<int> released{0};
  auto waiter = [&]() -> DWORD {
    // The wait is bounded, so a waiter that is never signalled ends by itself uncounted and shows
    // up as a wrong total.
    if (WaitForSingleObject(e, 3000) == WAIT_OBJECT_0) ++released;
    return 0;
  };
  HANDLE a = Start(&waiter);
  HANDLE b = Start(&waiter);
  Sleep(50);
  SetEvent(e);
  // Polls for up to 500 times 10 ms for the first release. The second SetEvent must come after it,
  // because setting an event that is still set adds nothing and two sets would free only one
  // waiter.
  for (int i = 0; i < 500 && released == 0; ++i) Sleep(10);
  // Leaves time for a second waiter, if one was wrongly released, to be counted before the check.
  Sleep(100);
  EXPECT_EQ(released, 1);  // the other waiter is still waiting
  SetEvent(e);
  Join(a);
  Join(b);
  EXPECT_EQ(released, 2);
  CloseHandle(e);
}

TEST(Events, PulseReleasesCurrentWaitersAndLeavesTheEventReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(PulseEvent(e));  // nobody waits: nothing happens
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  std::atomic<int> released{0}, ready{0};
  auto waiter = [&]() -> DWORD {
    // Counted just before the wait begins, so ready reaching 2 does not yet prove that both
    // threads are waiting. The longer sleep below covers that gap, which matters because a pulse
    // is not remembered for late arrivals.
    ++ready;
    if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++released;
    return 0;
  };
  HANDLE a = Start(&waiter);
  HANDLE b = Start(&waiter);
  while (ready < 2) Sleep(1);
  Sleep(300);  // both are inside their waits by now
  EXPECT_TRUE(PulseEvent(e));
  Join(a);
  Join(b);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Events, NamesShareOneObjectPerProcess) {
  // A leftover value that the creation must overwrite, so the check shows that making a new object
  // resets the last error to success.
  SetLastError(77);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Local\\pellan3-test-event");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"Local\\pellan3-test-event");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_NE(second, nullptr);
  // Each call gives its own handle even though both refer to one object, so each has to be closed.
  EXPECT_NE(first, second);
  // The second call's reset mode and initial state are ignored: it is the first event.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  SetEvent(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\pellan3-test-event");
  EXPECT_NE(opened, nullptr);
  // The signal is still there after the wait through second, which shows that the manual reset
  // chosen by the first call is in force.
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  // Names are case-sensitive.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"local\\PELLAN3-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Another kind of object cannot take the name.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\pellan3-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Local\\pellan3-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(opened);
  // The name goes with the last handle.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\pellan3-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Waits, TimeOutsUseRealTimeNotTheTickCount) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Done before the wait starts, so a deadline that mixed the shifted tick count with real time
  // would come out wrong.
  winsim::test::AdvanceTickCount(10'000'000);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 80), WAIT_TIMEOUT);
  const long long waited = MillisecondsSince(start);
  EXPECT_GE(waited, 75);
  EXPECT_LT(waited, 2000);
  // Moving the tick count during a wait does not end it early either.
  std::atomic<bool> stop{false};
  // Each step is far larger than the 60 asked for below, so a wait measured by the tick count
  // would end almost at once.
  std::thread mover([&] {
    while (!stop) {
      winsim::test::AdvanceTickCount(1'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  // No check between starting mover and joining it is fatal: an early return would destroy a
  // joinable std::thread, which terminates the program.
  EXPECT_GE(MillisecondsSince(start), 55);
  stop = true;
  mover.join();
  // Runs after the join, since mover could otherwise shift the clock again after the reset.
  winsim::test::ResetClock();
  CloseHandle(e);
}

TEST(Waits, WaitAnyAnswersTheLowestSignalledIndex) {
  HANDLE events[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 20), WAIT_TIMEOUT);
  SetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(events[1]);
  // Events 1 and 2 are both set now, as manual-reset events survive the earlier wait, and the
  // lower index wins.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A later signal from another thread ends a waiting wait-any.
  ResetEvent(events[1]);
  // With both reset, nothing but the setter's signal can end the wait below before its timeout.
  ResetEvent(events[2]);
  auto setter = [&]() -> DWORD {
    Sleep(50);
    SetEvent(events[1]);
    return 0;
  };
  HANDLE t = Start(&setter);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 5000), WAIT_OBJECT_0 + 1);
  Join(t);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Waits, WaitAllTakesEverythingAtOnceOrNothing) {
  HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // auto-reset, set
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  // Only a is set, so the wait must time out and leave a's signal in place.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // the failed wait-all did not consume a
  // The check above took the signal, so a is set again for the successful wait-all.
  SetEvent(a);
  auto setter = [&]() -> DWORD {
    Sleep(50);
    SetEvent(b);
    return 0;
  };
  HANDLE t = Start(&setter);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
  Join(t);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // both were consumed
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Waits, InvalidArgumentsFail) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // One more than the 64 handles a single wait accepts. Repeating a handle is allowed in a
  // wait-any, so the call with 64 copies further down succeeds.
  std::vector<HANDLE> many(65, e);
  // Each row is one call that must be refused. The event is set and the timeout is 0, so a row
  // that slipped past the argument checks would not answer WAIT_FAILED.
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {65, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {2, many.data(), TRUE, ERROR_INVALID_PARAMETER},  // the same object twice in a wait-all
      {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7FFFFF0), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x7FFFFF0)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);  // closed
  // The pseudo handle can be waited on, but the calling thread is still running, so the wait can
  // only time out.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 10), WAIT_TIMEOUT);
}

TEST(Mutexes, OwnershipIsRecursiveAndPerThread) {
  // Created owned by this thread, so with the wait below it is held twice and needs two releases.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner takes it again
  std::atomic<DWORD> otherWait{0}, otherRelease{0}, otherError{0};
  auto other = [&]() -> DWORD {
    otherWait = WaitForSingleObject(m, 20);
    otherRelease = ReleaseMutex(m);
    // The last error belongs to the thread that made the call, so it has to be read here and
    // carried out in an atomic.
    otherError = GetLastError();
    return 0;
  };
  Join(Start(&other));
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_EQ(otherRelease, 0u);
  EXPECT_EQ(otherError, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  Join(Start(&other));
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);  // free now
  EXPECT_EQ(otherRelease, 1u);
  CloseHandle(m);
}

TEST(Mutexes, AnOwnerThatEndsAbandonsTheMutex) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  // Ends while holding the mutex twice. The second wait returns at once because the thread already
  // owns it.
  auto taker = [&]() -> DWORD {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(m, INFINITE);  // twice: abandonment drops every level
    return 0;
  };
  Join(Start(&taker));
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  // An abandoned wait still grants ownership. Without this release, the next taker would wait for
  // ever and its Join would fail.
  EXPECT_TRUE(ReleaseMutex(m));  // the waiter became the owner, once
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // no longer abandoned
  ReleaseMutex(m);

  // In a multiple wait the abandoned mutex reports its index.
  Join(Start(&taker));
  HANDLE pair[2] = {e, m};
  // e is still set from its creation, so the wait-all can finish. The answer carries the index of
  // the abandoned mutex, 1, and the wait also takes e's signal.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 1000), WAIT_ABANDONED_0 + 1);
  ReleaseMutex(m);
  Join(Start(&taker));
  // Index 0 must be clear, because a wait-any prefers the lowest signalled index and would answer
  // for e instead of the mutex.
  ResetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(e);
}

TEST(Semaphores, CountsAndLimits) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  // The count goes from 0 to the maximum of 2, and previous receives the 0 from before the
  // release.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  // One more would make 3, above the maximum of 2. The refused release leaves the count at 2, as
  // the two successful waits below show.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(s);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
}

// The task queue's pattern: producers and consumers take a mutex together with an event in one
// wait-all, so nobody holds the mutex while waiting.
TEST(Waits, MutexAndEventWaitSetsServeABoundedQueue) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE notEmpty = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Both events are auto-reset, so a successful wait-all takes the signal together with the mutex,
  // and it stays gone until a holder of the mutex sets it again. notFull starts set because the
  // ring starts empty.
  HANDLE notFull = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  constexpr int kCapacity = 4, kItems = 400;
  std::vector<int> ring;
  long consumed = 0, sum = 0;
  auto producer = [&]() -> DWORD {
    for (int i = 1; i <= kItems; ++i) {
      HANDLE set[2] = {mutex, notFull};
      if (WaitForMultipleObjects(2, set, TRUE, 10000) != WAIT_OBJECT_0) return 1;
      ring.push_back(i);
      // The wait took the notFull signal, so it is renewed only while room remains. After the
      // third item, 3 < 4 sets it; after the fourth it stays clear until a consumer removes one.
      if (static_cast<int>(ring.size()) < kCapacity) SetEvent(notFull);
      SetEvent(notEmpty);
      ReleaseMutex(mutex);
    }
    return 0;
  };
  auto consumer = [&]() -> DWORD {
    for (;;) {
      HANDLE set[2] = {mutex, notEmpty};
      if (WaitForMultipleObjects(2, set, TRUE, 10000) != WAIT_OBJECT_0) return 1;
      if (ring.empty()) {  // a stop marker was taken: hand the event on and leave
        ReleaseMutex(mutex);
        return 0;
      }
      const int v = ring.front();
      ring.erase(ring.begin());
      // One marker stops both consumers: whoever takes it sets notEmpty once more, so the other
      // wakes, finds the ring empty and returns too.
      if (v < 0) {
        SetEvent(notEmpty);
        ReleaseMutex(mutex);
        return 0;
      }
      sum += v;
      ++consumed;
      // Several pushes can merge into one signal, so a consumer renews it while items remain.
      // Otherwise queued items could sit there with nobody woken.
      if (!ring.empty()) SetEvent(notEmpty);
      SetEvent(notFull);
      ReleaseMutex(mutex);
    }
  };
  HANDLE producers[2] = {Start(&producer), Start(&producer)};
  HANDLE consumers[2] = {Start(&consumer), Start(&consumer)};
  EXPECT_EQ(WaitForMultipleObjects(2, producers, TRUE, 20000), WAIT_OBJECT_0);
  {
    // The producers have ended, so the marker goes in behind every item, and consumers taking from
    // the front meet it last.
    HANDLE set[2] = {mutex, notFull};
    ASSERT_EQ(WaitForMultipleObjects(2, set, TRUE, 10000), WAIT_OBJECT_0);
    ring.push_back(-1);
    SetEvent(notEmpty);
    ReleaseMutex(mutex);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, consumers, TRUE, 20000), WAIT_OBJECT_0);
  for (HANDLE h : producers) {
    // 99 is returned by no producer, so the 0 must come from the call. A producer returns 1 when
    // its wait fails.
    DWORD code = 99;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
  }
  for (HANDLE h : consumers) CloseHandle(h);
  EXPECT_EQ(consumed, 2 * kItems);
  // Each producer adds 1 to 400, which is 400 * 401 / 2 = 80200, so two give 160400.
  EXPECT_EQ(sum, 2L * kItems * (kItems + 1) / 2);
  CloseHandle(mutex);
  CloseHandle(notEmpty);
  CloseHandle(notFull);
}

TEST(Interlocked, OperationsAnswerAsWindowsDoes) {
  volatile LONG v = 5;
  // Increment and decrement answer the new value, while the exchange, add, compare, or and and
  // calls below answer the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 100, 11), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 100, 12), 12);
  EXPECT_EQ(v, 100);
  // 100 is binary 1100100, so or with 3 gives 1100111, which is 103. The and with 6 then leaves 6.
  EXPECT_EQ(InterlockedOr(&v, 0x3), 100);
  EXPECT_EQ(InterlockedAnd(&v, 0x6), 103);
  EXPECT_EQ(v, 6);
  // Above the 32-bit range, so an operation that dropped the upper half would give a wrong answer.
  volatile LONGLONG w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, (1LL << 40) + 1), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedExchangeAdd64(&w, 3), 7);
  EXPECT_EQ(InterlockedOr64(&w, 1LL << 50), 10);
  EXPECT_EQ(InterlockedAnd64(&w, 1LL << 50), (1LL << 50) | 10);
  volatile DWORD u = 0xFFFFFFFFu;
  // The unsigned value wraps from its maximum to 0.
  EXPECT_EQ(InterlockedIncrement(&u), 0u);
  int a = 1, b = 2;
  void* volatile p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  // p holds &b after the exchange, so comparing with &a leaves it alone, and the next call matches
  // and stores &a.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);  // no match
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
  EXPECT_EQ(p, &a);
}

TEST(Interlocked, CountersStayExactUnderContention) {
  volatile LONG counter = 0;
  volatile LONGLONG counter64 = 0;
  auto work = [&]() -> DWORD {
    for (int i = 0; i < 20000; ++i) {
      InterlockedIncrement(&counter);
      InterlockedExchangeAdd64(&counter64, 2);
    }
    return 0;
  };
  HANDLE threads[4] = {Start(&work), Start(&work), Start(&work), Start(&work)};
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 20000), WAIT_OBJECT_0);
  for (HANDLE h : threads) CloseHandle(h);
  // 4 threads times 20000 rounds give 80000, and steps of 2 in the 64-bit counter give 160000.
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(counter64, 160000);
}

TEST(SyncFaults, InjectedFailuresAndCallCounts) {
  winsim::test::ClearFaults();
  // With these two trailing arguments the first call goes through and the second one fails.
  winsim::test::InjectFault("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
  HANDLE ok = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  winsim::test::InjectFault("WaitForSingleObject", ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(ok, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The fault was used up by one call, so the wait works again and finds the event unset.
  EXPECT_EQ(WaitForSingleObject(ok, 0), WAIT_TIMEOUT);
  CloseHandle(ok);
  winsim::test::ClearFaults();
}

}  // namespace
