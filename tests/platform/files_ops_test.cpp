// Whole-file operations that succeed: moves, replacements, deferred renames, folder life cycle.
#include <sys/stat.h>

#include "files_test_util.h"
#include "winsim/filectl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileOps = FilesTest;

// Runs moves, replacements, delayed renames and folder creation and removal through the Windows
// calls, then looks at the host's folders to see what really happened. Files are planted on the
// host side and acted on by their Windows paths. Refusals are checked by reading the last error
// straight after the failed call. One fixture maps a second drive to another host file system,
// because a move between file systems cannot be a plain rename.
TEST_F(FileOps, MoveRenamesFilesAndFolders) {
  WriteHostFile("drive_c/a/one.txt", "1");
  ASSERT_TRUE(MoveFileW(u"C:\\a\\one.txt", u"C:\\a\\two.txt"));
  EXPECT_EQ(HostContents("drive_c/a/two.txt"), "1");
  // A rename that only changes letter case is a rename, not a clash with itself.
  ASSERT_TRUE(MoveFileW(u"C:\\a\\two.txt", u"C:\\a\\TWO.txt"));
  EXPECT_TRUE(HostExists("drive_c/a/TWO.txt"));
  EXPECT_FALSE(HostExists("drive_c/a/two.txt"));
  ASSERT_TRUE(MoveFileW(u"C:\\a", u"C:\\b"));
  EXPECT_EQ(HostContents("drive_c/b/TWO.txt"), "1");
}

TEST_F(FileOps, ReplaceExistingSwapsTheTarget) {
  WriteHostFile("drive_c/new.txt", "new");
  WriteHostFile("drive_c/old.txt", "old");
  ASSERT_TRUE(MoveFileExW(u"C:\\new.txt", u"C:\\old.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(HostContents("drive_c/old.txt"), "new");
  EXPECT_FALSE(HostExists("drive_c/new.txt"));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\folder", nullptr));
  WriteHostFile("drive_c/x.txt", "x");
  // Replacement covers files only: an existing folder as the target is refused even with the flag.
  EXPECT_FALSE(MoveFileExW(u"C:\\x.txt", u"C:\\folder", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileOps, OpenWithShareDeleteStillAllowsMoveAndDelete) {
  WriteHostFile("drive_c/held.txt", "held");
  // FILE_SHARE_DELETE is what lets the move and the deletion pass while the handle is open.
  HANDLE h = CreateFileW(u"C:\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileW(u"C:\\held.txt", u"C:\\moved.txt"));
  ASSERT_TRUE(DeleteFileW(u"C:\\moved.txt"));
  // The handle follows the file and not its name, so the contents stay readable after both the
  // rename and the deletion.
  EXPECT_EQ(ReadAll(h), "held");  // the open file lives on
  CloseHandle(h);
}

TEST_F(FileOps, DelayedRenamesAreOnlyRecorded) {
  WriteHostFile("drive_c/busy.dll", "x");
  ASSERT_TRUE(MoveFileExW(u"C:\\busy.dll", u"C:\\later.dll", MOVEFILE_DELAY_UNTIL_REBOOT));
  // A null target asks for deletion at restart; it is recorded as an entry with an empty second
  // name.
  ASSERT_TRUE(MoveFileExW(u"C:\\busy.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(HostExists("drive_c/busy.dll"));
  EXPECT_FALSE(HostExists("drive_c/later.dll"));
  // Entries stand in the order of the calls, and one file may appear more than once.
  const auto pending = winsim::test::PendingRenames();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(Narrow(pending[0].first), "C:\\busy.dll");
  EXPECT_EQ(Narrow(pending[0].second), "C:\\later.dll");
  EXPECT_EQ(Narrow(pending[1].second), "");
  winsim::test::ClearPendingRenames();
  EXPECT_TRUE(winsim::test::PendingRenames().empty());
  // A null target has a meaning only together with the delay flag; without it the call is refused
  // and the file stays.
  EXPECT_FALSE(MoveFileExW(u"C:\\busy.dll", nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Maps drive R: to /dev/shm, which is commonly a memory file system separate from the one holding
// the test's root folder.
class TwoFileSystems : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "R", "/dev/shm"}};
  }
};

TEST_F(TwoFileSystems, MovesAcrossDrivesCopyFilesButNotFolders) {
  struct stat a{}, b{};
  // With equal device numbers both drives lie on one file system and a rename would do, so the
  // copying path would go untested.
  if (::stat("/dev/shm", &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  WriteHostFile("drive_c/far.txt", "travels");
  // The folder /dev/shm is shared by the whole host, so the process id keeps test runs at the same
  // time from using one name.
  const std::u16string target = u"R:\\pellan3-move-" + winsim::Utf8ToUtf16(std::to_string(::getpid())) + u".txt";
  ASSERT_TRUE(MoveFileW(u"C:\\far.txt", target.c_str()));
  EXPECT_FALSE(HostExists("drive_c/far.txt"));
  EXPECT_EQ(Contents(target.c_str()), "travels");
  // MoveFileW may copy between drives, but MoveFileExW does so only with MOVEFILE_COPY_ALLOWED.
  // With flags 0 it fails and the file stays on R:, where the last line deletes it.
  EXPECT_FALSE(MoveFileExW(target.c_str(), u"C:\\back.txt", 0));  // no copy allowed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  ASSERT_TRUE(DeleteFileW(target.c_str()));
}

TEST_F(FileOps, FolderLifeCycle) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\tree", nullptr));
  // Folder lookup ignores case, so TREE finds the existing "tree" and no second folder appears on
  // the host.
  ASSERT_TRUE(CreateDirectoryW(u"c:\\TREE\\leaf", nullptr));
  EXPECT_TRUE(HostExists("drive_c/tree/leaf"));
  // Removal takes empty folders only, so the leaf has to go before the tree.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\tree"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\tree\\leaf"));
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\tree"));
  EXPECT_FALSE(HostExists("drive_c/tree"));
}

}  // namespace
