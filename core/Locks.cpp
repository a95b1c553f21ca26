/*
 * Implements scoped locking over critical sections and a reader-writer lock that one thread can
 * enter again. ReentrantSharedLock keeps no owner itself: each thread has its own chain of holds,
 * which a new Hold searches before it locks. Holds must therefore end on the thread that made
 * them, in reverse order.
 */
#include "core/Locks.h"

namespace _BaseModule {

CCriticalSection::CCriticalSection() { InitializeCriticalSection(&section_); }

CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&section_); }

int CCriticalSection::Lock() {
  EnterCriticalSection(&section_);
  return 1;
}

int CCriticalSection::Unlock() {
  LeaveCriticalSection(&section_);
  return 1;
}

CAutoLocker::CAutoLocker(ILocker* lock) : lock_(lock) {
  if (lock_ != nullptr) lock_->Lock();
}

CAutoLocker::~CAutoLocker() {
  if (lock_ != nullptr) lock_->Unlock();
  lock_ = nullptr;
}

}  // namespace _BaseModule

namespace pellan3 {

ScopedCriticalSectionEnter::ScopedCriticalSectionEnter(CRITICAL_SECTION* section) : section_(section) {
  if (section_ != nullptr) EnterCriticalSection(section_);
}

ScopedCriticalSectionEnter::~ScopedCriticalSectionEnter() {
  if (section_ != nullptr) LeaveCriticalSection(section_);
}

namespace {

// The holds of this thread that locked a lock, innermost first (holds are scoped, so they form
// a stack).
thread_local ReentrantSharedLock::Hold* t_innermostHold = nullptr;

}  // namespace

bool ReentrantSharedLock::HeldByThisThread(Mode mode) const {
  for (const Hold* hold = t_innermostHold; hold != nullptr; hold = hold->outer_) {
    // A write hold covers both modes, while a read hold covers only further reads.
    if (hold->lock_ == this && (mode == Mode::kRead || hold->mode_ == Mode::kWrite)) return true;
  }
  return false;
}

ReentrantSharedLock::Hold::Hold(ReentrantSharedLock& lock, Mode mode) : lock_(&lock), mode_(mode) {
  if (lock.HeldByThisThread(mode)) {
    // A null lock marks a covered hold: it never joins the chain, and its destructor does nothing.
    lock_ = nullptr;
    return;
  }
  if (mode == Mode::kWrite) {
    lock.mutex_.lock();
  } else {
    lock.mutex_.lock_shared();
  }
  // Linked only once the lock is taken, so the chain never lists a lock still being waited for.
  outer_ = t_innermostHold;
  t_innermostHold = this;
}

ReentrantSharedLock::Hold::~Hold() {
  if (lock_ == nullptr) return;
  t_innermostHold = outer_;
  if (mode_ == Mode::kWrite) {
    lock_->mutex_.unlock();
  } else {
    lock_->mutex_.unlock_shared();
  }
}

}  // namespace pellan3

