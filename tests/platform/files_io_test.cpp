// Reading, writing, the file pointer and file sizes through handles.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "files_test_util.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileIo = FilesTest;

// Share mode 0 means no other open of the same file succeeds until this handle is closed. A failed
// open comes back as INVALID_HANDLE_VALUE, so tests check the handle before using it, and each
// closes it itself.
HANDLE OpenRw(const char16_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads, writes and seeks all move one file pointer, so each expected value depends on the calls
// before it.
TEST_F(FileIo, WriteSeekReadRoundTrip) {
  HANDLE h = OpenRw(u"C:\\io.bin", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);

  EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 4, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "3456");
  // The read of four bytes from 3 left the pointer at 7, so two back from there is 5.
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 9u);
  // Sixteen bytes are asked for and one is left. A short read still succeeds, so n, not the return
  // value, says how much of the buffer is new.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "9");

  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);

  // Writing past the end fills the gap with zeros; SetEndOfFile cuts at the pointer.
  EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
  ASSERT_TRUE(WriteFile(h, "Z", 1, &n, nullptr));
  // Ten bytes, a gap at 10 and 11, then the Z at 12 make 13.
  EXPECT_EQ(GetFileSize(h, nullptr), 13u);
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(HostContents("drive_c/io.bin"), "0123");
}

TEST_F(FileIo, SixtyFourBitPositionsUseTheHighPart) {
  HANDLE h = OpenRw(u"C:\\big.bin", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LONG high = 1;  // 4 GiB + 16
  // The high part goes in and comes out through the same variable, while the return value carries
  // only the low 32 bits of the new position.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // Moving the pointer past the end does not change the size by itself. This call extends the file
  // to the pointer, which the size checks and the seeks from FILE_END below rely on.
  ASSERT_TRUE(SetEndOfFile(h));  // sparse on the host
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 16u);
  EXPECT_EQ(sizeHigh, 1u);

  // Without the high part the new position must fit in 32 bits.
  SetLastError(0);
  // The end lies at 0x100000010, which a caller that passes no high part could not be told.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  LARGE_INTEGER distance{}, position{};
  distance.QuadPart = -16;
  ASSERT_TRUE(SetFilePointerEx(h, distance, &position, FILE_END));
  // 0x100000010 less 16 is exactly 4 GiB, so the low part is 0 and the whole value shows only in
  // the 64-bit result.
  EXPECT_EQ(position.QuadPart, 0x100000000LL);
  // A position whose low part is all ones is a success with last error 0.
  high = 0;
  // With a high part given, -1 is just the low half of the 64-bit distance 0x00000000FFFFFFFF, not
  // a step back. The returned low part then equals INVALID_SET_FILE_POINTER, and only the last
  // error tells this success from a failure.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);
}

// The offset in the OVERLAPPED, not the file pointer, decides where the read starts. From 5 in a
// file of eight bytes three are left, and that count is reported both in n and in InternalHigh.
TEST_F(FileIo, OverlappedOffsetReadsAtThatPlace) {
  WriteHostFile("drive_c/o.txt", "abcdefgh");
  HANDLE h = OpenRead(u"C:\\o.txt");
  OVERLAPPED o{};
  o.Offset = 5;
  char buffer[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buffer, 8, &n, &o));
  EXPECT_EQ(std::string(buffer, n), "fgh");
  EXPECT_EQ(o.InternalHigh, 3u);
  CloseHandle(h);
}

TEST_F(FileIo, AppendOnlyHandleWritesAtTheEnd) {
  WriteHostFile("drive_c/log.txt", "one;");
  HANDLE h = CreateFileW(u"C:\\log.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A handle with FILE_APPEND_DATA but no general write access ignores the pointer when it writes.
  // If this seek counted, "two;" would replace "one;".
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "two;", 4, &n, nullptr));
  char c;
  EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  EXPECT_EQ(HostContents("drive_c/log.txt"), "one;two;");
}

