// Conformance table: the Windows error code each failing file operation leaves.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files_test_util.h"
#include "winsim/device.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// One row of the failure table: a label, the code to expect and the operation to run. The code is
// read from GetLastError after fails returns, so an operation that cleans up after itself must put
// the error back before returning.
struct ErrorCase {
  const char* name;
  DWORD expected;
  // Performs the operation; answers whether it reported failure (TRUE/handle/size conventions).
  std::function<bool()> fails;
};

class FileErrors : public FilesTest {
 protected:
  // Lays out what the tables rely on: a writable five-byte file, a read-only file, a folder that
  // is not empty and a file of zero bytes. The tests change these files, so they are written
  // afresh for each test.
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/data/file.txt", "hello");
    WriteHostFile("drive_c/data/ro.txt", "locked");
    // Clearing the write bits on the host is what makes the file read-only to the Windows calls.
    // If this fails, the fatal assertion keeps the test body from running against a writable file.
    ASSERT_EQ(::chmod(HostPath("drive_c/data/ro.txt").c_str(), 0444), 0);
    WriteHostFile("drive_c/data/full/inner.txt", "x");
    WriteHostFile("drive_c/data/empty.bin", "");
  }
};

// Tells whether an open failed, and closes the handle if it did not, so that a case which wrongly
// succeeds does not keep the file open and upset later ones. On failure it returns without another
// call, which leaves the last error as the open set it.
bool BadHandle(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

// Fixes the arguments these tests do not vary. A share of 0 passes through unchanged and asks for
// exclusive use.
HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// Opens `first`, then answers whether a second open with access2/share2 fails.
bool SecondOpenFails(DWORD access1, DWORD share1, DWORD access2, DWORD share2) {
  // This handle has to stay open across the second attempt, since its access and share mode are
  // what the second open is checked against.
  HANDLE a = Open(u"C:\\data\\file.txt", access1, share1, OPEN_EXISTING);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  const bool failed = BadHandle(Open(u"C:\\data\\file.txt", access2, share2, OPEN_EXISTING));
  // Closing the first handle may change the last error, so the code is saved here and restored
  // after the close. It means something only when the second open failed.
  const DWORD error = GetLastError();
  CloseHandle(a);
  SetLastError(error);
  return failed;
}

// Runs the rows in order on one set of files with nothing reset between them. Each row therefore
// has to close its handles and leave the files as it found them, or a later row could fail with a
// sharing violation in place of its own code.
TEST_F(FileErrors, EachFailureLeavesItsWindowsCode) {
  const ErrorCase cases[] = {
      {"open missing file", ERROR_FILE_NOT_FOUND,
       [] { return BadHandle(Open(u"C:\\data\\nope.txt", GENERIC_READ, 0, OPEN_EXISTING)); }},
      {"open in missing folder", ERROR_PATH_NOT_FOUND,
       [] { return BadHandle(Open(u"C:\\nodir\\x.txt", GENERIC_READ, 0, OPEN_EXISTING)); }},
      {"create in missing folder", ERROR_PATH_NOT_FOUND,
       [] { return BadHandle(Open(u"C:\\nodir\\x.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)); }},
      {"open on unmapped drive", ERROR_PATH_NOT_FOUND,
       [] { return BadHandle(Open(u"Q:\\x.txt", GENERIC_READ, 0, OPEN_EXISTING)); }},
      {"invalid character in name", ERROR_INVALID_NAME,
       [] { return BadHandle(Open(u"C:\\data\\a|b.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)); }},
      {"control character in name", ERROR_INVALID_NAME,
       [] { return BadHandle(Open(u"C:\\data\\a\x01.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)); }},
      {"bad disposition", ERROR_INVALID_PARAMETER,
       [] { return BadHandle(Open(u"C:\\data\\file.txt", GENERIC_READ, 0, 9)); }},
      {"create-new over existing", ERROR_FILE_EXISTS,
       [] { return BadHandle(Open(u"C:\\data\\file.txt", GENERIC_WRITE, 0, CREATE_NEW)); }},
      {"folder without backup semantics", ERROR_ACCESS_DENIED,
       [] { return BadHandle(Open(u"C:\\data", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)); }},
      {"write access to read-only file", ERROR_ACCESS_DENIED,
       [] { return BadHandle(Open(u"C:\\data\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING)); }},
      {"truncate read-only file", ERROR_ACCESS_DENIED,
       [] { return BadHandle(Open(u"C:\\data\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS)); }},
      {"read vs exclusive reader", ERROR_SHARING_VIOLATION,
       [] { return SecondOpenFails(GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ); }},
      {"writer vs share-read reader", ERROR_SHARING_VIOLATION,
       [] { return SecondOpenFails(GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ); }},
      {"reader not sharing write vs writer", ERROR_SHARING_VIOLATION,
       [] { return SecondOpenFails(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ); }},
      {"delete file held without share-delete", ERROR_SHARING_VIOLATION,
       [] {
         // The handle shares reading but not deletion, which is what makes the delete fail. It
         // must still be open when DeleteFileW runs.
         HANDLE a = Open(u"C:\\data\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         const bool failed = !DeleteFileW(u"C:\\data\\file.txt");
         const DWORD e = GetLastError();
         CloseHandle(a);
         SetLastError(e);
         return failed;
       }},
      {"delete missing file", ERROR_FILE_NOT_FOUND, [] { return !DeleteFileW(u"C:\\data\\nope.txt"); }},
      {"delete in missing folder", ERROR_PATH_NOT_FOUND, [] { return !DeleteFileW(u"C:\\nodir\\nope.txt"); }},
      {"delete a folder as a file", ERROR_ACCESS_DENIED, [] { return !DeleteFileW(u"C:\\data\\full"); }},
      {"delete read-only file", ERROR_ACCESS_DENIED, [] { return !DeleteFileW(u"C:\\data\\ro.txt"); }},
      {"remove non-empty folder", ERROR_DIR_NOT_EMPTY, [] { return !RemoveDirectoryW(u"C:\\data\\full"); }},
      {"remove a file as a folder", ERROR_DIRECTORY, [] { return !RemoveDirectoryW(u"C:\\data\\file.txt"); }},
      {"remove missing folder", ERROR_FILE_NOT_FOUND, [] { return !RemoveDirectoryW(u"C:\\data\\gone"); }},
      {"create existing folder", ERROR_ALREADY_EXISTS, [] { return !CreateDirectoryW(u"C:\\data\\full", nullptr); }},
      {"create folder under missing parent", ERROR_PATH_NOT_FOUND,
       [] { return !CreateDirectoryW(u"C:\\nodir\\sub", nullptr); }},
      {"copy onto existing with fail-if-exists", ERROR_FILE_EXISTS,
       [] { return !CopyFileW(u"C:\\data\\file.txt", u"C:\\data\\ro.txt", TRUE); }},
      {"copy onto read-only file", ERROR_ACCESS_DENIED,
       [] { return !CopyFileW(u"C:\\data\\file.txt", u"C:\\data\\ro.txt", FALSE); }},
      {"copy missing source", ERROR_FILE_NOT_FOUND, [] { return !CopyFileW(u"C:\\data\\nope", u"C:\\data\\x", FALSE); }},
      {"move onto existing", ERROR_ALREADY_EXISTS, [] { return !MoveFileW(u"C:\\data\\file.txt", u"C:\\data\\ro.txt"); }},
      {"replace a read-only target", ERROR_ACCESS_DENIED,
       [] { return !MoveFileExW(u"C:\\data\\file.txt", u"C:\\data\\ro.txt", MOVEFILE_REPLACE_EXISTING); }},
      {"attributes of missing file", ERROR_FILE_NOT_FOUND,
       [] { return GetFileAttributesW(u"C:\\data\\nope.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"attributes in missing folder", ERROR_PATH_NOT_FOUND,
       [] { return GetFileAttributesW(u"C:\\nodir\\nope.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"find with no match", ERROR_FILE_NOT_FOUND,
       [] {
         WIN32_FIND_DATAW fd;
         return BadHandle(FindFirstFileW(u"C:\\data\\*.zzz", &fd));
       }},
      {"find in missing folder", ERROR_PATH_NOT_FOUND,
       [] {
         WIN32_FIND_DATAW fd;
         return BadHandle(FindFirstFileW(u"C:\\nodir\\*", &fd));
       }},
      {"find past the last entry", ERROR_NO_MORE_FILES,
       [] {
         WIN32_FIND_DATAW fd;
         // A pattern without wildcards matches the one file, so the first FindNextFileW already
         // runs past the end.
         HANDLE f = FindFirstFileW(u"C:\\data\\file.txt", &fd);
         const bool failed = !FindNextFileW(f, &fd);
         const DWORD e = GetLastError();
         FindClose(f);
         SetLastError(e);
         return failed;
       }},
      {"read on invalid handle", ERROR_INVALID_HANDLE,
       [] {
         char b[4];
         DWORD n;
         // The handle is a made-up number that no call in this test returned.
         return !ReadFile(reinterpret_cast<HANDLE>(0x7770), b, 4, &n, nullptr);
       }},
      {"close find of a non-find handle", ERROR_INVALID_HANDLE,
       [] { return !FindClose(reinterpret_cast<HANDLE>(0x7770)); }},
      {"write on read handle", ERROR_ACCESS_DENIED,
       [] {
         // file.txt itself is writable, so the refusal comes from the access this handle was
         // opened with and not from the file.
         HANDLE h = Open(u"C:\\data\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         DWORD n;
         const bool failed = !WriteFile(h, "x", 1, &n, nullptr);
         const DWORD e = GetLastError();
         CloseHandle(h);
         SetLastError(e);
         return failed;
       }},
      {"seek before the start", ERROR_NEGATIVE_SEEK,
       [] {
         HANDLE h = Open(u"C:\\data\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         // Moving -1 from FILE_BEGIN asks for a position before byte 0. INVALID_SET_FILE_POINTER
         // can also be the low half of a valid position, so the error code is what settles that
         // the call failed.
         const bool failed = SetFilePointer(h, -1, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER;
         const DWORD e = GetLastError();
         CloseHandle(h);
         SetLastError(e);
         return failed;
       }},
      {"reparse data of a plain file", ERROR_NOT_A_REPARSE_POINT,
       [] {
         // The flag asks for the entry itself and not a link's target. The open should succeed on
         // a plain file, leaving the control code as the call that fails.
         HANDLE h = Open(u"C:\\data\\file.txt", FILE_READ_EA, 0, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
         BYTE buffer[512];
         DWORD n = 0;
         const bool failed = !DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &n, nullptr);
         const DWORD e = GetLastError();
         CloseHandle(h);
         SetLastError(e);
         return failed;
       }},
      {"absent device", ERROR_FILE_NOT_FOUND,
       [] { return BadHandle(Open(u"\\\\.\\NoSuchDevice", GENERIC_READ, 0, OPEN_EXISTING)); }},
      {"mapping of an empty file", ERROR_FILE_INVALID,
       [] {
         HANDLE h = Open(u"C:\\data\\empty.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         // A maximum size of 0,0 means the current size of the file, which is zero here, so there
         // is nothing to map.
         HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
         const DWORD e = GetLastError();
         // CreateFileMappingW reports failure with a null handle, not INVALID_HANDLE_VALUE, so
         // BadHandle would misjudge it.
         if (m) CloseHandle(m);
         CloseHandle(h);
         SetLastError(e);
         return m == nullptr;
       }},
      {"current directory on unmapped drive", ERROR_INVALID_DRIVE,
       [] { return !SetCurrentDirectoryW(u"Q:\\"); }},
      {"current directory on a file", ERROR_DIRECTORY,
       [] { return !SetCurrentDirectoryW(u"C:\\data\\file.txt"); }},
      {"long name of missing path", ERROR_FILE_NOT_FOUND,
       [] {
         char16_t b[MAX_PATH];
         // The call returns a length, so 0 is its failure value. Only the last part of this path
         // is missing, hence file not found; in the next row the folder is missing too, hence path
         // not found.
         return GetLongPathNameW(u"C:\\data\\nope.txt", b, MAX_PATH) == 0;
       }},
      {"short name below missing folder", ERROR_PATH_NOT_FOUND,
       [] {
         char16_t b[MAX_PATH];
         return GetShortPathNameW(u"C:\\nodir\\nope.txt", b, MAX_PATH) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plants a value that no row expects, so an operation that fails without setting an error is
    // caught and cannot pass on a code left by the row before.
    SetLastError(0xDEAD);
    // A non-fatal check lets the remaining rows run when one is wrong, and the trace names the
    // row.
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), c.expected);
  }
  // None of the failing operations changed what they were refused.
  EXPECT_EQ(HostContents("drive_c/data/file.txt"), "hello");
  // ro.txt was the target of refused opens, copies, moves and a delete; its old text shows that
  // none of them got as far as truncating or replacing it.
  EXPECT_EQ(HostContents("drive_c/data/ro.txt"), "locked");
  EXPECT_TRUE(HostExists("drive_c/data/full/inner.txt"));
}

// A successful open also sets the last error. OPEN_ALWAYS and CREATE_ALWAYS report
// ERROR_ALREADY_EXISTS when the file was there, while OPEN_EXISTING leaves 0 even though its file
// must exist.
TEST_F(FileErrors, SuccessfulCreationReportsWhetherTheFileExisted) {
  struct Case {
    // The new names appear once each, because a second use would find the file already created by
    // the earlier row.
    const char16_t* path;
    DWORD disposition;
    DWORD lastError;
  } cases[] = {
      {u"C:\\data\\file.txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS},
      {u"C:\\data\\file.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS},
      {u"C:\\data\\new1.txt", OPEN_ALWAYS, 0},
      {u"C:\\data\\new2.txt", CREATE_ALWAYS, 0},
      {u"C:\\data\\new3.txt", CREATE_NEW, 0},
      {u"C:\\data\\full\\inner.txt", OPEN_EXISTING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    // With this planted, an expected 0 proves that success cleared the last error and did not
    // merely leave it alone.
    SetLastError(0xDEAD);
    HANDLE h = Open(c.path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.lastError);
    CloseHandle(h);
  }
  EXPECT_EQ(HostContents("drive_c/data/file.txt"), "");  // CREATE_ALWAYS truncated it
}

// An open succeeds only if the first handle's share mode permits the new access and the new share
// mode permits the access already held. For example, a writer sharing read admits a reader only if
// that reader shares write: with FILE_SHARE_READ alone it is refused, with FILE_SHARE_WRITE added
// it is allowed.
TEST_F(FileErrors, SharingRulesFollowBothSides) {
  struct Case {
    // The numbers give the order of opening: 1 is already open when 2 is tried.
    DWORD access1, share1, access2, share2;
    bool allowed;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      // Attribute-only opens take no part in sharing, on either side.
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true},
      {DELETE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {DELETE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the four masks in hex identify a failing one.
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2
                                    << "/" << c.share2);
    const bool failed = SecondOpenFails(c.access1, c.share1, c.access2, c.share2);
    EXPECT_EQ(!failed, c.allowed);
    // After a permitted open the last error says nothing about sharing, so it is checked only on
    // refusal.
    if (failed) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
  // A closed handle no longer restricts anyone.
  HANDLE a = Open(u"C:\\data\\file.txt", GENERIC_READ, 0, OPEN_EXISTING);
  // While this handle was open with share 0, the write open below would have been refused.
  CloseHandle(a);
  EXPECT_FALSE(BadHandle(Open(u"C:\\data\\file.txt", GENERIC_WRITE, 0, OPEN_EXISTING)));
}

// The share mode belongs to the open file and not to one handle value, so closing the original
// must not release it while a duplicate remains.
TEST_F(FileErrors, DuplicatedHandleKeepsTheShareUntilTheLastCloses) {
  HANDLE a = Open(u"C:\\data\\file.txt", GENERIC_READ, 0, OPEN_EXISTING);
  HANDLE b = nullptr;
  // DUPLICATE_SAME_ACCESS copies the source handle's access and makes the 0 passed for access
  // irrelevant.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(a);
  // This open would share reading, but the duplicate still carries the original's share of 0, so
  // it is refused.
  EXPECT_TRUE(BadHandle(Open(u"C:\\data\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)));
  CloseHandle(b);
  EXPECT_FALSE(BadHandle(Open(u"C:\\data\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)));
}


// Exclusive opens of one file raced by many threads, while other files are opened beside them:
// at no time do two handles hold the file, and every refused open is a sharing violation.
TEST_F(FileErrors, ExclusiveOpensStayExclusiveUnderConcurrency) {
  for (int f = 0; f < 4; ++f) WriteHostFile("drive_c/race/other" + std::to_string(f) + ".txt", "o");
  WriteHostFile("drive_c/race/one.txt", "1");
  // Eight threads over four side files put two threads on each, and 1600 attempts in total on the
  // contested file.
  constexpr int kThreads = 8, kTries = 200;
  // holders counts threads that currently hold the file, overlaps the times a second one got in,
  // otherErrors unexpected failures, and held the successful exclusive opens.
  std::atomic<int> holders{0}, overlaps{0}, otherErrors{0}, held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Picks the side file by thread number: thread 5 gives 5 % 4 = 1 and opens other1.txt.
      const std::u16string other = u"C:\\race\\other" + std::u16string(1, static_cast<char16_t>(u'0' + t % 4)) + u".txt";
      for (int i = 0; i < kTries; ++i) {
        // Opened before the exclusive attempt and closed after it, so opens and closes of other
        // files keep mixing with the race. It shares reading because another thread uses the same
        // side file.
        HANDLE beside = CreateFileW(other.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (beside == INVALID_HANDLE_VALUE) ++otherErrors;
        HANDLE h = CreateFileW(u"C:\\race\\one.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
          if (GetLastError() != ERROR_SHARING_VIOLATION) ++otherErrors;
        } else {
          ++held;
          // fetch_add returns the count before the addition, so anything but 0 means another
          // thread holds the file at this moment.
          if (holders.fetch_add(1) != 0) ++overlaps;
          // The count must drop before the handle closes. In the other order a thread could open
          // the file between the close and the decrement and be counted as an overlap that never
          // happened.
          holders.fetch_sub(1);
          CloseHandle(h);
        }
        if (beside != INVALID_HANDLE_VALUE) CloseHandle(beside);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(otherErrors, 0);
  // Without this the test would also pass if every exclusive open were refused.
  EXPECT_GT(held, 0);
  // Everything closed: the file opens exclusively again, for writing too.
  HANDLE h = CreateFileW(u"C:\\race\\one.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

}  // namespace
