// Shell path text functions: tables of inputs and the text Windows gives for them.
#include <cstring>

#include "files_test_util.h"
#include "winsim/shlwapi.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// A MAX_PATH buffer holding `text`.
struct Buffer {
  // Zeroes the whole array before copying, which supplies the terminator. The text must be at most
  // MAX_PATH - 1 characters long, as the copy has no bound of its own.
  explicit Buffer(std::u16string_view text) {
    std::fill(std::begin(chars), std::end(chars), u'\0');
    std::copy(text.begin(), text.end(), chars);
  }
  std::string str() const { return Narrow(chars); }
  char16_t chars[MAX_PATH];
};

TEST(ShellPaths, Canonicalize) {
  // A ".." removes the component before it but stops at the root, so three of them after
  // "C:\\a\\b" still give "C:\\". A trailing backslash is kept, and "..." is an ordinary name.
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"A:\\name_1\\.\\name_2\\..\\name_3", "A:\\name_1\\name_3"},
      {u"C:\\a\\b\\..\\..\\..", "C:\\"},
      {u"C:\\a\\.", "C:\\a"},
      {u"C:\\a\\", "C:\\a\\"},
      {u"C:\\a\\b\\..\\", "C:\\a\\"},
      {u"\\a\\..", "\\"},
      {u"a\\..", "\\"},
      {u"..\\x", "x"},
      {u"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {u"C:\\...\\x", "C:\\...\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.in));
    Buffer out(u"");
    ASSERT_TRUE(PathCanonicalizeW(out.chars, c.in));
    EXPECT_EQ(out.str(), c.out);
  }
  Buffer out(u"");
  EXPECT_FALSE(PathCanonicalizeW(out.chars, nullptr));
  // 3 + 300 characters exceed MAX_PATH (260), so the call must fail instead of writing past the
  // buffer.
  std::u16string tooLong = u"C:\\" + std::u16string(300, u'x');
  EXPECT_FALSE(PathCanonicalizeW(out.chars, tooLong.c_str()));
}

