/*
 * Checks the path helpers, first those that work on the text alone: extensions, prefixes, folder
 * membership, separators and equality. The stream and ZIP tests after them run on the simulated
 * machine, because they may need the full path or the file's first bytes. Throughout, a null path
 * gives false or -1 and letter case doesn't matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/PathTests.h"
#include "support/machine_fixture.h"
#include "winsim/file.h"
#include "winsim/testctl.h"

namespace {

using namespace pellan3;

// Only the end of the last component counts, so a folder named x.apk doesn't make b.txt match. The
// dot is required: a bare .APK matches, apk doesn't.
TEST(PathTests, HasApkExtension) {
  EXPECT_TRUE(HasApkExtension(u"C:\\a.apk"));
  EXPECT_TRUE(HasApkExtension(u"C:\\a.b.APK"));
  EXPECT_FALSE(HasApkExtension(u"C:\\a.apk.txt"));
  EXPECT_FALSE(HasApkExtension(u"C:\\a.apkx"));
  EXPECT_TRUE(HasApkExtension(u"C:\\x.apk\\b.Apk"));
  EXPECT_FALSE(HasApkExtension(u"C:\\x.apk\\b.txt"));
  EXPECT_TRUE(HasApkExtension(u".APK"));
  EXPECT_FALSE(HasApkExtension(u"apk"));
  EXPECT_FALSE(HasApkExtension(nullptr));
}

struct ExtensionCase {
  const char16_t* path;
  std::vector<std::u16string> set;
  // How many dots, counted from the end, may start a candidate. For x.tar.gz a limit of 1 tries
  // only .gz, 2 tries .tar.gz as well, and 0 tries nothing.
  int maxDots;
  bool expected;
};

class ExtensionInSet : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionInSet, ScansBackFromTheEnd) {
  const ExtensionCase& c = GetParam();
  const NoCaseStringSet set(c.set.begin(), c.set.end());
  EXPECT_EQ(PathHasExtensionInSet(c.path, set, c.maxDots), c.expected);
}

// The dir.d rows show that the scan stops at a separator of either kind: even with 9 dots allowed,
// .d\file is never a candidate.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionInSet,
                         ::testing::Values(ExtensionCase{u"c:\\x.tar.gz", {u".tar.gz"}, 1, false},
                                           ExtensionCase{u"c:\\x.tar.gz", {u".tar.gz"}, 2, true},
                                           ExtensionCase{u"c:\\x.tar.gz", {u".GZ"}, 1, true},
                                           ExtensionCase{u"c:\\dir.d\\file", {u".d", u".d\\file"}, 9, false},
                                           ExtensionCase{u"c:/dir.d/file", {u".d/file"}, 9, false},
                                           ExtensionCase{u"c:\\x.exe", {u".exe"}, 0, false},
                                           ExtensionCase{u"", {u".exe"}, 3, false},
                                           ExtensionCase{u"c:\\x.exe", {}, 3, false}));

TEST(PathTests, ExtensionInSetNullPath) {
  const NoCaseStringSet set = {u".exe"};
  EXPECT_FALSE(PathHasExtensionInSet(nullptr, set, 3));
}

TEST(PathTests, FindPathPrefixIndex) {
  const std::vector<std::u16string> windows = {u"c:\\windows\\"};
  EXPECT_EQ(FindPathPrefixIndex(u"C:\\Windows", windows, true), 0);
  EXPECT_EQ(FindPathPrefixIndex(u"C:\\Windows", windows, false), -1);
  EXPECT_EQ(FindPathPrefixIndex(u"C:\\Windows\\x", windows, false), 0);
  const std::vector<std::u16string> two = {u"d:\\", u"C:\\PROGRAM"};
  EXPECT_EQ(FindPathPrefixIndex(u"c:\\program files\\a", two, false), 1);
  EXPECT_EQ(FindPathPrefixIndex(u"C", two, true), -1);  // shorter than 2
  EXPECT_EQ(FindPathPrefixIndex(nullptr, two, true), -1);
  EXPECT_EQ(FindPathPrefixIndex(u"c:\\program", {}, true), -1);
}

// Unlike the prefix search, this one respects folder boundaries: the folder itself and what lies
// below it match, but C:\WindowsX doesn't.
TEST(PathTests, IsPathUnderFolder) {
  EXPECT_TRUE(IsPathUnderFolder(u"C:\\Windows\\System32", u"c:\\windows"));
  EXPECT_TRUE(IsPathUnderFolder(u"C:\\Windows", u"c:\\windows"));
  EXPECT_FALSE(IsPathUnderFolder(u"C:\\WindowsX", u"c:\\windows"));
  EXPECT_FALSE(IsPathUnderFolder(u"C:\\Win", u"c:\\windows"));
  EXPECT_FALSE(IsPathUnderFolder(u"D:\\Windows\\a", u"c:\\windows"));
  EXPECT_FALSE(IsPathUnderFolder(nullptr, u"c:\\windows"));
  EXPECT_FALSE(IsPathUnderFolder(u"C:\\Windows", nullptr));
}

// Works in place. Each run of slashes and backslashes becomes one backslash, and one at the end is
// kept.
TEST(PathTests, NormalizePathSeparators) {
  std::u16string text = u"C:/a//b\\\\\\c/";
  NormalizePathSeparators(text);
  EXPECT_EQ(text, u"C:\\a\\b\\c\\");
}

// Both sides are compared after joining separators, ignoring case and dropping trailing blanks,
// tabs and line ends.
TEST(PathTests, PathsEqualNormalized) {
  EXPECT_TRUE(PathsEqualNormalized(u"C:/a//b ", u"c:\\A\\b"));
  EXPECT_TRUE(PathsEqualNormalized(u"C:\\x\t\r\n", u"c:\\X"));
  EXPECT_FALSE(PathsEqualNormalized(u" C:\\x", u"C:\\x"));  // only trailing white space goes
  EXPECT_FALSE(PathsEqualNormalized(u"C:\\a\\b", u"C:\\a\\c"));
  EXPECT_FALSE(PathsEqualNormalized(nullptr, u"C:\\a"));
  EXPECT_FALSE(PathsEqualNormalized(u"C:\\a", nullptr));
}

using StreamColon = pellan3::testing::MachineTest;

// A colon in a folder name doesn't count. A name without a backslash is first turned into a full
// path, which is why C:x.txt, relative to the drive's current folder, isn't mistaken for a stream.
TEST_F(StreamColon, LastComponentDecides) {
  EXPECT_TRUE(FileNameHasStreamColon(u"C:\\x.txt:ads"));
  EXPECT_FALSE(FileNameHasStreamColon(u"C:\\x.txt"));
  EXPECT_FALSE(FileNameHasStreamColon(u"C:\\dir:x\\file"));
  EXPECT_TRUE(FileNameHasStreamColon(u"x.txt:ads"));  // no backslash: the full path's file part
  EXPECT_FALSE(FileNameHasStreamColon(u"C:x.txt"));   // a drive prefix is no stream
  EXPECT_FALSE(FileNameHasStreamColon(nullptr));
}

class ZipFile : public pellan3::testing::MachineTest {};

// The file must begin with dex or with PK. For PK the case and the third byte are free, as pkx
// passes, but three bytes must be readable, so a file holding just PK fails. DEY differs from dex
// only in its third letter.
TEST_F(ZipFile, ApkWithZipOrDexHeader) {
  WriteHostFile("drive_c/a.APK", "dex\n035");
  WriteHostFile("drive_c/b.apk", "PK\x03\x04");
  WriteHostFile("drive_c/c.apk", "pkx");
  WriteHostFile("drive_c/d.apk", "MZ\x90");
  WriteHostFile("drive_c/e.apk", "PK");
  WriteHostFile("drive_c/f.apk", "DEY");
  EXPECT_TRUE(IsZipFile(u"C:\\a.APK"));
  EXPECT_TRUE(IsZipFile(u"C:\\b.apk"));
  EXPECT_TRUE(IsZipFile(u"C:\\c.apk"));
  EXPECT_FALSE(IsZipFile(u"C:\\d.apk"));
  EXPECT_FALSE(IsZipFile(u"C:\\e.apk"));  // fewer than 3 bytes
  EXPECT_FALSE(IsZipFile(u"C:\\f.apk"));
  EXPECT_FALSE(IsZipFile(u"C:\\missing.apk"));
}

TEST_F(ZipFile, OtherExtensionIsNotOpened) {
  WriteHostFile("drive_c/a.apk.txt", "PK\x03\x04");
  // Counting starts after the file is written, so a count of 0 shows that the extension is checked
  // before anything is opened.
  winsim::test::ResetCallCounts();
  EXPECT_FALSE(IsZipFile(u"C:\\a.apk.txt"));
  EXPECT_EQ(winsim::test::CallCount("CreateFileW"), 0u);
}

TEST_F(ZipFile, TheFileIsClosedAgain) {
  WriteHostFile("drive_c/b.apk", "PK\x03\x04");
  ASSERT_TRUE(IsZipFile(u"C:\\b.apk"));
  // No handle is left open: the file can be deleted (a handle without delete sharing would block).
  EXPECT_TRUE(DeleteFileW(u"C:\\b.apk"));
}

}  // namespace
