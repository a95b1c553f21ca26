// Synchronisation of the simulated machine: critical sections, events, mutexes, semaphores, the
// wait calls and the interlocked operations. Every call is thread-safe. Object names are
// case-sensitive; events, mutexes and semaphores share one name space in the process; "Local\\x"
// is the same name as "x", "Global\\x" another one. Named mutexes are machine-wide: another
// process of the same machine opens the same mutex, waits for it, and finds it abandoned when its
// owner's process ended holding it. Named events and semaphores stay the process's own. Waits
// measure their time-outs on a monotonic clock (never on the injectable tick count).
#pragma once

#include "winsim/types.h"

// ---- Critical sections: recursive locks in caller-owned storage. ----
struct CRITICAL_SECTION {
  void* DebugInfo;       // the lock object (internal)
  LONG LockCount;
  LONG RecursionCount;   // entries by the owner
  HANDLE OwningThread;   // owner's thread id as a handle value, 0 when free
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// A waiter spins a while (about 40 microseconds) before it sleeps.
void InitializeCriticalSection(CRITICAL_SECTION* cs);
// TRUE. A waiter spins `spinCount` rounds (its high byte holds flags) before it sleeps; on a
// machine with one processor it never spins.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spinCount);
// Waits until the calling thread owns the section, spinning first while another thread owns it;
// an owner enters again at once (leave as often).
void EnterCriticalSection(CRITICAL_SECTION* cs);
// TRUE when the section is now owned by the caller, FALSE when another thread holds it.
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
// Leaving a section the caller does not own is ignored.
void LeaveCriticalSection(CRITICAL_SECTION* cs);
// Frees the lock object; the section must not be held.
void DeleteCriticalSection(CRITICAL_SECTION* cs);

// Tells the processor the thread is spinning on a value another thread will change (one round of
// a spin-wait).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---- Waits. ----
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
// WAIT_TIMEOUT (258) is in types.h.

// WAIT_OBJECT_0 when signalled; WAIT_ABANDONED when it is a mutex whose owner ended without
// releasing it (the caller now owns it); WAIT_TIMEOUT after `milliseconds` (INFINITE: never);
// WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not open or not waitable.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// waitAll FALSE: WAIT_OBJECT_0 + i for the lowest signalled index i (WAIT_ABANDONED_0 + i for an
// abandoned mutex). waitAll TRUE: all objects are acquired together or none; WAIT_OBJECT_0, or
// WAIT_ABANDONED_0 + i when object i was an abandoned mutex. WAIT_TIMEOUT; WAIT_FAILED with
// ERROR_INVALID_PARAMETER (count 0 or above 64, null array, the same object twice in wait-all)
// or ERROR_INVALID_HANDLE.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL alertable);
// Sleeps; answers 0 (there are no asynchronous procedure calls to deliver).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// ---- Events. ----
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x1F0003
// A new event, or with a name already used by an event a new handle to that event (last error
// ERROR_ALREADY_EXISTS; otherwise last error 0). Null with ERROR_INVALID_HANDLE when the name
// belongs to another kind of object.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// A handle to the named event. Null with ERROR_FILE_NOT_FOUND (no such name),
// ERROR_INVALID_HANDLE (another kind of object) or ERROR_INVALID_PARAMETER (null name).
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
// TRUE; FALSE with ERROR_INVALID_HANDLE for a handle that is no event. A manual-reset event
// stays signalled until reset and releases every waiter; an auto-reset event releases one
// waiter and resets itself.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting now (one for an auto-reset event) and leaves the event reset.
BOOL PulseEvent(HANDLE event);

// ---- Mutexes: owned by a thread, recursive; abandoned when the owner ends while holding. ----
#define MUTEX_ALL_ACCESS 0x1F0001
// As CreateEventW; with an existing name (also one open in another process of the machine)
// `initialOwner` is ignored. Null with ERROR_ACCESS_DENIED when the machine's object folder cannot
// be used.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name);
// As OpenEventW; finds a mutex open in this process or in another process of the machine.
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// TRUE, one ownership level less; FALSE with ERROR_NOT_OWNER (288) when the caller does not own
// it, ERROR_INVALID_HANDLE for a handle that is no mutex.
BOOL ReleaseMutex(HANDLE mutex);

// ---- Semaphores. ----
#define SEMAPHORE_ALL_ACCESS 0x1F0003
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
// As CreateEventW; ERROR_INVALID_PARAMETER when max <= 0 or initial is outside 0..max.
HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
// Adds `count` (> 0); *previous (may be null) receives the count before. FALSE with
// ERROR_TOO_MANY_POSTS when the maximum would be passed (nothing added),
// ERROR_INVALID_PARAMETER for a count <= 0, ERROR_INVALID_HANDLE.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);

// ---- Interlocked operations: sequentially consistent atomics on aligned values. ----
// Increment/Decrement/Add answer the new value; Exchange, ExchangeAdd, Or, And and
// CompareExchange answer the value before.
inline LONG InterlockedIncrement(LONG volatile* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* v, LONG n) { return __atomic_add_fetch(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* v, LONG n) { return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* v, LONG n) { return __atomic_fetch_add(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* v, LONG n) { return __atomic_fetch_or(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* v, LONG n) { return __atomic_fetch_and(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* v, LONG n) { return __atomic_fetch_xor(v, n, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* v, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Unsigned 32-bit twins (DWORD/ULONG counters).
inline ULONG InterlockedIncrement(ULONG volatile* v) { return __atomic_add_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(ULONG volatile* v) { return __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchange(ULONG volatile* v, ULONG n) { return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchangeAdd(ULONG volatile* v, ULONG n) { return __atomic_fetch_add(v, n, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedCompareExchange(ULONG volatile* v, ULONG exchange, ULONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline LONGLONG InterlockedIncrement64(LONGLONG volatile* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedAdd64(LONGLONG volatile* v, LONGLONG n) { return __atomic_add_fetch(v, n, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* v, LONGLONG n) { return __atomic_exchange_n(v, n, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* v, LONGLONG n) { return __atomic_fetch_add(v, n, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedOr64(LONGLONG volatile* v, LONGLONG n) { return __atomic_fetch_or(v, n, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedAnd64(LONGLONG volatile* v, LONGLONG n) { return __atomic_fetch_and(v, n, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* v, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
