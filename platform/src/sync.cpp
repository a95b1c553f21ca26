#include "winsim/sync.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "handles.h"
#include "named_objects.h"
#include "security_internal.h"
#include "sync_internal.h"
#include "time_speed.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/thread.h"

namespace winsim::internal {
namespace {

// ---- Critical sections ----------------------------------------------------------------------

std::recursive_mutex* LockOf(CRITICAL_SECTION* cs) { return static_cast<std::recursive_mutex*>(cs->DebugInfo); }

HANDLE OwnerValue(DWORD tid) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(tid)); }

// Rounds a waiter spins before it sleeps when the section was made without a count. A sleeping
// waiter takes tens of microseconds to wake, and while it wakes the section stands free: under a
// section held briefly by many threads in turn, that wake, not the work, sets the pace. About
// 1,000 rounds (some 40 microseconds) outlast a wake.
constexpr DWORD kDefaultSpinCount = 1000;
// The high bits of a spin count are flags (the first asks for the wait event to be made at once).
constexpr DWORD kSpinCountMask = 0x00FFFFFF;

// Spinning only helps where the owner runs on another processor, as on Windows.
DWORD EffectiveSpinCount(DWORD asked) {
  static const bool oneProcessor = std::thread::hardware_concurrency() <= 1;
  return oneProcessor ? 0 : asked & kSpinCountMask;
}

// ---- Kernel objects (all state guarded by WaitLock) -----------------------------------------

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool signaled) : manual_(manual), signaled_(signaled) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled(DWORD) const override { return signaled_; }
  void OnWaitSatisfied(DWORD) override {
    if (!manual_) signaled_ = false;
  }

  // A pulse releases the threads that were waiting when it came: each wait remembers the pulse
  // number it started at.
  std::uint64_t BeginWait() {
    ++waiters_;
    return pulses_;
  }
  void EndWait() { --waiters_; }
  bool SignaledFor(std::uint64_t startPulse) const {
    return signaled_ || (pulses_ != startPulse && (manual_ || pulseTokens_ > 0));
  }
  void SatisfyFor(std::uint64_t startPulse) {
    if (signaled_) {
      OnWaitSatisfied(0);
    } else if (pulses_ != startPulse && !manual_) {
      --pulseTokens_;
    }
  }
  void Set() { signaled_ = true; }
  void Reset() {
    signaled_ = false;
    pulseTokens_ = 0;
  }
  void Pulse() {
    signaled_ = false;
    pulseTokens_ = (waiters_ > 0 && !manual_) ? 1 : 0;
    if (waiters_ > 0) ++pulses_;
  }

 private:
  const bool manual_;
  bool signaled_;
  std::uint64_t pulses_ = 0;
  int pulseTokens_ = 0;
  int waiters_ = 0;
};

class MutexObject : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject() = default;
  // A named mutex shared with the other processes of the machine through `link`.
  explicit MutexObject(std::unique_ptr<MachineMutex> link) : link_(std::move(link)) {}
  ~MutexObject() override {
    if (link_) link_->Give(owner_ != 0);
  }
  bool IsWaitable() const override { return true; }
  // The identities its creator's DACL admits (security_internal.h): the machine-wide record for a
  // shared mutex, else this object's own.
  void SetAllowedIdentities(unsigned mask) {
    allowed_ = mask;
    if (link_) link_->SetAllowedIdentities(mask);
  }
  unsigned AllowedIdentities() const { return link_ ? link_->AllowedIdentities() : allowed_; }
  bool IsSignaled(DWORD tid) const override {
    if (owner_ == tid) return true;
    if (owner_ != 0) return false;
    return TakeMachineHold();
  }
  void OnWaitSatisfied(DWORD tid) override;
  // Whether the wait that just acquired the mutex found it abandoned (cleared by asking).
  bool TakeAbandoned() {
    const bool was = abandoned_;
    abandoned_ = false;
    return was;
  }
  // FALSE/ERROR_NOT_OWNER when tid does not own it.
  bool Release(DWORD tid);
  void Abandon(DWORD tid) {
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    if (link_) link_->Give(true);
  }
  // A wait that looked at the mutex took the machine-wide hold but did not end up owning it
  // (a wait for all objects that timed out): let the other processes have it again.
  void DropIdleHold() {
    if (link_ && owner_ == 0 && link_->Held()) link_->Give(abandoned_);
  }

 private:
  // Free in this process: free for this thread when no other process owns it either. The
  // machine-wide hold is taken here so the wait that sees it free can own it.
  bool TakeMachineHold() const {
    if (!link_ || link_->Held()) return true;
    bool abandoned = false;
    if (!link_->TryTake(&abandoned)) return false;
    abandoned_ = abandoned;  // the machine-wide mark is the truth: another process may have cleared it
    return true;
  }

  std::unique_ptr<MachineMutex> link_;
  unsigned allowed_ = 0xF;
  DWORD owner_ = 0;
  DWORD count_ = 0;
  mutable bool abandoned_ = false;
};

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled(DWORD) const override { return count_ > 0; }
  void OnWaitSatisfied(DWORD) override { --count_; }
  // Adds n; false when the maximum would be passed.
  bool Add(LONG n, LONG* previous) {
    if (previous != nullptr) *previous = count_;
    if (n > maximum_ - count_) return false;
    count_ += n;
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

// The process's pseudo-handle: never signalled while the process runs.
class NeverSignaled : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
};

