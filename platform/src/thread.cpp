/*
 * Runs Windows-style threads and thread-local slots on top of host pthreads. CreateThread starts a
 * detached pthread in ThreadMain, which publishes its id, waits out any suspension, runs the start
 * routine and records the exit code through FinishThread. Threads started elsewhere are registered
 * when they first need their own object, and a thread-local guard ends their record. Thread state
 * and both id tables share WaitLock, and changes that waiters care about are announced through
 * WaitCondition. Slot values live in each thread, and a generation number per slot tells whether a
 * stored value still belongs to the current allocation.
 */
#include "winsim/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fault.h"
#include "handles.h"
#include "module_hooks.h"
#include "sync_internal.h"
#include "winsim/error.h"
#include "winsim/handle.h"

namespace winsim::internal {
namespace {

DWORD HostThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// Signal 0 delivers nothing and only tests whether the thread exists. Passing the process id
// limits the test to threads of this process.
bool HostThreadAlive(DWORD tid) { return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), 0) == 0; }

// A thread of the process. State guarded by WaitLock.
class ThreadObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  // No notification arrives when a foreign thread ends, so its state is asked from the host on
  // each call.
  bool IsSignaled(DWORD) const override { return foreign ? !HostThreadAlive(tid) : finished; }
  bool Running() const { return foreign ? HostThreadAlive(tid) : !finished; }

  // Zero means the id is not known yet; CreateThread waits for ThreadMain to replace it.
  DWORD tid = 0;
  bool foreign = false;  // a host thread the platform only knows by id; its end is polled
  bool started = false;  // the start routine has been entered
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  DWORD suspendCount = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// Threads that are running, by id (guarded by WaitLock).
std::unordered_map<DWORD, std::shared_ptr<ThreadObject>>& Registry() {
  // The table is never destroyed, because threads may still finish and look themselves up while
  // the process is exiting.
  static auto* registry = new std::unordered_map<DWORD, std::shared_ptr<ThreadObject>>;
  return *registry;
}

// Ids of threads that have ended while their host thread may still be winding down, so that
// they are not mistaken for threads the platform merely did not start (guarded by WaitLock).
std::unordered_set<DWORD>& EndedIds() {
  static auto* ended = new std::unordered_set<DWORD>;
  return *ended;
}

// Marks the thread ended with `code` and forgets its id. Called on the ending thread.
void FinishThread(const std::shared_ptr<ThreadObject>& self, DWORD code) {
  // Mutexes are abandoned before the thread is marked finished, so a waiter woken by the thread's
  // end finds them already abandoned.
  AbandonOwnedMutexes();
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    // A thread from CreateThread gets here twice, first from Finish in ThreadMain and then from
    // its exit guard with code 0. Returning early preserves the first exit code.
    if (self->finished) return;
    self->finished = true;
    self->exitCode = code;
    auto it = Registry().find(self->tid);
    // The entry is removed only if it still holds this object; the host may have given the same id
    // to a newer thread.
    if (it != Registry().end() && it->second == self) Registry().erase(it);
    EndedIds().insert(self->tid);
  }
  WaitCondition().notify_all();
}

// ---- Per-thread state. Plain values stay readable while thread-local objects are destroyed. ----

constexpr DWORD kTlsSlots = 1088;
constexpr DWORD kDirectSlots = TLS_MINIMUM_AVAILABLE;

// A value counts only while its generation equals that of the slot, so reusing a slot needs no
// visit to the other threads.
struct TlsCell {
  void* value;
  std::uint32_t generation;  // the slot's allocation the value belongs to
};

thread_local DWORD t_tid = 0;
thread_local bool t_exiting = false;  // the exit guard has run: register nothing any more
thread_local DWORD t_exitRequest = 0;
thread_local TlsCell t_tlsDirect[kDirectSlots];
thread_local TlsCell* t_tlsExpansion = nullptr;

// Ends the thread's record when the host thread ends, for threads not started by CreateThread.
struct ThreadExitGuard {
  std::shared_ptr<ThreadObject> self;
  ThreadExitGuard() = default;
  ThreadExitGuard(const ThreadExitGuard&) = delete;
  ThreadExitGuard& operator=(const ThreadExitGuard&) = delete;
  ~ThreadExitGuard() {
    // Set first, so that code running later in this thread's teardown cannot register it again
    // after its record has ended.
    t_exiting = true;
    if (self) FinishThread(self, 0);
    std::free(t_tlsExpansion);
    t_tlsExpansion = nullptr;
  }
};
thread_local ThreadExitGuard t_guard;

