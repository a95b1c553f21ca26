// Reparse kinds a test gives to host links and folders (symbolic link, junction, neither), link
// targets told as drive paths, link loops, and the creation times kept where the host has none.
#include <cstring>
#include <vector>

#include "files_test_util.h"
#include "winsim/filectl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;
using winsim::test::ReparseKind;

// What Query found out about a path. When error is not zero, tag stays 0 and print stays empty.
struct Reparse {
  DWORD error = 0;
  ULONG tag = 0;
  std::u16string print;  // the print name of a link or junction
};

// Lays out real folders on two drives and two host links on C:, one to a folder of the same drive
// and one across to D:. The tests change what these present through SetReparseKind and compare
// what the file calls report.
class ReparseKinds : public FilesTest {
 protected:
  // Adds a drive D backed by the host folder drive_d, which the link tod needs for its target.
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"drives", "D", "drive_d"}}; }
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/target/inside.txt", "inside");
    WriteHostFile("drive_d/data/d.txt", "d");
    WriteHostFile("drive_c/placeholder/cloud.txt", "cloud");
    HostLink(HostPath("drive_c/target"), "drive_c/link");
    HostLink(HostPath("drive_d/data"), "drive_c/tod");
  }

  static DWORD Attributes(const char16_t* path) { return GetFileAttributesW(path); }

  // Lists a search pattern such as C:\* and gives the tag of the entry called name. The result is
  // 0xFFFFFFFF if the listing fails, the name is absent or the entry has no reparse mark, so it
  // cannot be mistaken for one of the expected tags.
  static DWORD FindTag(const char16_t* folder, const char* name) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(folder, &data);
    DWORD tag = 0xFFFFFFFF;
    if (find == INVALID_HANDLE_VALUE) return tag;
    do {
      // dwReserved0 holds a tag only if the reparse attribute is set, so the attribute is tested
      // first.
      if (Narrow(data.cFileName) == name && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        tag = data.dwReserved0;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return tag;
  }

  // Reads the reparse data of the path itself. FILE_FLAG_OPEN_REPARSE_POINT keeps the open from
  // going on to the target, and FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
  static Reparse Query(const char16_t* path) {
    Reparse r;
    HANDLE h = CreateFileW(path, FILE_READ_EA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      r.error = GetLastError();
      return r;
    }
    std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                         &returned, nullptr))
      r.error = GetLastError();
    CloseHandle(h);
    // Leaves before the header is looked at if the call failed or gave back less than a header.
    if (r.error != 0 || returned < REPARSE_DATA_BUFFER_HEADER_SIZE) return r;
    const auto* data = reinterpret_cast<const REPARSE_DATA_BUFFER*>(buffer.data());
    r.tag = data->ReparseTag;
    // The count returned has to agree with the length the data states about itself.
    EXPECT_EQ(returned, REPARSE_DATA_BUFFER_HEADER_SIZE + data->ReparseDataLength);
    if (r.tag == IO_REPARSE_TAG_SYMLINK) {
      const auto& s = data->SymbolicLinkReparseBuffer;
      // Offsets and lengths are in bytes while PathBuffer counts characters of two bytes, hence
      // the halving: C:\target has a length of 18 and gives 9 characters.
      r.print.assign(s.PathBuffer + s.PrintNameOffset / 2, s.PrintNameLength / 2);
    } else if (r.tag == IO_REPARSE_TAG_MOUNT_POINT) {
      // A junction needs its own branch because its buffer has no flags field, so its names begin
      // at another offset than a symbolic link's.
      const auto& m = data->MountPointReparseBuffer;
      r.print.assign(m.PathBuffer + m.PrintNameOffset / 2, m.PrintNameLength / 2);
    }
    return r;
  }
};