// Mutexes the calling thread owns (only that thread touches its list, under WaitLock). A plain
// pointer so it stays usable while the thread's other thread-local objects are destroyed. Weak
// references: owning a mutex does not keep it alive once its last handle is closed, so its name
// is gone then, as on Windows.
thread_local std::vector<std::weak_ptr<MutexObject>>* t_owned = nullptr;

void MutexObject::OnWaitSatisfied(DWORD tid) {
  if (owner_ == tid) {
    ++count_;
    return;
  }
  TakeMachineHold();
  owner_ = tid;
  count_ = 1;
  if (t_owned == nullptr) t_owned = new std::vector<std::weak_ptr<MutexObject>>;
  t_owned->push_back(weak_from_this());
}

bool MutexObject::Release(DWORD tid) {
  if (owner_ != tid || count_ == 0) return false;
  if (--count_ == 0) {
    owner_ = 0;
    if (link_) link_->Give(false);
    if (t_owned != nullptr)
      for (auto it = t_owned->begin(); it != t_owned->end(); ++it)
        if (it->lock().get() == this) {
          t_owned->erase(it);
          break;
        }
  }
  return true;
}

// ---- Names ------------------------------------------------------------------------------------

struct NameTable {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<KernelObject>> objects;
};

NameTable& Names() {
  static auto* table = new NameTable;
  return *table;
}

