/*
 * Checks that CDSModErrMgr keeps an error code and a detail value per thread, where a later call
 * replaces both. The first two tests use a manager of their own. The last one shares Instance()
 * between eight threads, each of which must read back only what it wrote.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/ModErrMgr.h"
#include "winsim/thread.h"

namespace {

using pellan3::CDSModErrMgr;

TEST(ModErrMgr, AThreadThatNeverFailedReadsZero) {
  CDSModErrMgr manager;
  std::thread([&] { manager.SetThreadError(0xE0840194u, 2); }).join();
  // Starting at 77 shows that the call writes 0 to the detail even when the thread has no record.
  DWORD detail = 77;
  EXPECT_EQ(manager.GetThreadError(&detail), 0u);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(manager.GetThreadError(nullptr), 0u);
}

TEST(ModErrMgr, TheLastErrorOfTheThreadWins) {
  CDSModErrMgr manager;
  manager.SetThreadError(0xE0840197u, 3);
  manager.SetThreadError(0xE0840197u, 0);
  DWORD detail = 77;
  EXPECT_EQ(manager.GetThreadError(&detail), 0xE0840197u);
  EXPECT_EQ(detail, 0u);
  manager.SetThreadError(0xE081000Au, 126);
  EXPECT_EQ(manager.GetThreadError(&detail), 0xE081000Au);
  EXPECT_EQ(detail, 126u);
  EXPECT_EQ(manager.GetThreadError(nullptr), 0xE081000Au);
}

TEST(ModErrMgr, ThreadsKeepTheirOwnRecordsUnderConcurrentUse) {
  CDSModErrMgr& manager = CDSModErrMgr::Instance();
  EXPECT_EQ(&manager, &CDSModErrMgr::Instance());
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element, and they are read only after
  // the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < 500; ++i) {
        manager.SetThreadError(0xE0800000u + static_cast<DWORD>(t), i);
        DWORD detail = 0;
        if (manager.GetThreadError(&detail) != 0xE0800000u + static_cast<DWORD>(t) || detail != i) ++mismatches[t];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