// One link is taken through the three kinds in turn, so each step also replaces the kind before
// it. Attributes, listing and reparse data have to agree on every kind.
TEST_F(ReparseKinds, ALinkTakesEachKind) {
  struct Case {
    ReparseKind kind;
    ULONG tag;
    const char* print;  // empty for data without names
  } cases[] = {
      {ReparseKind::Junction, IO_REPARSE_TAG_MOUNT_POINT, "C:\\target"},
      {ReparseKind::Other, winsim::test::kOtherReparseTag, ""},
      {ReparseKind::SymbolicLink, IO_REPARSE_TAG_SYMLINK, "C:\\target"},
  };
  for (const Case& c : cases) {
    // Adds the tag to failure messages, as the checks are the same for each kind.
    SCOPED_TRACE(c.tag);
    ASSERT_TRUE(winsim::test::SetReparseKind(u"C:\\link", c.kind));
    EXPECT_EQ(Attributes(u"C:\\link"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(FindTag(u"C:\\*", "link"), c.tag);
    const Reparse r = Query(u"C:\\link");
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(Narrow(r.print), c.print);
    // Whatever it presents, the folder behind it is reached.
    EXPECT_EQ(Contents(u"C:\\link\\inside.txt"), "inside");
  }
  // The non-link tag is no name surrogate: callers walk it as an ordinary folder.
  EXPECT_FALSE(IsReparseTagNameSurrogate(winsim::test::kOtherReparseTag));
}

// A real folder can carry the non-link tag but cannot be made a junction, and a path that does not
// exist is refused.
TEST_F(ReparseKinds, ARealFolderCanBeAPlaceholderButNoJunction) {
  EXPECT_EQ(Attributes(u"C:\\placeholder"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(winsim::test::SetReparseKind(u"C:\\placeholder", ReparseKind::Junction));
  EXPECT_FALSE(winsim::test::SetReparseKind(u"C:\\absent", ReparseKind::Other));
  ASSERT_TRUE(winsim::test::SetReparseKind(u"C:\\placeholder", ReparseKind::Other));
  EXPECT_EQ(Attributes(u"C:\\placeholder"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(FindTag(u"C:\\*", "placeholder"), winsim::test::kOtherReparseTag);
  const Reparse r = Query(u"C:\\placeholder");
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.tag, winsim::test::kOtherReparseTag);
  EXPECT_EQ(Contents(u"C:\\placeholder\\cloud.txt"), "cloud");
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT. The handle still reports the reparse bit, because
  // a placeholder has no other folder to lead to.
  HANDLE folder = CreateFileW(u"C:\\placeholder", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(folder, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(folder);
  // Dropping the mark makes it a plain folder again.
  ASSERT_TRUE(winsim::test::SetReparseKind(u"C:\\placeholder", ReparseKind::SymbolicLink));
  EXPECT_EQ(Attributes(u"C:\\placeholder"), FILE_ATTRIBUTE_DIRECTORY);
  // On a real folder, asking for SymbolicLink succeeded without creating a link. With the mark
  // gone there is no reparse data left to read.
  EXPECT_EQ(Query(u"C:\\placeholder").error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
}

TEST_F(ReparseKinds, TargetsAreToldAsDrivePaths) {
  // The host's /usr belongs to neither drive folder and is therefore told through Z:.
  HostLink("/usr", "drive_c/outside");
  // A relative target counts from the folder the link is in, so it reads as C:\missing.
  HostLink("missing", "drive_c/dangling");
  EXPECT_EQ(Narrow(Query(u"C:\\tod").print), "D:\\data");
  EXPECT_EQ(Narrow(Query(u"C:\\outside").print), "Z:\\usr");
  // A link whose target is gone is still a link; what it names does not resolve.
  EXPECT_EQ(Narrow(Query(u"C:\\dangling").print), "C:\\missing");
  // Here the link has to be passed through, not just looked at, and that fails for want of a
  // target.
  EXPECT_EQ(Attributes(u"C:\\dangling\\x"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ReparseKinds, ALinkLoopIsSeenButNotEntered) {
  // The two links name each other. This one dangles until the next line creates its target.
  HostLink(HostPath("drive_c/loop_b"), "drive_c/loop_a");
  HostLink(HostPath("drive_c/loop_a"), "drive_c/loop_b");
  EXPECT_NE(Attributes(u"C:\\loop_a") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // The target told is one step away, loop_b, and is not followed further round.
  EXPECT_EQ(Narrow(Query(u"C:\\loop_a").print), "C:\\loop_b");
  // Going through the loop ends in an error instead of running on. The check of GetLastError below
  // belongs to this call.
  EXPECT_EQ(Attributes(u"C:\\loop_a\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(ReparseKinds, StoredCreationTimeIsReportedEverywhere) {
  const FILETIME old = winsim::U64ToFileTime(125000000000000000ull);  // 2017
  // The setters work on files that exist and return false for a missing one, as the two calls
  // after this show.
  ASSERT_TRUE(winsim::test::SetStoredCreationTime(u"C:\\target\\inside.txt", old));
  EXPECT_FALSE(winsim::test::SetStoredCreationTime(u"C:\\target\\absent.txt", old));
  EXPECT_FALSE(winsim::test::SetStoredChangeTime(u"C:\\target\\absent.txt", old));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The stored time has to come out the same by a direct query, by a find and by a path through
  // the link.
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\target\\inside.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(winsim::FileTimeToU64(data.ftCreationTime), winsim::FileTimeToU64(old));
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(u"C:\\target\\inside.txt", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The find handle can go before the check, since the result was copied into found.
  FindClose(find);
  EXPECT_EQ(winsim::FileTimeToU64(found.ftCreationTime), winsim::FileTimeToU64(old));
  // Through a link the same file has the same time.
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\link\\inside.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(winsim::FileTimeToU64(data.ftCreationTime), winsim::FileTimeToU64(old));
}

TEST_F(ReparseKinds, HiddenAndRecallBitsByTestOrByTheProgram) {
  // A program may hide a file; the recall bits are the file system's own and stay.
  constexpr DWORD kRecall = FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  // Sets the bits from the test's side, including the recall bits that the program's own call
  // below cannot change.
  ASSERT_TRUE(winsim::test::SetStoredAttributes(u"C:\\target\\inside.txt", kRecall | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\target\\inside.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // The program's call replaced ARCHIVE by HIDDEN and SYSTEM and left both recall bits in place.
  EXPECT_EQ(Attributes(u"C:\\target\\inside.txt"), kRecall | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\target\\inside.txt", FILE_ATTRIBUTE_NORMAL));
  // FILE_ATTRIBUTE_NORMAL clears the bits a program can set. It is not reported itself, because
  // the recall bits remain.
  EXPECT_EQ(Attributes(u"C:\\target\\inside.txt"), kRecall);
  // Folders take the hidden bit too.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\target", FILE_ATTRIBUTE_HIDDEN));
  // The program passed just the hidden bit, and the directory bit stays.
  EXPECT_EQ(Attributes(u"C:\\target"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace
