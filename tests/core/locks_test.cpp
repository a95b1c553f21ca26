/*
 * Tests the lock wrappers: a critical section behind the ILocker interface, the guard that holds
 * an ILocker for its scope, and the guard for a raw section. CountingLocker shows how often a
 * guard calls its lock, while OtherThreadCanLock shows whether the section is really free, by
 * trying it from a second thread. The second thread is needed because the section is recursive, so
 * the owning thread could take it again at any time.
 */
#include "core/Locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using _BaseModule::CAutoLocker;
using _BaseModule::CCriticalSection;
using _BaseModule::ILocker;

// Counts the calls it receives and forwards them to a real section.
class CountingLocker : public ILocker {
 public:
  int Lock() override {
    ++locks;
    return inner.Lock();
  }
  int Unlock() override {
    ++unlocks;
    return inner.Unlock();
  }
  int locks = 0;
  int unlocks = 0;
  // Public so a test can probe the section directly without changing the counts.
  CCriticalSection inner;
};

// Whether another thread can take the lock right now (it gives up after a while).
bool OtherThreadCanLock(ILocker& lock) {
  // When the lock is held, the caller must be the owner and hold it exactly once, since a single
  // Unlock below has to let the other thread through.
  std::atomic<bool> took{false};
  std::thread other([&] {
    lock.Lock();
    took = true;
    lock.Unlock();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!took && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Copied before the Unlock below, because took turns true as soon as the other thread gets in.
  const bool result = took;
  if (!result) lock.Unlock();  // let the other thread finish, then take our hold back
  other.join();
  if (!result) lock.Lock();
  return result;
}

TEST(Locks, LockAndUnlockAnswerOne) {
  CCriticalSection section;
  EXPECT_EQ(section.Lock(), 1);
  EXPECT_EQ(section.Unlock(), 1);
}

TEST(Locks, AutoLockerOnNullLockDoesNothing) {
  { CAutoLocker guard(nullptr); }
  SUCCEED();  // nothing to call: reaching here without a crash is the whole contract
}

TEST(Locks, AutoLockerLocksForItsScopeOnly) {
  CountingLocker lock;
  {
    CAutoLocker guard(&lock);
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 0);
    EXPECT_FALSE(OtherThreadCanLock(lock.inner));
  }
  EXPECT_EQ(lock.unlocks, 1);
  EXPECT_TRUE(OtherThreadCanLock(lock.inner));
}

TEST(Locks, AutoLockerUnlocksWhenAnExceptionPasses) {
  CountingLocker lock;
  try {
    CAutoLocker guard(&lock);
    throw std::runtime_error("leave the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.locks, 1);
  EXPECT_EQ(lock.unlocks, 1);
}

TEST(Locks, RecursiveOnOneThreadAndFreeAfterAsManyUnlocks) {
  CCriticalSection section;
  section.Lock();
  section.Lock();
  section.Unlock();
  EXPECT_FALSE(OtherThreadCanLock(section));  // still held once
  section.Unlock();
  EXPECT_TRUE(OtherThreadCanLock(section));
}

TEST(Locks, NestedAutoLockersOnOneSection) {
  CCriticalSection section;
  {
    CAutoLocker outer(&section);
    { CAutoLocker inner(&section); }
    // The inner guard gave back its own hold and no more, so the outer one still keeps other
    // threads out.
    EXPECT_FALSE(OtherThreadCanLock(section));
  }
  EXPECT_TRUE(OtherThreadCanLock(section));
}

TEST(Locks, SectionSerialisesIncrements) {
  CCriticalSection section;
  // A plain long, so the total of 3 * 20000 = 60000 depends on the section alone.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CAutoLocker guard(&section);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
}

TEST(Locks, ScopedEnterOnNullSectionDoesNothing) {
  { pellan3::ScopedCriticalSectionEnter guard(nullptr); }
  SUCCEED();
}

}  // namespace
