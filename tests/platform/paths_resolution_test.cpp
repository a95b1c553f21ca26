// How Windows paths reach host files: drives, case, prefixes, separators, invalid names.
#include "files_test_util.h"
#include "winsim/filectl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;
using pellan3::testing::TempDir;

using PathResolution = FilesTest;

// A path and what reading it must give.
struct PathAndContents {
  const char16_t* path;
  const char* contents;
};

TEST_F(PathResolution, NamesResolveWithoutCaseExactMatchFirst) {
  WriteHostFile("drive_c/Data/Report.TXT", "report");
  WriteHostFile("drive_c/dup/ABC", "upper");
  WriteHostFile("drive_c/dup/abc", "lower");
  WriteHostFile("drive_c/dup/aBc", "mixed");
  const PathAndContents cases[] = {
      {u"C:\\Data\\Report.TXT", "report"},
      {u"c:\\DATA\\report.txt", "report"},
      {u"C:/data/REPORT.txt", "report"},
      {u"C:\\data\\.\\sub\\..\\report.txt", "report"},
      {u"\\\\?\\C:\\Data\\Report.TXT", "report"},
      {u"\\??\\C:\\Data\\Report.TXT", "report"},
      {u"\\\\.\\C:\\Data\\Report.TXT", "report"},
      {u"C:\\dup\\abc", "lower"},  // the exact spelling wins
      {u"C:\\dup\\aBc", "mixed"},
      {u"C:\\dup\\Abc", "upper"},  // else the smallest spelling, every time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Contents(c.path), c.contents);
  }
  EXPECT_EQ(winsim::test::HostPathOf(u"c:\\data\\report.txt"), HostPath("drive_c/Data/Report.TXT"));
  // A new file keeps the spelling it was created with, in the folder's on-disk spelling.
  HANDLE h = CreateFileW(u"C:\\DATA\\NewFile.Txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(HostExists("drive_c/Data/NewFile.Txt"));
}

// What a thread resolved before never hides a spelling that came later: a folder another program
// created with the exact spelling asked for is found, though the same path had reached a
// differently spelled folder until then.
TEST_F(PathResolution, AnExactSpellingMadeLaterIsNotHiddenByAnEarlierLookUp) {
  WriteHostFile("drive_c/cache/one/x.txt", "lower");
  EXPECT_EQ(Contents(u"C:\\CACHE\\ONE\\x.txt"), "lower");
  WriteHostFile("drive_c/CACHE/ONE/x.txt", "exact");  // by another program, behind the machine's back
  EXPECT_EQ(Contents(u"C:\\CACHE\\ONE\\x.txt"), "exact");
  EXPECT_EQ(Contents(u"C:\\cache\\one\\x.txt"), "lower");
  EXPECT_EQ(Contents(u"C:\\Cache\\One\\x.txt"), "exact") << "no exact spelling: the smallest one";
}

// The process's own renames, deletes and creations are seen by the next look-up of a path that
// was resolved through them, spelled exactly or not.
TEST_F(PathResolution, OwnChangesAreSeenByTheNextLookUp) {
  WriteHostFile("drive_c/work/deep/a.txt", "first");
  for (const char16_t* path : {u"C:\\WORK\\DEEP\\a.txt", u"C:\\work\\deep\\a.txt"}) {
    SCOPED_TRACE(Narrow(path));
    EXPECT_EQ(Contents(path), "first");
  }
  ASSERT_TRUE(MoveFileW(u"C:\\work\\deep", u"C:\\work\\old"));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\WORK\\DEEP\\a.txt"), INVALID_FILE_ATTRIBUTES) << "renamed away";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\Deep", nullptr));
  HANDLE h = CreateFileW(u"C:\\WORK\\DEEP\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "second", 6, &written, nullptr));
  CloseHandle(h);
  EXPECT_TRUE(HostExists("drive_c/work/Deep/a.txt"));
  EXPECT_EQ(Contents(u"C:\\work\\deep\\a.txt"), "second");
  ASSERT_TRUE(DeleteFileW(u"C:\\work\\deep\\a.txt"));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\WORK\\DEEP\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Contents(u"C:\\work\\old\\A.TXT"), "first");
}

TEST_F(PathResolution, ErrorsTellWhichPartIsMissing) {
  WriteHostFile("drive_c/data/file.txt", "x");
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:\\data\\missing.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\missing\\file.txt", ERROR_PATH_NOT_FOUND},
      {u"C:\\data\\file.txt\\below", ERROR_PATH_NOT_FOUND},  // a file on the way
      {u"Q:\\file.txt", ERROR_PATH_NOT_FOUND},                // unmapped drive
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {u"C:\\data\\a<b", ERROR_INVALID_NAME},
      {u"C:\\data\\a>b", ERROR_INVALID_NAME},
      {u"C:\\data\\a\"b", ERROR_INVALID_NAME},
      {u"C:\\da|ta\\x", ERROR_INVALID_NAME},
      {u"C:\\data\\a?b", ERROR_INVALID_NAME},
      {u"C:\\data\\a*b", ERROR_INVALID_NAME},
      {u"C:\\data\\x.txt:stream", ERROR_INVALID_NAME},
      {u"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

class DriveMap : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "D", outside_.path()}, {"drives", "E", "drive_e"}};
  }
  TempDir outside_;
};

TEST_F(DriveMap, AbsoluteAndRelativeDriveFolders) {
  WriteHostFile("drive_e/e.txt", "on e");
  {
    std::ofstream out(outside_.path() + "/d.txt");
    out << "on d";
  }
  EXPECT_EQ(Contents(u"D:\\d.txt"), "on d");
  EXPECT_EQ(Contents(u"e:\\E.TXT"), "on e");
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 25));
  // Z: is the host root, so host paths outside every drive are still reachable.
  const std::u16string onZ = u"Z:" + winsim::Utf8ToUtf16(outside_.path()) + u"/d.txt";
  EXPECT_EQ(Contents(onZ.c_str()), "on d");
}

// The same folder text below two drives, or spelled in two cases that are two host folders,
// reaches each one's own file, whichever was asked for just before.
TEST_F(DriveMap, OneFolderTextOnTwoDrivesOrInTwoCasesReachesEachOwnFile) {
  WriteHostFile("drive_c/same/deep/f.txt", "c lower");
  WriteHostFile("drive_c/SAME/deep/f.txt", "c upper");
  WriteHostFile("drive_e/same/deep/f.txt", "e lower");
  const PathAndContents cases[] = {
      {u"C:\\same\\deep\\f.txt", "c lower"}, {u"E:\\same\\deep\\f.txt", "e lower"},
      {u"C:\\same\\deep\\f.txt", "c lower"}, {u"C:\\SAME\\deep\\f.txt", "c upper"},
      {u"C:\\same\\deep\\f.txt", "c lower"}, {u"E:\\SAME\\DEEP\\F.TXT", "e lower"},
      {u"C:\\Same\\deep\\f.txt", "c upper"},  // no exact spelling: the smallest one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Contents(c.path), c.contents);
  }
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\same\\de|ep\\f.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
