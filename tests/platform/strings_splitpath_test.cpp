// _wsplitpath_s: drive, folder, name and extension of a path, and its checked-buffer failures.
#include <gtest/gtest.h>

#include <cerrno>

#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

// Turns the parts into UTF-8, so the tables can hold plain char texts and failures print readably.
std::string N(const char16_t* s) { return winsim::Utf16ToUtf8(s); }

TEST(SplitPath, PartsOfPaths) {
  // The folder keeps its closing separator, of either kind, and the extension keeps its dot. Only
  // the last dot after the last separator counts: "a.tar.exe" gives "a.tar" and ".exe",
  // "dir.d\file" has no extension, and ".profile" is nothing but one.
  struct Case {
    const char16_t* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {u"C:\\$ZorSection\\abc.q3q", "C:", "\\$ZorSection\\", "abc", ".q3q"},
      {u"C:\\$ZorSection\\ZorSD\\abc.Q3Q", "C:", "\\$ZorSection\\ZorSD\\", "abc", ".Q3Q"},
      {u"E:\\Photos", "E:", "\\", "Photos", ""},
      {u"E:\\a.tar.exe", "E:", "\\", "a.tar", ".exe"},
      {u"E:\\dir.d\\file", "E:", "\\dir.d\\", "file", ""},
      {u"C:/mixed\\seps/x.txt", "C:", "/mixed\\seps/", "x", ".txt"},
      {u"relative\\name.", "", "relative\\", "name", "."},
      {u"\\\\server\\share\\f.doc", "", "\\\\server\\share\\", "f", ".doc"},
      {u"C:", "C:", "", "", ""},
      {u".profile", "", "", "", ".profile"},
      {u"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    // Three units hold the letter, the colon and the terminator.
    char16_t drive[3], dir[256], name[256], ext[256];
    ASSERT_EQ(_wsplitpath_s(c.path, drive, 3, dir, 256, name, 256, ext, 256), 0);
    EXPECT_EQ(N(drive), c.drive);
    EXPECT_EQ(N(dir), c.dir);
    EXPECT_EQ(N(name), c.name);
    EXPECT_EQ(N(ext), c.ext);
  }
}

TEST(SplitPath, PartsMayBeSkippedAndFailuresEmptyEveryOutput) {
  char16_t name[8], ext[8];
  // A null buffer with size 0 skips that part.
  ASSERT_EQ(_wsplitpath_s(u"C:\\folder\\file.txt", nullptr, 0, nullptr, 0, name, 8, ext, 8), 0);
  EXPECT_EQ(N(name), "file");
  EXPECT_EQ(N(ext), ".txt");

  char16_t drive[3] = u"x", dir[4] = u"x";
  // The folder needs 9 units with its terminator.
  EXPECT_EQ(_wsplitpath_s(u"C:\\folder\\f.t", drive, 3, dir, 4, name, 8, ext, 8), ERANGE);
  // "C:" would have fitted, yet one part that is too small empties them all, including the name
  // and extension left from the call above.
  EXPECT_EQ(N(drive), "");
  EXPECT_EQ(N(dir), "");
  EXPECT_EQ(N(name), "");
  EXPECT_EQ(N(ext), "");
  EXPECT_EQ(_wsplitpath_s(nullptr, drive, 3, dir, 4, name, 8, ext, 8), EINVAL);
  // A buffer and its size must agree: a buffer of size 0 is refused, and so is a null one of size
  // 3.
  EXPECT_EQ(_wsplitpath_s(u"C:\\f", drive, 0, dir, 4, name, 8, ext, 8), EINVAL);
  EXPECT_EQ(_wsplitpath_s(u"C:\\f", nullptr, 3, dir, 4, name, 8, ext, 8), EINVAL);
}

}  // namespace
