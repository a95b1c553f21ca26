// Host symbolic links seen as Windows reparse points: attributes, listings and FSCTL_GET_REPARSE_POINT.
#include <cstring>
#include <vector>

#include "files_test_util.h"
#include "winsim/filectl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// Checks that symbolic links on the host look like Windows reparse points to attribute queries,
// listings and FSCTL_GET_REPARSE_POINT. The fixture plants links to a folder, to a file and to a
// place outside drive C:. Its query opens the link itself, issues the control and unpacks the raw
// buffer into this plain record, which the tests compare field by field. On an error the record is
// filled only as far as the returned bytes allow. Ordinary opens and deletions are tested as well,
// since they treat a link differently from its target.
struct ReparseAnswer {
  DWORD error = 0;  // 0 when the control succeeded
  // Bytes the control wrote; also set when it fails with ERROR_MORE_DATA.
  DWORD returned = 0;
  ULONG tag = 0;
  // Bytes that follow the 8-byte header, so a complete answer has returned equal to 8 +
  // dataLength.
  USHORT dataLength = 0;
  std::u16string substitute, print;
  // Filled for symbolic links only, as mount point data has no flags field.
  ULONG flags = 0;
};

class ReparsePoints : public FilesTest {
 protected:
  // The base set-up comes first because the files and links are placed in the machine it prepares.
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/target/inside.txt", "inside");
    WriteHostFile("drive_c/file.txt", "file");
    HostLink(HostPath("drive_c/target"), "drive_c/dirlink");
    HostLink("file.txt", "drive_c/filelink");  // relative host link
    // Leads out of the C: folder, so its target can only be expressed through another drive, Z:.
    HostLink("/usr", "drive_c/outside");
  }

  // Both flags matter: one opens the link instead of its target, the other allows a folder to be
  // opened at all. Tests leave one out to see the difference.
  static HANDLE OpenLink(const char16_t* path, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT) {
    return CreateFileW(path, FILE_READ_EA, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }

  // Sends the control with the given buffer size and unpacks the answer in stages: nothing below 8
  // bytes, the header alone after an error, the names only after success.
  static ReparseAnswer Query(const char16_t* path, DWORD bufferSize = MAXIMUM_REPARSE_DATA_BUFFER_SIZE,
                             DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT) {
    ReparseAnswer a;
    HANDLE h = OpenLink(path, flags);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
    // Stays at full size even when the control is told a smaller one, so the header can be read
    // whatever size a test picks.
    std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), bufferSize, &a.returned, nullptr))
      a.error = GetLastError();
    CloseHandle(h);
    if (a.returned < 8) return a;
    const auto* data = reinterpret_cast<const REPARSE_DATA_BUFFER*>(buffer.data());
    a.tag = data->ReparseTag;
    a.dataLength = data->ReparseDataLength;
    // A cut-off answer still has a valid tag and length, but its names may lie beyond the bytes
    // returned.
    if (a.error) return a;
    // The names are located only through the offsets and lengths the data gives.
    const bool link = a.tag == IO_REPARSE_TAG_SYMLINK;
    const auto& s = data->SymbolicLinkReparseBuffer;
    const auto& m = data->MountPointReparseBuffer;
    const BYTE* pathBuffer = link ? reinterpret_cast<const BYTE*>(s.PathBuffer) : reinterpret_cast<const BYTE*>(m.PathBuffer);
    // Both layouts have the 8-byte header and four 2-byte offsets and lengths, 16 bytes together.
    // Symbolic links add 4 bytes of flags, which puts their names at 20.
    EXPECT_EQ(pathBuffer - buffer.data(), link ? 20 : 16);
    const USHORT subOffset = link ? s.SubstituteNameOffset : m.SubstituteNameOffset;
    const USHORT subLength = link ? s.SubstituteNameLength : m.SubstituteNameLength;
    const USHORT printOffset = link ? s.PrintNameOffset : m.PrintNameOffset;
    const USHORT printLength = link ? s.PrintNameLength : m.PrintNameLength;
    // Offsets count from the start of the name area, not of the buffer, so its position is added
    // before comparing with the bytes returned.
    EXPECT_LE(static_cast<std::size_t>(pathBuffer - buffer.data()) + subOffset + subLength, a.returned);
    EXPECT_LE(static_cast<std::size_t>(pathBuffer - buffer.data()) + printOffset + printLength, a.returned);
    // Lengths are in bytes and a UTF-16 unit takes two. The names are copied by length, with no
    // need for a terminator.
    a.substitute.resize(subLength / 2);
    std::memcpy(a.substitute.data(), pathBuffer + subOffset, subLength);
    a.print.resize(printLength / 2);
    std::memcpy(a.print.data(), pathBuffer + printOffset, printLength);
    if (link) a.flags = s.Flags;
    EXPECT_EQ(8u + a.dataLength, a.returned);
    return a;
  }
};