// Registers the calling thread on first use.
std::shared_ptr<ThreadObject> CurrentThread() {
  // During teardown the caller gets a fresh object that is in neither the registry nor the guard,
  // so it leaves no entry behind.
  if (t_exiting) {
    auto ending = std::make_shared<ThreadObject>();
    ending->tid = t_tid != 0 ? t_tid : HostThreadId();
    ending->started = true;
    return ending;
  }
  if (t_guard.self) return t_guard.self;
  auto self = std::make_shared<ThreadObject>();
  self->tid = t_tid != 0 ? t_tid : HostThreadId();
  self->started = true;
  t_tid = self->tid;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    Registry()[self->tid] = self;
    EndedIds().erase(self->tid);  // a host thread id in use again
  }
  t_guard.self = self;
  return self;
}

std::shared_ptr<ThreadObject> ThreadOf(HANDLE handle) {
  // The pseudo-handle means whichever thread is calling, so it is resolved here before the handle
  // lookup is tried. A null result makes the callers report an invalid handle.
  if (handle == GetCurrentThread()) return CurrentThread();
  return LookupHandleAs<ThreadObject>(handle);
}

void* ThreadMain(void* context) {
  // The heap-allocated pointer belongs to this thread once pthread_create has succeeded. It is
  // moved out and freed here; CreateThread frees it only when the start fails.
  std::shared_ptr<ThreadObject> self = std::move(*static_cast<std::shared_ptr<ThreadObject>*>(context));
  delete static_cast<std::shared_ptr<ThreadObject>*>(context);
  t_tid = HostThreadId();
  // With the guard set, CurrentThread returns this object, the one behind the creator's handle,
  // instead of registering a second one.
  t_guard.self = self;
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    self->tid = t_tid;
    Registry()[self->tid] = self;
    EndedIds().erase(self->tid);
    WaitCondition().notify_all();  // the creator waits for the id
    // The id is published before this wait, so CreateThread can return while the new thread is
    // still suspended. The flag below is set under the same lock, so SuspendThread cannot slip in
    // between the last check and the start.
    WaitCondition().wait(lock, [&] { return self->suspendCount == 0; });
    self->started = true;
  }
  // Runs when the routine returns and when ExitThread unwinds the stack.
  struct Finish {
    std::shared_ptr<ThreadObject> self;
    bool returned = false;
    DWORD code = 0;
    // Detach callbacks run before FinishThread, so they are done by the time a waiter sees the
    // thread as ended. If the routine did not return, ExitThread's code in t_exitRequest is used.
    ~Finish() {
      NotifyThreadDetach();
      FinishThread(self, returned ? code : t_exitRequest);
    }
  } finish{self};
  // The finish object already exists here, so an ExitThread call from an attach callback is
  // recorded as well.
  NotifyThreadAttach();
  finish.code = self->start(self->parameter);
  finish.returned = true;
  return nullptr;
}

// Valid values are the range -2 to 2 plus the two extremes, -15 and 15; a priority of 3 is
// refused.
bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

// ---- TLS slots: allocation and generation per index (guarded by TlsLock). ----

struct TlsTable {
  std::mutex lock;
  bool allocated[kTlsSlots] = {};
  // Atomic because TlsGetValue and TlsSetValue read it without taking the lock, which the
  // allocation flags do need.
  std::atomic<std::uint32_t> generation[kTlsSlots] = {};
};

TlsTable& Tls() {
  static auto* table = new TlsTable;
  return *table;
}

// The calling thread's cell of index, or null when it has none yet (create: make one).
TlsCell* CellOf(DWORD index, bool create) {
  // With 64 direct slots, index 5 is served from the thread's fixed array and index 70 from cell 6
  // of the expansion block.
  if (index < kDirectSlots) return &t_tlsDirect[index];
  if (t_tlsExpansion == nullptr) {
    if (!create) return nullptr;
    CurrentThread();  // the exit guard frees the expansion cells
    // calloc leaves each generation at 0. TlsAlloc raises a slot's generation to at least 1, so an
    // untouched cell reads as having no value.
    t_tlsExpansion = static_cast<TlsCell*>(std::calloc(kTlsSlots - kDirectSlots, sizeof(TlsCell)));
    if (t_tlsExpansion == nullptr) return nullptr;
  }
  return &t_tlsExpansion[index - kDirectSlots];
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() { return CurrentThread(); }

}  // namespace winsim::internal

using namespace winsim::internal;

HANDLE CreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    DWORD* threadId) {
  if (auto e = TakeFault("CreateThread")) {
    SetLastError(*e);
    return nullptr;
  }
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<ThreadObject>();
  self->start = start;
  self->parameter = parameter;
  self->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  // The new thread receives its own reference, which keeps the object alive even if the creator
  // closes the handle early.
  auto* context = new std::shared_ptr<ThreadObject>(self);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins the host thread. Its end and exit code are read from the ThreadObject, so the
  // host can release its resources at once.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t host;
  const int rc = pthread_create(&host, &attributes, ThreadMain, context);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete context;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(self);
  DWORD tid = 0;
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    // The handle is returned only after ThreadMain has published the id, so GetThreadId works on
    // it straight away.
    WaitCondition().wait(lock, [&] { return self->tid != 0; });
    tid = self->tid;
  }
  if (threadId != nullptr) *threadId = tid;
  return handle;
}