TEST_F(FileIo, TruncateExistingEmptiesAndDeleteOnCloseRemoves) {
  WriteHostFile("drive_c/t.txt", "content");
  HANDLE h = CreateFileW(u"C:\\t.txt", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(HostContents("drive_c/t.txt"), "");

  // The file has to exist on the host while the handle is open and go when its last handle closes,
  // so it is looked for on both sides of CloseHandle.
  h = CreateFileW(u"C:\\scratch.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(HostExists("drive_c/scratch.tmp"));
  CloseHandle(h);
  EXPECT_FALSE(HostExists("drive_c/scratch.tmp"));
}

TEST_F(FileIo, FolderHandleNeedsBackupSemanticsAndHasNoData) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened this way. The handle serves
  // queries such as GetFileInformationByHandle, but a read through it fails.
  HANDLE h = CreateFileW(u"C:\\Windows", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  CloseHandle(h);
}

TEST_F(FileIo, InformationByHandleFollowsTheFileAcrossRenames) {
  WriteHostFile("drive_c/a.txt", "12345");
  // FILE_SHARE_DELETE is what allows the rename while this handle is open. The query comes after
  // the move, so it must be answered from the open file and not from the old path.
  HANDLE h = CreateFileW(u"C:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileW(u"C:\\a.txt", u"C:\\b.txt"));
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  // Either half of the index may be zero by itself, so the two are tested together.
  EXPECT_NE(info.nFileIndexLow | info.nFileIndexHigh, 0u);
  CloseHandle(h);
}

// All four threads share one file pointer, so a write and its advance of the pointer must be one
// step. If two writes started from the same position, one would cover the other and the size would
// fall short of 4 * 200 = 800.
TEST_F(FileIo, ConcurrentAppendersThroughOneHandleLoseNothing) {
  HANDLE h = OpenRw(u"C:\\shared.bin", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([h, t] {
      const char c = static_cast<char>('a' + t);
      for (int i = 0; i < 200; ++i) {
        DWORD n = 0;
        WriteFile(h, &c, 1, &n, nullptr);
      }
    });
  // Every writer must be done before the size is read and the handle closed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetFileSize(h, nullptr), 800u);
  CloseHandle(h);
}

// A read that meets the end of the file ends there; what the file gains or loses afterwards is
// read by the next call, whoever changed it.
TEST_F(FileIo, AReadAtTheEndReadsOnWhenTheFileChanges) {
  WriteHostFile("drive_c/grows.txt", "abc");
  HANDLE h = CreateFileW(u"C:\\grows.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The buffer is far larger than the file ever gets, so every readNext runs into the end.
  std::vector<char> buffer(65536);
  DWORD n = 0;
  auto readNext = [&] {
    EXPECT_TRUE(ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr));
    return std::string(buffer.data(), n);
  };
  EXPECT_EQ(readNext(), "abc");
  EXPECT_EQ(readNext(), "");
  {
    std::ofstream append(HostPath("drive_c/grows.txt"), std::ios::binary | std::ios::app);
    append << "defg";
  }
  // The pointer stayed at 3 after the empty read, so only the new bytes 3 to 6 come back. An end
  // of file remembered from the earlier call would give nothing here.
  EXPECT_EQ(readNext(), "defg") << "appended by another program";
  EXPECT_EQ(readNext(), "");
  // This open works only because both handles share reading and writing with each other.
  HANDLE writer = CreateFileW(u"C:\\grows.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(writer, "hi", 2, &n, nullptr));
  CloseHandle(writer);
  EXPECT_EQ(readNext(), "hi") << "appended through another handle";
  // Cut short by another program, then read from the start: only what is left.
  std::filesystem::resize_file(HostPath("drive_c/grows.txt"), 2);
  // The pointer stands at 9, beyond the two bytes left, so it has to go back before anything can
  // be read.
  ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_EQ(readNext(), "ab");
  OVERLAPPED at{};
  at.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buffer.data(), 16, &n, &at));
  EXPECT_EQ(std::string(buffer.data(), n), "b");
  CloseHandle(h);
}

// Opens that only read an existing file answer as every other open does: the last error of
// OPEN_ALWAYS, a read-only file, a link read through to its target, the share modes of the
// handles already open.
TEST_F(FileIo, ReadingOpensOfExistingFilesKeepTheirAnswers) {
  WriteHostFile("drive_c/r/plain.txt", "plain");
  WriteHostFile("drive_c/r/ro.txt", "ro");
  ASSERT_EQ(::chmod(HostPath("drive_c/r/ro.txt").c_str(), 0444), 0);
  HostLink("plain.txt", "drive_c/r/link.txt");
  struct Case {
    const char16_t* path;
    DWORD disposition;
    DWORD lastError;
    const char* contents;
  } cases[] = {
      {u"C:\\r\\plain.txt", OPEN_EXISTING, 0, "plain"},
      {u"C:\\r\\PLAIN.TXT", OPEN_EXISTING, 0, "plain"},
      {u"C:\\r\\plain.txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "plain"},
      {u"C:\\r\\ro.txt", OPEN_EXISTING, 0, "ro"},
      {u"C:\\r\\link.txt", OPEN_EXISTING, 0, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    // A value no case expects shows that the open itself sets the last error, even to 0 on plain
    // success.
    SetLastError(0xDEAD);
    HANDLE h = CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Checked before ReadAll, whose own calls may change the last error.
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(ReadAll(h), c.contents);
    CloseHandle(h);
  }
  // The writer shares writing but not reading. The readers below share both, so the refusal can
  // only come from the writer's share mode. The link must be refused too, since it leads to the
  // same file.
  HANDLE writer = CreateFileW(u"C:\\r\\plain.txt", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  for (const char16_t* path : {u"C:\\r\\plain.txt", u"C:\\r\\link.txt"}) {
    SCOPED_TRACE(Narrow(path));
    SetLastError(0);
    EXPECT_EQ(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the writer does not share reading";
  }
  CloseHandle(writer);
}

}  // namespace
