// Names: 8.3 and long forms, the buffer rule, SearchPathW, temporary names.
#include <vector>

#include "files_test_util.h"
#include "winsim/sysdir.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileNames = FilesTest;

// Checks how paths are spelled and resolved: 8.3 and long forms, full paths, the current
// directory, searches and temporary names. Most tests run tables of inputs against expected text.
// The two helpers here turn a conversion's result into a plain string, or "error N" from the last
// error, so that failures fit the same comparisons as successes. Tests that use relative paths
// first set the current directory, because the expected text depends on it. A separate fixture
// names a host executable, whose folder then leads the search order.
std::string Short(const char16_t* path) {
  char16_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(path, buffer, MAX_PATH);
  return n == 0 ? "error " + std::to_string(GetLastError()) : Narrow(std::u16string_view(buffer, n));
}

// The counterpart of Short: names already in long form come back as the disk spells them, while a
// missing path gives "error 2" or "error 3".
std::string Long(const char16_t* path) {
  char16_t buffer[MAX_PATH];
  const DWORD n = GetLongPathNameW(path, buffer, MAX_PATH);
  return n == 0 ? "error " + std::to_string(GetLastError()) : Narrow(std::u16string_view(buffer, n));
}

TEST_F(FileNames, ShortNamesAreGeneratedInNameOrderAndExpandBack) {
  // The standard layout has "Program Files" and "Program Files (x86)": ~1 and ~2 in name order.
  EXPECT_EQ(Short(u"C:\\Program Files"), "C:\\PROGRA~1");
  // Every component is shortened within its own folder, so numbering starts again at ~1 for
  // "Common Files" although its parent took ~2.
  EXPECT_EQ(Short(u"C:\\Program Files (x86)\\Common Files"), "C:\\PROGRA~2\\COMMON~1");
  EXPECT_EQ(Long(u"C:\\PROGRA~2\\COMMON~1"), "C:\\Program Files (x86)\\Common Files");
  // The drive letter keeps the case it was typed in; only the names after it are replaced by those
  // on disk.
  EXPECT_EQ(Long(u"c:\\progra~1"), "c:\\Program Files");
  // Components that already are 8.3 names stay as they are on disk.
  EXPECT_EQ(Short(u"C:\\windows\\system32"), "C:\\Windows\\System32");
  // A trailing backslash survives the conversion.
  EXPECT_EQ(Long(u"C:\\windows\\SYSTEM32\\"), "C:\\Windows\\System32\\");

  for (int i = 1; i <= 11; ++i) WriteHostFile("drive_c/docs/document" + std::to_string(i) + ".text", "x");
  // Occupies a name that would otherwise be generated. With ~3 gone, document11 gets ~4, document2
  // to document8 get ~5 to ~11, and document9 ends at ~12.
  WriteHostFile("drive_c/docs/DOCUME~3.TEX", "already taken");
  struct Case {
    const char16_t* path;
    const char* expected;
  } cases[] = {
      {u"C:\\docs\\document1.text", "C:\\docs\\DOCUME~1.TEX"},
      {u"C:\\docs\\document10.text", "C:\\docs\\DOCUME~2.TEX"},  // name order: 1, 10, 11, 2, ...
      {u"C:\\docs\\document11.text", "C:\\docs\\DOCUME~4.TEX"},  // ~3 belongs to a real file
      {u"C:\\docs\\document9.text", "C:\\docs\\DOCUM~12.TEX"},   // two digits leave five characters
      {u"C:\\docs\\DOCUME~3.TEX", "C:\\docs\\DOCUME~3.TEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string s = Short(c.path);
    EXPECT_EQ(s, c.expected);
    // Expanding the short form must give the starting path again. The real file DOCUME~3.TEX
    // passes too, as it is its own long name.
    EXPECT_EQ(Long(winsim::Utf8ToUtf16(s).c_str()), Narrow(c.path));
  }
  // A short name opens the file.
  EXPECT_EQ(Contents(u"C:\\docs\\DOCUM~12.TEX"), "x");
}

TEST_F(FileNames, BufferRuleAndMissingPaths) {
  char16_t small[4];
  // Too small: the size needed including the terminator, nothing written.
  small[0] = u'#';
  // "C:\Windows" has 10 characters, so 11 are needed with the terminator.
  EXPECT_EQ(GetLongPathNameW(u"C:\\Windows", small, 4), 11u);
  EXPECT_EQ(small[0], u'#');
  char16_t exact[11];
  // On success the count leaves the terminator out: 10 from a buffer of 11. A result smaller than
  // the buffer size thus means success, a larger one means too small.
  EXPECT_EQ(GetLongPathNameW(u"C:\\Windows", exact, 11), 10u);
  // A missing last component gives error 2, file not found; a missing folder on the way to it
  // gives error 3, path not found.
  EXPECT_EQ(Long(u"C:\\Windows\\nothing"), "error 2");
  EXPECT_EQ(Long(u"C:\\nothing\\deeper"), "error 3");
  EXPECT_EQ(Short(u"C:\\nothing"), "error 2");
}

TEST_F(FileNames, FullPathNamesAreText) {
  // The lower-case drive letter is deliberate test data: a "c:" in a result shows that the text
  // came from the current directory, a "C:" that it came from the input.
  ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\Users"));
  struct Case {
    const char16_t* input;
    const char* expected;
    const char* filePart;  // null: none
  } cases[] = {
      {u"a\\b.txt", "c:\\Users\\a\\b.txt", "b.txt"},
      {u"..\\x", "c:\\x", "x"},
      {u"..\\..\\..\\x", "c:\\x", "x"},
      {u"\\top", "c:\\top", "top"},
      {u"C:\\a\\.\\b\\..\\c", "C:\\a\\c", "c"},
      {u"C:/a//b/", "C:\\a\\b\\", nullptr},
      {u"C:\\a\\name. . ", "C:\\a\\name", "name"},
      {u"C:x.txt", "c:\\Users\\x.txt", "x.txt"},
      {u"D:x.txt", "D:\\x.txt", "x.txt"},
      {u".", "c:\\Users", "Users"},
      {u"C:\\", "C:\\", nullptr},
      {u"C:\\dir\\file.txt", "C:\\dir\\file.txt", "file.txt"},
      {u"C:\\dir\\sub\\", "C:\\dir\\sub\\", nullptr},
      {u"C:\\dir.\\file", "C:\\dir\\file", "file"},
      {u"C:\\dir\\file.", "C:\\dir\\file", "file"},
      {u"C:\\dir\\file ", "C:\\dir\\file", "file"},
      {u"C:\\dir\\\\file", "C:\\dir\\file", "file"},
      {u"C:\\dir\\..", "C:\\", nullptr},
      {u"C:\\\\", "C:\\", nullptr},
      {u"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b", "b"},
      {u"nothere\\file", "c:\\Users\\nothere\\file", "file"},  // no check on the disk
      {u"C:\\dir..\\file", "C:\\dir..\\file", "file"},
      {u"C:\\a\\b.\\", "C:\\a\\b\\", nullptr},
      {u"C:\\a\\ b \\c", "C:\\a\\ b \\c", "c"},
      {u"C:\\a\\.", "C:\\a", "a"},
      {u"C:\\a/b", "C:\\a\\b", "b"},
      {u"C:\\a\\..\\", "C:\\", nullptr},
      // One after another with the same folders: each text is judged whole, not by its folders alone.
      {u"C:\\dir\\sub\\a.txt", "C:\\dir\\sub\\a.txt", "a.txt"},
      {u"C:\\dir\\sub\\b.", "C:\\dir\\sub\\b", "b"},
      {u"C:\\dir\\sub\\ ", "C:\\dir\\sub", "sub"},
      {u"C:\\dir\\sub\\..\\c", "C:\\dir\\c", "c"},
      {u"C:\\dir\\sub\\.\\d", "C:\\dir\\sub\\d", "d"},
      {u"C:\\dir\\sub.\\e", "C:\\dir\\sub\\e", "e"},
      {u"C:\\dir\\sub\\f\\", "C:\\dir\\sub\\f\\", nullptr},
      {u"C:\\dir\\sub\\g.\\", "C:\\dir\\sub\\g\\", nullptr},
      {u"C:\\dir\\sub\\h/i", "C:\\dir\\sub\\h\\i", "i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.input));
    char16_t buffer[MAX_PATH];
    // Points into the buffer at the last name, or is null when the result ends in a backslash and
    // so names a folder.
    char16_t* part = nullptr;
    const DWORD n = GetFullPathNameW(c.input, MAX_PATH, buffer, &part);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(Narrow(std::u16string_view(buffer, n)), c.expected);
    if (c.filePart) {
      ASSERT_NE(part, nullptr);
      // Reads up to the terminator, so this also checks that the name is the last thing in the
      // result.
      EXPECT_EQ(Narrow(part), c.filePart);
    } else {
      EXPECT_EQ(part, nullptr);
    }
  }
  char16_t tiny[3];
  EXPECT_EQ(GetFullPathNameW(u"a", 3, tiny, nullptr), 11u);  // "c:\Users\a" + terminator
  EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, tiny, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(FileNames, CurrentDirectoryGovernsRelativePaths) {
  char16_t buffer[MAX_PATH];
  // The host executable's folder does not exist in a fresh machine: the root of C: it is.
  EXPECT_EQ(Narrow(std::u16string_view(buffer, GetCurrentDirectoryW(MAX_PATH, buffer))), "C:\\");
  WriteHostFile("drive_c/work/in.txt", "relative");
  // The trailing backslash is accepted but not kept: the folder reads back as "C:\work".
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\"));
  EXPECT_EQ(Narrow(std::u16string_view(buffer, GetCurrentDirectoryW(MAX_PATH, buffer))), "C:\\work");
  // "C:\work" is 7 characters plus the terminator, so a buffer of 3 reports 8.
  EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 8u);
  EXPECT_EQ(Contents(u"in.txt"), "relative");
  EXPECT_EQ(Contents(u".\\..\\work\\in.txt"), "relative");
  // A refused change leaves the old folder current, which is why the relative "empty" below is
  // created inside C:\work.
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\nowhere"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A folder cannot be removed while it is the current directory.
  ASSERT_TRUE(CreateDirectoryW(u"empty", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(u"empty"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\work\\empty"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Stepping back to C:\work releases the folder, and the same removal then succeeds.
  ASSERT_TRUE(SetCurrentDirectoryW(u".."));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\work\\empty"));
}

// Names C:\Suite\Host.exe as the host executable through the machine settings. The setting alone
// does not create the folder; the test writes files there.
class HostExeFolder : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "hostexe", "C:\\Suite\\Host.exe"}};
  }
};

TEST_F(HostExeFolder, IsTheFirstCurrentDirectoryAndFirstSearchFolder) {
  // Creates C:\Suite before the first question about the current directory, as a folder that does
  // not exist would give the root of C: instead.
  WriteHostFile("drive_c/Suite/Host.exe", "exe");
  WriteHostFile("drive_c/Suite/tool.exe", "suite tool");
  WriteHostFile("drive_c/Windows/System32/tool.exe", "system tool");
  WriteHostFile("drive_c/Windows/SysWOW64/tool.exe", "wow tool");
  WriteHostFile("drive_c/Windows/SysWOW64/only32.dll", "dll");
  WriteHostFile("drive_c/Windows/win.ini", "ini");
  char16_t buffer[MAX_PATH];
  EXPECT_EQ(Narrow(std::u16string_view(buffer, GetCurrentDirectoryW(MAX_PATH, buffer))), "C:\\Suite");

  // A null path searches the standard folders, with C:\Suite ahead of the Windows ones; a given
  // path is searched in its own order. The result spells the name as it was asked for, hence
  // TOOL.EXE although the disk has tool.exe. A name that already holds a folder is not searched
  // for, but still gets the default extension.
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* extension;
    const char* expected;
  } cases[] = {
      {nullptr, u"tool", u".exe", "C:\\Suite\\tool.exe"},
      {nullptr, u"TOOL.EXE", u".dll", "C:\\Suite\\TOOL.EXE"},  // has an extension: none added
      {nullptr, u"only32", u".dll", "C:\\Windows\\system32\\only32.dll"},  // WOW64 process
      {nullptr, u"win.ini", nullptr, "C:\\Windows\\win.ini"},
      {u"C:\\Windows\\System32;C:\\Suite", u"tool.exe", nullptr, "C:\\Windows\\System32\\tool.exe"},
      {nullptr, u"C:\\Windows\\win", u".ini", "C:\\Windows\\win.ini"},
      {nullptr, u"absent", u".exe", "error 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    char16_t* part = nullptr;
    const DWORD n = SearchPathW(c.path, c.name, c.extension, MAX_PATH, buffer, &part);
    const std::string got = n == 0 ? "error " + std::to_string(GetLastError()) : Narrow(std::u16string_view(buffer, n));
    EXPECT_EQ(got, c.expected);
    if (n) {
      // The part pointer must sit just behind the last backslash of the result, whichever folder
      // the file was found in.
      EXPECT_EQ(Narrow(part), got.substr(got.rfind('\\') + 1));
    }
  }
  // The path reported for only32.dll also opens: system32 leads this process to SysWOW64, the only
  // place the file was written.
  EXPECT_EQ(Contents(u"C:\\Windows\\system32\\only32.dll"), "dll");
}

TEST_F(FileNames, TemporaryFolderAndNames) {
  char16_t folder[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, folder);
  ASSERT_GT(n, 0u);
  // The count leaves out the terminator, so n - 1 is the last real character. Callers may append a
  // name directly.
  EXPECT_EQ(folder[n - 1], u'\\');
  EXPECT_EQ(Narrow(std::u16string_view(folder, n)), "C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_EQ(GetFileAttributesW(folder), FILE_ATTRIBUTE_DIRECTORY);

  char16_t name[MAX_PATH];
  // Only three characters of the prefix and the low 16 bits of the number are used: "abcdef" gives
  // abc and 0x1BEEF gives BEEF.
  EXPECT_EQ(GetTempFileNameW(u"C:\\Windows\\Temp", u"abcdef", 0x1BEEF, name), 0xBEEFu);
  EXPECT_EQ(Narrow(name), "C:\\Windows\\Temp\\abcBEEF.TMP");
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // a given number creates nothing

  // With number 0 the call picks a number itself and creates the file, which reserves the name.
  const UINT a = GetTempFileNameW(folder, u"pl", 0, name);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(GetFileAttributesW(name), FILE_ATTRIBUTE_ARCHIVE);
  char16_t second[MAX_PATH];
  // The first file still exists, so the same prefix has to yield another number.
  const UINT b = GetTempFileNameW(folder, u"pl", 0, second);
  EXPECT_NE(a, b);
  EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"x", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

}  // namespace
