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

}  // namespace pellan3
