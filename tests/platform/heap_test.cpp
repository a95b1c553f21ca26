/*
 * Exercises the process heap through its Win32 calls: allocation, resizing, refusal of bad
 * arguments, injected failure, walking and locking. The tests share the one heap of the process,
 * so they free what they allocate and look for their own blocks among whatever else is live.
 * Failures are judged by the return value together with the thread's last error, which has to be
 * read before another call can change it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "winsim/error.h"
#include "winsim/heap.h"
#include "winsim/testctl.h"

namespace {

// Every live block of the process heap, in walk order.
std::vector<PROCESS_HEAP_ENTRY> WalkAll() {
  std::vector<PROCESS_HEAP_ENTRY> entries;
  PROCESS_HEAP_ENTRY entry;
  // A zeroed entry asks HeapWalk for the first block. Each later call continues from the entry it
  // filled last, so the same variable is passed back unchanged.
  std::memset(&entry, 0, sizeof entry);
  // The lock spans the whole walk, because a block allocated or freed by another thread between
  // two steps would upset it.
  EXPECT_TRUE(HeapLock(GetProcessHeap()));
  while (HeapWalk(GetProcessHeap(), &entry)) entries.push_back(entry);
  // This tells a walk that reached the end from one that broke off, and it is read before
  // HeapUnlock can alter the error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(HeapUnlock(GetProcessHeap()));
  return entries;
}

bool AllBytesAre(const void* block, SIZE_T size, BYTE value) {
  const auto* bytes = static_cast<const BYTE*>(block);
  return std::all_of(bytes, bytes + size, [value](BYTE b) { return b == value; });
}

TEST(ProcessHeap, AllocatesZeroedBlocksAndKnowsTheirSize) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 300);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllBytesAre(block, 300, 0));
  EXPECT_EQ(HeapSize(heap, 0, block), 300u);
  // A request for zero bytes still returns a real block, with size 0, that has to be freed.
  void* empty = HeapAlloc(heap, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, empty), 0u);
  EXPECT_TRUE(HeapFree(heap, 0, block));
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(ProcessHeap, ReAllocKeepsContentsAndZeroesWhatGrows) {
  HANDLE heap = GetProcessHeap();
  auto* block = static_cast<BYTE*>(HeapAlloc(heap, 0, 16));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 16);
  EXPECT_EQ(HeapReAlloc(heap, 0, block, 8), block);  // shrinking stays in place
  EXPECT_EQ(HeapSize(heap, 0, block), 8u);

  SetLastError(0);
  // Growing from 8 to 4096 bytes would need a move, which the flag forbids, so the call fails.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 4096), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(HeapSize(heap, 0, block), 8u);  // the old block is still valid

  auto* grown = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(AllBytesAre(grown, 8, 0xAB));
  // Zeroing starts at the current size of 8, not at the original 16. Bytes 8 to 15 held 0xAB
  // before the shrink, so leftovers from the first allocation would show up here.
  EXPECT_TRUE(AllBytesAre(grown + 8, 4096 - 8, 0));
  EXPECT_EQ(HeapSize(heap, 0, grown), 4096u);
  EXPECT_TRUE(HeapFree(heap, 0, grown));
}

TEST(ProcessHeap, RefusesForeignBlocksAndHandles) {
  HANDLE heap = GetProcessHeap();
  int local = 0;
  struct Case {
    const char* what;
    bool ok;
    DWORD error;
  };
  std::vector<Case> cases;
  SetLastError(0);
  // Braced initialisers are evaluated from left to right, so GetLastError runs after the heap call
  // in the same row. Clearing the error first keeps one row's result out of the next.
  cases.push_back({"HeapFree foreign block", HeapFree(heap, 0, &local) != FALSE, GetLastError()});
  SetLastError(0);
  // HeapSize reports failure as -1, since 0 is the valid size of an empty block.
  cases.push_back({"HeapSize foreign block", HeapSize(heap, 0, &local) != static_cast<SIZE_T>(-1), GetLastError()});
  SetLastError(0);
  cases.push_back({"HeapReAlloc foreign block", HeapReAlloc(heap, 0, &local, 8) != nullptr, GetLastError()});
  for (const Case& c : cases) {
    EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
  }
  // A non-null value that is not a heap handle, so the refusal cannot come from a mere null check.
  HANDLE other = reinterpret_cast<HANDLE>(&local);
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(other, 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  PROCESS_HEAP_ENTRY entry{};
  EXPECT_FALSE(HeapWalk(other, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(HeapWalk(heap, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(HeapUnlock(heap));  // not locked by this thread
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(ProcessHeap, InjectedFailureAnswersNull) {
  // The fault applies to the next HeapAlloc only and supplies the error that call reports.
  winsim::test::InjectFault("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  void* block = HeapAlloc(GetProcessHeap(), 0, 8);  // only one call failed
  EXPECT_NE(block, nullptr);
  HeapFree(GetProcessHeap(), 0, block);
  winsim::test::ClearFaults();
}

TEST(ProcessHeapWalk, VisitsEveryLiveBlockOnceInAddressOrder) {
  HANDLE heap = GetProcessHeap();
  // The sizes all differ, so an entry paired with the wrong block is caught by its cbData.
  const SIZE_T sizes[] = {1, 16, 24, 1000};
  std::vector<void*> blocks;
  for (SIZE_T size : sizes) blocks.push_back(HeapAlloc(heap, 0, size));
  void* freed = HeapAlloc(heap, 0, 32);
  ASSERT_TRUE(HeapFree(heap, 0, freed));

  const std::vector<PROCESS_HEAP_ENTRY> entries = WalkAll();
  EXPECT_EQ(entries.size(), winsim::test::HeapBlockCount());
  // Strictly increasing addresses prove the order and also rule out a block reported twice.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].lpData, entries[i].lpData);
  for (const PROCESS_HEAP_ENTRY& e : entries) {
    EXPECT_EQ(e.wFlags, PROCESS_HEAP_ENTRY_BUSY);
    EXPECT_EQ(e.iRegionIndex, 0);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto hits = std::count_if(entries.begin(), entries.end(),
                                    [&](const PROCESS_HEAP_ENTRY& e) { return e.lpData == blocks[i]; });
    EXPECT_EQ(hits, 1) << "block " << i;
    for (const PROCESS_HEAP_ENTRY& e : entries)
      if (e.lpData == blocks[i]) EXPECT_EQ(e.cbData, sizes[i]);
  }
  // A block freed before the walk is not seen (its address may have been reused by a live one).
  const bool freedSeen = std::any_of(entries.begin(), entries.end(), [&](const PROCESS_HEAP_ENTRY& e) {
    return e.lpData == freed && std::find(blocks.begin(), blocks.end(), freed) == blocks.end();
  });
  EXPECT_FALSE(freedSeen);
  for (void* b : blocks) HeapFree(heap, 0, b);
}

TEST(ProcessHeapWalk, HeapLockHoldsOffOtherThreads) {
  HANDLE heap = GetProcessHeap();
  ASSERT_TRUE(HeapLock(heap));
  // Locked twice, so the heap stays closed to others until the second HeapUnlock.
  ASSERT_TRUE(HeapLock(heap));  // recursive for the holder
  // Atomic because this thread reads it while the other may be writing. The plain block pointer is
  // read only after the join.
  std::atomic<bool> allocated{false};
  void* block = nullptr;
  std::thread other([&] {
    block = HeapAlloc(heap, 0, 8);
    allocated = true;
  });
  // The pause gives the other thread time to reach HeapAlloc and block there. Without it the flag
  // could be false simply because the thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(allocated.load());
  EXPECT_TRUE(HeapUnlock(heap));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(allocated.load());  // still held once
  EXPECT_TRUE(HeapUnlock(heap));
  // Returns only once the allocation has gone through, which needs both unlocks to have happened.
  other.join();
  EXPECT_TRUE(allocated.load());
  EXPECT_TRUE(HeapFree(heap, 0, block));
}

}  // namespace
