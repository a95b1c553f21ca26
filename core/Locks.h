// The lock abstraction of the foundation library: a lock interface, its recursive critical-section
// implementation and a scoped locker. A CCriticalSection may be used from any thread; a
// CAutoLocker belongs to the scope (and thread) that made it.
#pragma once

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

}  // namespace pellan3
