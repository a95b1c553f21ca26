// File mappings: views of files and of fresh memory, and their failure codes.
#include <cstring>

#include "files_test_util.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileMappings = FilesTest;

// Drives file mappings from file handle to mapping to view, and checks each step both through the
// Windows calls and through the host files underneath. The tests write a host file, open it
// through the helper here, map it, then compare the view's bytes or the host file's contents. The
// helper opens existing files and shares reading and writing; the access passed to it limits which
// page protection a mapping may ask for. Views are unmapped before the host contents are read
// back, so the comparison sees finished writes. The last test maps memory with no file behind it
// and shares it by name.
HANDLE OpenFile(const char16_t* path, DWORD access) {
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The view keeps the file in use by itself: both handles are closed before the bytes are read.
// Only UnmapViewOfFile ends that hold.
TEST_F(FileMappings, ReadViewShowsTheFileAndOutlivesItsHandles) {
  WriteHostFile("drive_c/m.bin", "mapped bytes");
  HANDLE file = OpenFile(u"C:\\m.bin", GENERIC_READ);
  // A maximum size of 0 takes the file's own size, and a view size of 0 runs to the end of the
  // mapping, here 12 bytes.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_EQ(std::string(view, 12), "mapped bytes");
  // The mapping still holds the file: an exclusive open is refused until the view goes.
  EXPECT_EQ(CreateFileW(u"C:\\m.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(UnmapViewOfFile(view));
  HANDLE again = CreateFileW(u"C:\\m.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  // The address stopped being a view at the first unmap, so a second one is refused instead of
  // passing silently.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(FileMappings, WriteViewChangesTheFileAndALargerSizeExtendsIt) {
  WriteHostFile("drive_c/w.bin", "abc");
  HANDLE file = OpenFile(u"C:\\w.bin", GENERIC_READ | GENERIC_WRITE);
  // 0x20000 bytes is two 64 KiB blocks. Creating the mapping already grows the 3-byte file, before
  // any view exists.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0x20000, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetFileSize(file, nullptr), 0x20000u);
  // A view may start only at a multiple of 64 KiB, so 0x10000 is the first offset possible after
  // 0.
  char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0x10000, 16));
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "second", 6);
  // Maps the whole file while the 16-byte view is still open; both write into the same file, one
  // at its start and one at 0x10000.
  char* whole = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(whole, nullptr);
  whole[0] = 'A';
  UnmapViewOfFile(view);
  UnmapViewOfFile(whole);
  CloseHandle(mapping);
  CloseHandle(file);
  const std::string host = HostContents("drive_c/w.bin");
  ASSERT_EQ(host.size(), 0x20000u);
  EXPECT_EQ(host.substr(0, 3), "Abc");
  EXPECT_EQ(host.substr(0x10000, 6), "second");
}

TEST_F(FileMappings, CopyViewLeavesTheFileAlone) {
  WriteHostFile("drive_c/c.bin", "original");
  HANDLE file = OpenFile(u"C:\\c.bin", GENERIC_READ);
  // Copy-on-write needs only read access to the file, since changed pages stay private to the
  // view. The X written below therefore never reaches the host.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[0] = 'X';
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_EQ(HostContents("drive_c/c.bin"), "original");
}

TEST_F(FileMappings, FailureCodes) {
  WriteHostFile("drive_c/small.bin", "1234");
  HANDLE reader = OpenFile(u"C:\\small.bin", GENERIC_READ);
  // The handle was opened for reading only, so a writable mapping is refused when it is created,
  // not when a view is made.
  EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A read-only mapping cannot extend its file: 100 bytes are asked of a file that has 4.
  EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 100, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(CreateFileMappingW(reinterpret_cast<HANDLE>(0x7770), nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HANDLE mapping = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // Each row fails for one reason: write access on a read-only mapping, an offset of 4096 that is
  // no multiple of 64 KiB, 5 bytes of a 4-byte mapping, and an aligned offset past its end.
  struct Case {
    DWORD access, offsetLow;
    SIZE_T size;
    DWORD error;
  } cases[] = {
      {FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, 0, 5, ERROR_ACCESS_DENIED},  // beyond the mapping
      {FILE_MAP_READ, 0x10000, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetLow);
    EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offsetLow, c.size), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0), nullptr);  // a file is no mapping
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(mapping);
  CloseHandle(reader);
}

TEST_F(FileMappings, NamedMemoryMappingIsSharedWithinTheProcess) {
  HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\shared");
  ASSERT_NE(first, nullptr);
  // Creation returns a usable handle whether the name is new or taken. Only the last error tells
  // them apart, so it must be read before another call changes it.
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\shared");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  char* a = static_cast<char*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
  char* b = static_cast<char*>(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b[100], 0);  // fresh memory is zeroed
  std::strcpy(a, "through the first view");
  EXPECT_STREQ(b, "through the first view");
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
  CloseHandle(first);
  CloseHandle(second);
  // Without a file there is no size to fall back on, so 0 is refused here although it is valid for
  // a file mapping.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