TEST_F(ReparsePoints, HostLinksAppearAsSymbolicLinks) {
  const ReparseAnswer dir = Query(u"C:\\dirlink");
  EXPECT_EQ(dir.error, 0u);
  EXPECT_EQ(dir.tag, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(Narrow(dir.substitute), "\\??\\C:\\target");
  EXPECT_EQ(Narrow(dir.print), "C:\\target");
  EXPECT_EQ(dir.flags, 0u);

  const ReparseAnswer file = Query(u"c:\\FILELINK");
  EXPECT_EQ(file.tag, IO_REPARSE_TAG_SYMLINK);
  // The host link holds just "file.txt", yet the answer is a full path on C:.
  EXPECT_EQ(Narrow(file.substitute), "\\??\\C:\\file.txt");

  const ReparseAnswer outside = Query(u"C:\\outside");
  EXPECT_EQ(Narrow(outside.print), "Z:\\usr");

  EXPECT_EQ(GetFileAttributesW(u"C:\\dirlink"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(u"C:\\filelink"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\dirlink", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  // For a reparse point, a listing carries the tag in dwReserved0, so callers can tell the kind of
  // link without opening it.
  EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(ReparsePoints, MountPointsByNameSuffixOrTestControl) {
  // From here on, links whose names end in .junction are reported as mount points; the name alone
  // decides, as the host link is of the same kind as before.
  winsim::test::SetMachineSetting("files", "mountpointsuffix", ".junction");
  HostLink(HostPath("drive_c/target"), "drive_c/mount.junction");
  const ReparseAnswer bySuffix = Query(u"C:\\mount.junction");
  EXPECT_EQ(bySuffix.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(Narrow(bySuffix.substitute), "\\??\\C:\\target");
  EXPECT_EQ(Narrow(bySuffix.print), "C:\\target");

  // Marks a single path regardless of its name. Queries and listings both follow the mark, and
  // passing false below turns the link back into a symbolic one.
  winsim::test::SetMountPoint(u"C:\\dirlink");
  EXPECT_EQ(Query(u"C:\\dirlink").tag, IO_REPARSE_TAG_MOUNT_POINT);
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\dir*", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
  winsim::test::SetMountPoint(u"C:\\dirlink", false);
  EXPECT_EQ(Query(u"C:\\dirlink").tag, IO_REPARSE_TAG_SYMLINK);
}

TEST_F(ReparsePoints, SmallBuffersAndNonLinks) {
  // Four bytes cannot hold even the 8-byte header, so nothing is returned.
  EXPECT_EQ(Query(u"C:\\dirlink", 4).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const ReparseAnswer partial = Query(u"C:\\dirlink", 24);
  EXPECT_EQ(partial.error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(partial.returned, 24u);
  EXPECT_EQ(partial.tag, IO_REPARSE_TAG_SYMLINK);  // the header is there
  EXPECT_GT(8u + partial.dataLength, 24u);          // and tells the full size

  // Opened without FILE_FLAG_OPEN_REPARSE_POINT the handle is the target, which is no link.
  EXPECT_EQ(Query(u"C:\\dirlink", 1024, FILE_FLAG_BACKUP_SEMANTICS).error,
            static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  EXPECT_EQ(Query(u"C:\\target", 1024).error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  // A folder link is a folder: it needs backup semantics.
  EXPECT_EQ(OpenLink(u"C:\\dirlink", FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ReparsePoints, OrdinaryCallsGoThroughLinks) {
  EXPECT_EQ(Contents(u"C:\\dirlink\\inside.txt"), "inside");
  EXPECT_EQ(Contents(u"C:\\filelink"), "file");
  // Removing a folder link removes the link only; deleting a file link keeps the file.
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\dirlink"));
  EXPECT_FALSE(HostExists("drive_c/dirlink"));
  EXPECT_TRUE(HostExists("drive_c/target/inside.txt"));
  ASSERT_TRUE(DeleteFileW(u"C:\\filelink"));
  EXPECT_TRUE(HostExists("drive_c/file.txt"));
}

}  // namespace