TEST(ShellPaths, CombineAndAppend) {
  // The two result columns differ where the file part starts with a backslash: combining goes to
  // the root of the drive, while appending stays below the folder. A file part with its own drive
  // replaces the folder in both.
  struct Case {
    const char16_t* dir;
    const char16_t* file;
    const char* combined;
    const char* appended;
  } cases[] = {
      {u"C:\\a", u"b.txt", "C:\\a\\b.txt", "C:\\a\\b.txt"},
      {u"C:\\a\\", u"b", "C:\\a\\b", "C:\\a\\b"},
      {u"C:\\a", u"\\b", "C:\\b", "C:\\a\\b"},  // PathAppend skips the leading backslash
      {u"C:\\a", u"D:\\x", "D:\\x", "D:\\x"},
      {u"C:\\a\\b", u"..\\c", "C:\\a\\c", "C:\\a\\c"},
      {u"C:\\a", u"", "C:\\a", "C:\\a"},
      {u"", u"b", "b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.dir) + " + " + Narrow(c.file));
    char16_t dest[MAX_PATH];
    // On success the return value is the destination buffer itself.
    ASSERT_EQ(PathCombineW(dest, c.dir, c.file), dest);
    EXPECT_EQ(Narrow(dest), c.combined);
    Buffer path(c.dir);
    ASSERT_TRUE(PathAppendW(path.chars, c.file));
    EXPECT_EQ(path.str(), c.appended);
  }
  // The buffer starts with text so that the check below shows the failed call emptied it.
  char16_t dest[MAX_PATH] = u"junk";
  EXPECT_EQ(PathCombineW(dest, nullptr, nullptr), nullptr);
  EXPECT_EQ(dest[0], 0);
  Buffer full(std::u16string(250, u'a'));
  // 250 + 1 separator + 10 makes 261 characters, too many for the buffer; the failed append leaves
  // the path as it was.
  EXPECT_FALSE(PathAppendW(full.chars, u"0123456789"));
  EXPECT_EQ(full.str(), std::string(250, 'a'));
}

TEST(ShellPaths, FindFileNameAndExtension) {
  // Only a dot in the last component starts an extension, so "dir.d" does not count. A trailing
  // backslash stays part of the name found.
  struct Case {
    const char16_t* path;
    const char* name;
    const char* extension;
  } cases[] = {
      {u"C:\\dir\\file.txt", "file.txt", ".txt"},
      {u"C:\\dir\\archive.tar.gz", "archive.tar.gz", ".gz"},
      {u"C:\\dir.d\\file", "file", ""},
      {u"C:\\dir\\sub\\", "sub\\", ""},
      {u"C:file.doc", "file.doc", ".doc"},
      {u"c:/unix/style.h", "style.h", ".h"},
      {u"name.ext more", "name.ext more", ""},  // a space ends the extension
      {u"plain", "plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(Narrow(PathFindFileNameW(c.path)), c.name);
    // Both functions return a pointer into the given path. With no extension it points at the
    // terminator, which is why the table has "" and not null.
    EXPECT_EQ(Narrow(PathFindExtensionW(c.path)), c.extension);
  }
  EXPECT_EQ(PathFindExtensionW(nullptr), nullptr);
}

TEST(ShellPaths, RemoveFileSpecAndBackslashes) {
  // The backslash after a drive or at the start is part of the root and stays: "C:\\a" becomes
  // "C:\\". Only a path that is already a root reports no change.
  struct Case {
    const char16_t* in;
    const char* out;
    BOOL changed;
  } cases[] = {
      {u"C:\\a\\b.txt", "C:\\a", TRUE}, {u"C:\\a", "C:\\", TRUE}, {u"C:\\", "C:\\", FALSE},
      {u"\\a", "\\", TRUE},             {u"a", "", TRUE},        {u"C:\\a\\", "C:\\a", TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.in));
    Buffer b(c.in);
    EXPECT_EQ(PathRemoveFileSpecW(b.chars), c.changed);
    EXPECT_EQ(b.str(), c.out);
  }
  Buffer a(u"C:\\dir");
  char16_t* end = PathAddBackslashW(a.chars);
  EXPECT_EQ(a.str(), "C:\\dir\\");
  // The returned pointer is at the terminator: "C:\\dir" has 6 characters, so the added backslash
  // is at index 6 and the end at 7.
  EXPECT_EQ(end, a.chars + 7);
  EXPECT_EQ(PathAddBackslashW(a.chars), a.chars + 7);  // already there
  // Returns the place where the backslash was, which now holds the terminator.
  EXPECT_EQ(PathRemoveBackslashW(a.chars), a.chars + 6);
  EXPECT_EQ(a.str(), "C:\\dir");
  Buffer root(u"C:\\");
  // The backslash of a drive root is kept, since "C:" alone would mean the current folder on that
  // drive.
  PathRemoveBackslashW(root.chars);
  EXPECT_EQ(root.str(), "C:\\");
}

TEST(ShellPaths, Classification) {
  struct Case {
    const char16_t* path;
    BOOL relative, unc, root, fileSpec;
    // Drives count from A = 0, so C is 2; -1 means the path names no drive.
    int drive;
    const char* skipRoot;  // null: no root
  } cases[] = {
      {u"C:\\dir\\x", FALSE, FALSE, FALSE, FALSE, 2, "dir\\x"},
      {u"C:\\", FALSE, FALSE, TRUE, FALSE, 2, ""},
      {u"\\dir", FALSE, FALSE, FALSE, FALSE, -1, "dir"},
      {u"\\", FALSE, FALSE, TRUE, FALSE, -1, ""},
      {u"dir\\x", TRUE, FALSE, FALSE, FALSE, -1, nullptr},
      {u"x.txt", TRUE, FALSE, FALSE, TRUE, -1, nullptr},
      {u"\\\\server\\share\\x", FALSE, TRUE, FALSE, FALSE, -1, "x"},
      {u"\\\\server\\share", FALSE, TRUE, TRUE, FALSE, -1, ""},
      {u"\\\\?\\UNC\\server\\share", FALSE, TRUE, FALSE, FALSE, -1, ""},
      {u"\\\\?\\C:\\x", FALSE, FALSE, FALSE, FALSE, 2, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(PathIsRelativeW(c.path), c.relative);
    EXPECT_EQ(PathIsUNCW(c.path), c.unc);
    EXPECT_EQ(PathIsRootW(c.path), c.root);
    EXPECT_EQ(PathIsFileSpecW(c.path), c.fileSpec);
    EXPECT_EQ(PathGetDriveNumberW(c.path), c.drive);
    const char16_t* skipped = PathSkipRootW(c.path);
    // An empty expected text means the root is the whole path and the result points at its end;
    // null means there is no root to skip.
    if (c.skipRoot) {
      ASSERT_NE(skipped, nullptr);
      EXPECT_EQ(Narrow(skipped), c.skipRoot);
    } else {
      EXPECT_EQ(skipped, nullptr);
    }
  }
}

TEST(ShellPaths, EditingHelpers) {
  Buffer p(u"C:\\dir\\file.txt");
  ASSERT_TRUE(PathRenameExtensionW(p.chars, u".log"));
  EXPECT_EQ(p.str(), "C:\\dir\\file.log");
  // Fails because the name already has ".log", and leaves the path alone. After the extension is
  // removed, a null extension adds the default ".exe".
  EXPECT_FALSE(PathAddExtensionW(p.chars, u".exe"));
  PathRemoveExtensionW(p.chars);
  EXPECT_EQ(p.str(), "C:\\dir\\file");
  ASSERT_TRUE(PathAddExtensionW(p.chars, nullptr));
  EXPECT_EQ(p.str(), "C:\\dir\\file.exe");
  PathStripPathW(p.chars);
  EXPECT_EQ(p.str(), "file.exe");

  Buffer q(u"C:\\Program Files\\x.exe");
  ASSERT_TRUE(PathQuoteSpacesW(q.chars));
  EXPECT_EQ(q.str(), "\"C:\\Program Files\\x.exe\"");
  PathUnquoteSpacesW(q.chars);
  EXPECT_EQ(q.str(), "C:\\Program Files\\x.exe");
  Buffer noSpace(u"C:\\x");
  // Text without spaces gets no quotes, and the call reports FALSE.
  EXPECT_FALSE(PathQuoteSpacesW(noSpace.chars));
  Buffer blanks(u"  padded  ");
  PathRemoveBlanksW(blanks.chars);
  EXPECT_EQ(blanks.str(), "padded");

  Buffer r(u"C:\\dir\\file");
  ASSERT_TRUE(PathStripToRootW(r.chars));
  EXPECT_EQ(r.str(), "C:\\");
  // Four characters hold exactly "Z:\\" and its terminator; drive 25 is Z, counting from A = 0.
  char16_t root[4];
  EXPECT_EQ(Narrow(PathBuildRootW(root, 25)), "Z:\\");

  const char16_t* path = u"c:\\a\\b";
  const char16_t* next = PathFindNextComponentW(path);
  EXPECT_EQ(Narrow(next), "a\\b");
  next = PathFindNextComponentW(next);
  EXPECT_EQ(Narrow(next), "b");
  // The last component leads to the terminator, not to null. Only a further call from that empty
  // text returns null, which lets a loop over components end.
  next = PathFindNextComponentW(next);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, 0);
  EXPECT_EQ(PathFindNextComponentW(next), nullptr);
}

TEST(ShellPaths, MatchSpec) {
  // Matching ignores case, and semicolons separate alternative patterns. "*.*" accepts a name
  // without a dot, while "?" takes exactly one character, so "?.c" rejects "ab.c".
  struct Case {
    const char16_t* file;
    const char16_t* spec;
    BOOL match;
  } cases[] = {
      {u"report.TXT", u"*.txt", TRUE}, {u"report", u"*.*", TRUE},     {u"a.b", u"?.?", TRUE},
      {u"ab.c", u"?.c", FALSE},        {u"x.doc", u"*.txt;*.doc", TRUE}, {u"x.doc", u"*.txt; *.xls", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.file) + " ~ " + Narrow(c.spec));
    EXPECT_EQ(PathMatchSpecW(c.file, c.spec), c.match);
  }
}

using ShellPathsOnDisk = FilesTest;

TEST_F(ShellPathsOnDisk, ExistsAndIsDirectory) {
  WriteHostFile("drive_c/Dir/File.txt", "x");
  EXPECT_TRUE(PathFileExistsW(u"c:\\dir\\file.TXT"));
  EXPECT_TRUE(PathFileExistsW(u"C:\\Dir"));
  EXPECT_FALSE(PathFileExistsW(u"C:\\Dir\\none"));
  EXPECT_FALSE(PathFileExistsW(nullptr));
  // The result for a folder is the attribute bit, not TRUE, so the test compares with that exact
  // value.
  EXPECT_EQ(PathIsDirectoryW(u"C:\\DIR"), static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(PathIsDirectoryW(u"C:\\Dir\\File.txt"), FALSE);
  EXPECT_EQ(PathIsDirectoryW(u"C:\\none"), FALSE);
}

}  // namespace
