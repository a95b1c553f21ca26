// Fault injection and call counting reach every file call.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "files_test_util.h"
#include "winsim/shlwapi.h"
#include "winsim/sysdir.h"
#include "winsim/testctl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileFaults = FilesTest;

// Arms a fault for a stretch of calls in the middle of a sequence and checks that the calls around
// it work. Faults and counts are keyed by the name of the call, and a faulted call is counted like
// any other.
TEST_F(FileFaults, CreateFileFailsAsInjectedThenWorks) {
  WriteHostFile("drive_c/f.txt", "x");
  // Two failures after one skipped call: of the four opens below, the first succeeds, the second
  // and third fail, and the fourth succeeds.
  winsim::test::InjectFault("CreateFileW", ERROR_ACCESS_DENIED, 2, 1);
  auto open = [] { return CreateFileW(u"C:\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr); };
  HANDLE first = open();  // skipped by the fault
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  HANDLE last = open();
  EXPECT_NE(last, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  CloseHandle(last);
  // One skipped, two failed and one normal call make 4.
  EXPECT_EQ(winsim::test::CallCount("CreateFileW"), 4u);
  // A failed injected open left nothing behind: an exclusive open works.
  HANDLE exclusive = CreateFileW(u"C:\\f.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // A share entry left by a failed open would make this exclusive open fail; both real handles are
  // already closed.
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  CloseHandle(exclusive);
}

// Arms and runs one call at a time. Each row must fail with the injected code and be counted once
// under its own name.
TEST_F(FileFaults, EveryCallHasItsOwnHook) {
  WriteHostFile("drive_c/f.txt", "x");
  struct Case {
    const char* call;
    std::function<bool()> failed;
  } cases[] = {
      {"GetFileAttributesW", [] { return GetFileAttributesW(u"C:\\f.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"DeleteFileW", [] { return !DeleteFileW(u"C:\\f.txt"); }},
      {"CopyFileW", [] { return !CopyFileW(u"C:\\f.txt", u"C:\\g.txt", FALSE); }},
      {"MoveFileExW", [] { return !MoveFileExW(u"C:\\f.txt", u"C:\\g.txt", 0); }},
      {"CreateDirectoryW", [] { return !CreateDirectoryW(u"C:\\d", nullptr); }},
      {"FindFirstFileW",
       [] {
         WIN32_FIND_DATAW d;
         return FindFirstFileW(u"C:\\*", &d) == INVALID_HANDLE_VALUE;
       }},
      {"GetLongPathNameW",
       [] {
         char16_t b[MAX_PATH];
         return GetLongPathNameW(u"C:\\f.txt", b, MAX_PATH) == 0;
       }},
      {"GetSystemDirectoryW",
       [] {
         char16_t b[MAX_PATH];
         return GetSystemDirectoryW(b, MAX_PATH) == 0;
       }},
      {"PathFileExistsW", [] { return !PathFileExistsW(u"C:\\f.txt"); }},
      {"GetDriveTypeW", [] { return GetDriveTypeW(u"C:\\") == DRIVE_UNKNOWN; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    winsim::test::InjectFault(c.call, ERROR_WRITE_FAULT);
    EXPECT_TRUE(c.failed());
    // The file exists and is writable, so this code points to the injected fault and not to a
    // failure of the operation itself.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_EQ(winsim::test::CallCount(c.call), 1u);
  }
  EXPECT_TRUE(HostExists("drive_c/f.txt"));  // nothing ran behind the faults
  // The copy and the move both aim at g.txt, so its absence shows that neither did its work.
  EXPECT_FALSE(HostExists("drive_c/g.txt"));
}

// Counting and faults are shared by every thread: calls made on threads that already ran their
// calls unfaulted meet a fault armed later, each armed failure is taken once, and the counts
// add up the calls of all threads, those that ended too.
TEST_F(FileFaults, FaultsArmedLaterReachThreadsThatRanBefore) {
  WriteHostFile("drive_c/f.txt", "x");
  // Each phase makes 4 * 50 = 200 calls, far more than the 7 armed failures, so the faults run out
  // while threads are still calling.
  constexpr int kThreads = 4, kCallsEach = 50, kArmed = 7;
  winsim::test::ResetCallCounts();
  std::atomic<int> failures{0};
  std::atomic<bool> armed{false};
  std::atomic<int> readyThreads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i)
        if (GetFileAttributesW(u"C:\\f.txt") == INVALID_FILE_ATTRIBUTES) ++failures;
      // Signalled only after this thread's unfaulted calls, so once the count reaches kThreads the
      // whole first phase is over and failures can be checked.
      ++readyThreads;
      while (!armed) std::this_thread::yield();
      for (int i = 0; i < kCallsEach; ++i)
        if (GetFileAttributesW(u"C:\\f.txt") == INVALID_FILE_ATTRIBUTES) {
          EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
          ++failures;
        }
    });
  while (readyThreads < kThreads) std::this_thread::yield();
  EXPECT_EQ(failures, 0) << "nothing armed yet";
  // The fault has to be armed before the flag is set; otherwise the released threads could finish
  // their second phase without meeting it.
  winsim::test::InjectFault("GetFileAttributesW", ERROR_WRITE_FAULT, kArmed);
  armed = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, kArmed);
  // Two phases of 200 calls make 400, failed ones included. The check comes before the next call,
  // which would raise the count to 401.
  EXPECT_EQ(winsim::test::CallCount("GetFileAttributesW"), static_cast<std::size_t>(2 * kThreads * kCallsEach));
  EXPECT_NE(GetFileAttributesW(u"C:\\f.txt"), INVALID_FILE_ATTRIBUTES) << "the armed failures are used up";
  winsim::test::ResetCallCounts();
  EXPECT_EQ(winsim::test::CallCount("GetFileAttributesW"), 0u);
  // The thread has ended before the count is read, so its call must outlive it in the total.
  std::thread([] { GetFileAttributesW(u"C:\\f.txt"); }).join();
  EXPECT_EQ(winsim::test::CallCount("GetFileAttributesW"), 1u);
}

}  // namespace