// `make(key, existed)` makes the object for a name not open in this process; it may find the name
// open elsewhere on the machine (existed) or fail (null, last error set).
template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
  bool existed = false;
  if (name == nullptr || name[0] == 0) {
    HANDLE h = InsertHandle(make(std::u16string(), existed));
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  const std::u16string key = ObjectNameKey(name);
  auto& names = Names();
  std::lock_guard<std::mutex> guard(names.lock);
  auto& slot = names.objects[key];
  if (auto existing = slot.lock()) {
    if (!std::dynamic_pointer_cast<T>(existing)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE h = InsertHandle(existing);
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  std::shared_ptr<KernelObject> object = make(key, existed);
  if (!object) {
    names.objects.erase(key);
    return nullptr;
  }
  slot = object;
  HANDLE h = InsertHandle(std::move(object));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// `elsewhere(key)` may find a name that is not open in this process open on the machine.
template <class T, class Elsewhere>
HANDLE OpenNamed(LPCWSTR name, Elsewhere elsewhere) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string key = ObjectNameKey(name);
  auto& names = Names();
  std::lock_guard<std::mutex> guard(names.lock);
  auto it = names.objects.find(key);
  std::shared_ptr<KernelObject> existing = it == names.objects.end() ? nullptr : it->second.lock();
  if (!existing) {
    if (it != names.objects.end()) names.objects.erase(it);
    existing = elsewhere(key);
    if (!existing) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    names.objects[key] = existing;
  }
  if (!std::dynamic_pointer_cast<T>(existing)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return InsertHandle(std::move(existing));
}

template <class T>
HANDLE OpenNamed(LPCWSTR name) {
  return OpenNamed<T>(name, [](const std::u16string&) { return std::shared_ptr<KernelObject>(); });
}

bool Fault(const char* call) {
  if (auto e = TakeFault(call)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

// ---- Waits ------------------------------------------------------------------------------------

std::shared_ptr<KernelObject> WaitTarget(HANDLE handle) {
  if (handle == GetCurrentThread()) return CurrentThreadObject();
  if (handle == GetCurrentProcess()) {
    static auto* never = new std::shared_ptr<KernelObject>(std::make_shared<NeverSignaled>());
    return *never;
  }
  return LookupHandle(handle);
}

// Waiters re-check now and then even without a notification, so objects whose state changes
// unseen (threads the platform did not start) are noticed.
constexpr std::chrono::milliseconds kRecheck{100};

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects(count);
  std::vector<EventObject*> events(count, nullptr);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = WaitTarget(handles[i]);
    if (!objects[i] || !objects[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    events[i] = dynamic_cast<EventObject*>(objects[i].get());
    if (waitAll)
      for (DWORD k = 0; k < i; ++k)
        if (objects[k] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const DWORD tid = GetCurrentThreadId();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(SimulatedToRealMilliseconds(milliseconds));
  std::unique_lock<std::mutex> lock(WaitLock());
  std::vector<std::uint64_t> startPulse(count, 0);
  for (DWORD i = 0; i < count; ++i)
    if (events[i]) startPulse[i] = events[i]->BeginWait();

  auto signaled = [&](DWORD i) {
    return events[i] ? events[i]->SignaledFor(startPulse[i]) : objects[i]->IsSignaled(tid);
  };
  // Acquires object i; true when it was an abandoned mutex.
  auto satisfy = [&](DWORD i) {
    if (events[i]) {
      events[i]->SatisfyFor(startPulse[i]);
      return false;
    }
    auto* mutex = dynamic_cast<MutexObject*>(objects[i].get());
    const bool abandoned = mutex != nullptr && mutex->TakeAbandoned();
    objects[i]->OnWaitSatisfied(tid);
    return abandoned;
  };

  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = signaled(i);
      if (all) {
        result = WAIT_OBJECT_0;
        bool sawAbandoned = false;
        for (DWORD i = 0; i < count; ++i)
          if (satisfy(i) && !sawAbandoned) {
            sawAbandoned = true;
            result = WAIT_ABANDONED_0 + i;
          }
        break;
      }
    } else {
      bool done = false;
      for (DWORD i = 0; i < count; ++i)
        if (signaled(i)) {
          result = satisfy(i) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
          done = true;
          break;
        }
      if (done) break;
    }
    if (milliseconds == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (milliseconds != INFINITE && now >= deadline) break;
    auto until = now + kRecheck;
    if (milliseconds != INFINITE && deadline < until) until = deadline;
    WaitCondition().wait_until(lock, until);
  }
  for (DWORD i = 0; i < count; ++i) {
    if (events[i]) events[i]->EndWait();
    if (auto* mutex = dynamic_cast<MutexObject*>(objects[i].get())) mutex->DropIdleHold();
  }
  lock.unlock();
  // Acquiring may have changed what other waiters see (a semaphore count, an auto-reset event).
  if (result != WAIT_TIMEOUT) WaitCondition().notify_all();
  return result;
}

template <class T, class Action>
BOOL WithObject(HANDLE handle, Action action) {
  auto object = LookupHandleAs<T>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    error = action(*object);
  }
  WaitCondition().notify_all();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void AbandonOwnedMutexes() {
  std::vector<std::weak_ptr<MutexObject>>* owned = t_owned;
  if (owned == nullptr) return;
  const DWORD tid = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    for (auto& weak : *owned)
      if (auto m = weak.lock()) m->Abandon(tid);
    t_owned = nullptr;
  }
  WaitCondition().notify_all();
  delete owned;
}

}  // namespace winsim::internal

using namespace winsim::internal;

void InitializeCriticalSection(CRITICAL_SECTION* cs) { InitializeCriticalSectionAndSpinCount(cs, kDefaultSpinCount); }

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spinCount) {
  cs->DebugInfo = new std::recursive_mutex;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = EffectiveSpinCount(spinCount);
  return TRUE;
}

namespace {
void NoteEntered(CRITICAL_SECTION* cs) {
  if (__atomic_add_fetch(&cs->RecursionCount, 1, __ATOMIC_RELAXED) == 1)
    __atomic_store_n(&cs->OwningThread, OwnerValue(GetCurrentThreadId()), __ATOMIC_RELAXED);
}
}  // namespace

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  std::recursive_mutex* lock = LockOf(cs);
  // Spin while another thread owns it, trying only when it looks free (no write to the shared
  // line while it is held), then sleep as before. The owner entering again never waits.
  const HANDLE self = OwnerValue(GetCurrentThreadId());
  const ULONG_PTR rounds = __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self ? 0 : cs->SpinCount;
  for (ULONG_PTR round = rounds; round != 0; --round) {
    if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == nullptr && lock->try_lock()) {
      NoteEntered(cs);
      return;
    }
    YieldProcessor();
  }
  lock->lock();
  NoteEntered(cs);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  if (!LockOf(cs)->try_lock()) return FALSE;
  NoteEntered(cs);
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) != OwnerValue(GetCurrentThreadId())) return;
  if (__atomic_sub_fetch(&cs->RecursionCount, 1, __ATOMIC_RELAXED) == 0)
    __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
  LockOf(cs)->unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  delete LockOf(cs);
  cs->DebugInfo = nullptr;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (Fault("WaitForSingleObject")) return WAIT_FAILED;
  return Wait(1, &handle, false, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (Fault("WaitForMultipleObjects")) return WAIT_FAILED;
  return Wait(count, handles, waitAll != FALSE, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (Fault("CreateEventW")) return nullptr;
  return CreateNamed<EventObject>(name, [&](const std::u16string&, bool&) {
    return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
  });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  if (Fault("OpenEventW")) return nullptr;
  return OpenNamed<EventObject>(name);
}

BOOL SetEvent(HANDLE event) {
  return WithObject<EventObject>(event, [](EventObject& e) {
    e.Set();
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

BOOL ResetEvent(HANDLE event) {
  return WithObject<EventObject>(event, [](EventObject& e) {
    e.Reset();
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

BOOL PulseEvent(HANDLE event) {
  return WithObject<EventObject>(event, [](EventObject& e) {
    e.Pulse();
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

namespace {
// Closes `h` and fails with ERROR_ACCESS_DENIED when the mutex's DACL does not admit the caller.
HANDLE AdmittedOrClosed(HANDLE h) {
  if (h == nullptr) return h;
  auto mutex = LookupHandleAs<MutexObject>(h);
  if (mutex && !CurrentIdentityAllowed(mutex->AllowedIdentities())) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return h;
}
}  // namespace

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name) {
  if (Fault("CreateMutexW")) return nullptr;
  bool created = false;
  DWORD failure = ERROR_SUCCESS;
  HANDLE h = CreateNamed<MutexObject>(name, [&](const std::u16string& key, bool& existed) {
    std::unique_ptr<MachineMutex> link;
    if (!key.empty()) {
      link = MachineMutex::Attach(key, true, &existed, &failure);
      if (!link && failure != ERROR_SUCCESS) return std::shared_ptr<MutexObject>();
    }
    created = !existed;
    auto mutex = std::make_shared<MutexObject>(std::move(link));
    if (created) mutex->SetAllowedIdentities(IdentitiesAllowedBy(attributes ? attributes->lpSecurityDescriptor : nullptr));
    return mutex;
  });
  if (h == nullptr && failure != ERROR_SUCCESS) SetLastError(failure);
  if (h != nullptr && !created) {
    const DWORD error = GetLastError();
    h = AdmittedOrClosed(h);
    if (h == nullptr) return h;
    SetLastError(error);
  }
  if (h != nullptr && created && initialOwner) {
    const DWORD error = GetLastError();
    auto mutex = LookupHandleAs<MutexObject>(h);
    const DWORD tid = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> guard(WaitLock());
      mutex->OnWaitSatisfied(tid);
    }
    SetLastError(error);
  }
  return h;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (Fault("OpenMutexW")) return nullptr;
  return AdmittedOrClosed(OpenNamed<MutexObject>(name, [](const std::u16string& key) {
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    auto link = MachineMutex::Attach(key, false, &existed, &error);
    return link ? std::make_shared<MutexObject>(std::move(link)) : std::shared_ptr<MutexObject>();
  }));
}

BOOL ReleaseMutex(HANDLE mutex) {
  const DWORD tid = GetCurrentThreadId();
  return WithObject<MutexObject>(mutex, [tid](MutexObject& m) {
    return static_cast<DWORD>(m.Release(tid) ? ERROR_SUCCESS : ERROR_NOT_OWNER);
  });
}

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES*, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (Fault("CreateSemaphoreW")) return nullptr;
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<SemaphoreObject>(name, [&](const std::u16string&, bool&) {
    return std::make_shared<SemaphoreObject>(initialCount, maximumCount);
  });
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  if (Fault("OpenSemaphoreW")) return nullptr;
  return OpenNamed<SemaphoreObject>(name);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WithObject<SemaphoreObject>(semaphore, [&](SemaphoreObject& s) {
    return static_cast<DWORD>(s.Add(count, previous) ? ERROR_SUCCESS : ERROR_TOO_MANY_POSTS);
  });
}
