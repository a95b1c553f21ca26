// The lock abstraction of the foundation library: a lock interface, its recursive critical-section
// implementation and a scoped locker. A CCriticalSection may be used from any thread; a
// CAutoLocker belongs to the scope (and thread) that made it. Also a reader-writer lock that the
// thread holding it passes through.
#pragma once

#include <shared_mutex>

#include "winsim/sync.h"

namespace _BaseModule {

// Lock interface. Slot order: Lock, Unlock, deleting destructor.
class ILocker {
 public:
  // Takes the lock (blocking); answers 1.
  virtual int Lock() = 0;
  // Releases one hold of the lock; answers 1.
  virtual int Unlock() = 0;
  virtual ~ILocker() = default;
};

// One CRITICAL_SECTION: recursive for the owning thread, which must unlock as often as it locked.
class CCriticalSection : public ILocker {
 public:
  CCriticalSection();
  ~CCriticalSection() override;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  int Lock() override;
  int Unlock() override;

 private:
  CRITICAL_SECTION section_;
};

// Locks the given lock for the scope; does nothing with a null lock.
class CAutoLocker {
 public:
  explicit CAutoLocker(ILocker* lock);
  virtual ~CAutoLocker();
  CAutoLocker(const CAutoLocker&) = delete;
  CAutoLocker& operator=(const CAutoLocker&) = delete;

 private:
  ILocker* lock_;
};

}  // namespace _BaseModule

namespace pellan3 {

// Enters a caller's critical section for the scope when it is not null, and leaves it at the end.
class ScopedCriticalSectionEnter {
 public:
  explicit ScopedCriticalSectionEnter(CRITICAL_SECTION* section);
  ~ScopedCriticalSectionEnter();
  ScopedCriticalSectionEnter(const ScopedCriticalSectionEnter&) = delete;
  ScopedCriticalSectionEnter& operator=(const ScopedCriticalSectionEnter&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

// A reader-writer lock that a thread already holding it passes through. Objects called under
// the lock may call back into its owner on the same thread: a hold asked for while this thread
// holds the lock to write, or any read hold while it holds the lock at all, neither locks again
// nor unlocks at its end. Rule for the holders: a thread holding the lock only to read never asks
// to write (a read hold cannot grow into a write hold; that would wait for itself).
class ReentrantSharedLock {
 public:
  enum class Mode { kRead, kWrite };

  // Holds the lock for the scope (and thread) that made it.
  class Hold {
   public:
    Hold(ReentrantSharedLock& lock, Mode mode);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class ReentrantSharedLock;
    ReentrantSharedLock* lock_;  // null when an outer hold of this thread covers this one
    Mode mode_;
    Hold* outer_ = nullptr;  // this thread's next outer hold that locked a lock
  };

  ReentrantSharedLock() = default;
  ReentrantSharedLock(const ReentrantSharedLock&) = delete;
  ReentrantSharedLock& operator=(const ReentrantSharedLock&) = delete;

 private:
  // Whether a hold of this thread on this lock already gives `mode`.
  bool HeldByThisThread(Mode mode) const;

  std::shared_mutex mutex_;
};

}  // namespace pellan3