DWORD ResumeThread(HANDLE thread) {
  auto object = ThreadOf(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous = 0;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    // The count before the call is returned: 1 means this call released the thread, 0 that it was
    // not suspended.
    previous = object->suspendCount;
    if (object->suspendCount > 0) --object->suspendCount;
  }
  WaitCondition().notify_all();
  return previous;
}

DWORD SuspendThread(HANDLE thread) {
  auto object = ThreadOf(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  // Suspension works only before the start routine is entered. A thread created with
  // CREATE_SUSPENDED has count 1; suspending it again returns 1 and makes it 2, so two
  // ResumeThread calls are needed. Foreign threads are marked started and are therefore refused.
  if (object->started || object->finished) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return object->suspendCount++;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto object = ThreadOf(thread);
  if (!object || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  // The platform never learns a foreign thread's exit code, so 0 is reported once it is gone.
  if (object->foreign) *exitCode = object->Running() ? STILL_ACTIVE : 0;
  else *exitCode = object->finished ? object->exitCode : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD exitCode) {
  // The code must be stored before pthread_exit, which unwinds the stack and runs the Finish
  // destructor in ThreadMain that reads it. Destructors of the routine's own frames run on the
  // way.
  t_exitRequest = exitCode;
  pthread_exit(nullptr);
}

DWORD GetCurrentThreadId() {
  if (t_tid == 0) t_tid = CurrentThread()->tid;
  return t_tid;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetThreadId(HANDLE thread) {
  auto object = ThreadOf(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  return object->tid;
}

HANDLE OpenThread(DWORD, BOOL, DWORD threadId) {
  if (auto e = TakeFault("OpenThread")) {
    SetLastError(*e);
    return nullptr;
  }
  GetCurrentThreadId();  // the caller itself can always be found
  std::shared_ptr<ThreadObject> object;
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    auto it = Registry().find(threadId);
    if (it != Registry().end() && !it->second->finished) object = it->second;
    // Forget ended ids whose host threads are gone for good.
    auto& endedIds = EndedIds();
    for (auto e = endedIds.begin(); e != endedIds.end();) {
      // The match is noted before the id may be erased, so an id dropped in this very pass still
      // counts as ended below.
      if (*e == threadId) ended = true;
      e = HostThreadAlive(*e) ? std::next(e) : endedIds.erase(e);
    }
  }
  // A live host thread without a record gets a new foreign object for each call. It is not put in
  // the registry, as nothing would remove it when the thread ends.
  if (!object && !ended && threadId != 0 && HostThreadAlive(threadId)) {
    object = std::make_shared<ThreadObject>();
    object->tid = threadId;
    object->foreign = true;
    object->started = true;
  }
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(object);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto object = ThreadOf(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  // The value is only remembered for GetThreadPriority; it is not passed to the host scheduler
  // here.
  object->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto object = ThreadOf(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  std::lock_guard<std::mutex> guard(WaitLock());
  return object->priority;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // INFINITE is the largest DWORD and would otherwise mean a sleep of about 49.7 days. The loop
    // never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

DWORD TlsAlloc() {
  if (auto e = TakeFault("TlsAlloc")) {
    SetLastError(*e);
    return TLS_OUT_OF_INDEXES;
  }
  auto& tls = Tls();
  std::lock_guard<std::mutex> guard(tls.lock);
  // The lowest free index is taken, so the direct cells are used up before any expansion block is
  // needed.
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (tls.allocated[i]) continue;
    tls.allocated[i] = true;
    // A first allocation gives generation 1, and values are stored with 1. Freeing makes it 2 and
    // the next allocation 3, so a cell still marked 1 reads as null.
    tls.generation[i].fetch_add(1, std::memory_order_release);  // every thread's old value is gone
    return i;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  auto& tls = Tls();
  std::lock_guard<std::mutex> guard(tls.lock);
  if (index >= kTlsSlots || !tls.allocated[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tls.allocated[index] = false;
  // Raising the generation here makes stored values unreadable at once, not just when the slot is
  // allocated again. The pointers themselves are not freed.
  tls.generation[index].fetch_add(1, std::memory_order_release);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The last error is cleared because null is also a legal stored value; the caller tells the two
  // apart by the error code.
  SetLastError(ERROR_SUCCESS);
  // Reading never allocates: a thread without an expansion block simply has no value there.
  const TlsCell* cell = CellOf(index, false);
  if (cell == nullptr || cell->generation != Tls().generation[index].load(std::memory_order_acquire)) return nullptr;
  return cell->value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TlsCell* cell = CellOf(index, true);
  if (cell == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  cell->value = value;
  // Marking the cell with the slot's current generation is what makes the value visible to
  // TlsGetValue in this thread.
  cell->generation = Tls().generation[index].load(std::memory_order_acquire);
  return TRUE;
}
