// The host program's printed form of paths and outside texts: one line each, exact, and a
// backslash doubled only where it would otherwise read as the start of an escape. And the
// machine's view of a host path, both ways, through drive Z:.
#include <gtest/gtest.h>

#include <string>

#include "ShownPath.h"
#include "support/machine_fixture.h"
#include "winsim/filectl.h"

namespace {

using pellan3::host::LineText;
using pellan3::host::ShownPath;

TEST(LineTextTest, HostBytesAreEscapedExactlyWhereTheyWouldBreakTheLineOrBeLost) {
  struct Case {
    std::string host;
    std::string printed;
  } cases[] = {
      {"/tmp/a b.com", "/tmp/a b.com"},
      {"a\nb", "a\\x0ab"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"a\x01" "b\x1f" "c\x7f", "a\\x01b\\x1fc\\x7f"},
      {"x\xff.com", "x\\xff.com"},
      {"x\xef\xbf\xbd.com", "x\xef\xbf\xbd.com"},  // U+FFFD is a character like any other
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut\xc3", "cut\\xc3"},
      {"over\xc0\xaf", "over\\xc0\\xaf"},
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // A backslash stays single unless what is printed after it begins like an escape.
      {"e\\.com", "e\\.com"},
      {"end\\", "end\\"},
      {"e\\n.com", "e\\n.com"},
      {"e\\x41", "e\\\\x41"},
      {"e\\x\\y", "e\\\\x\\y"},
      {"two\\\\b", "two\\\\\\b"},
      {"then\\\n", "then\\\\\\x0a"},
      {"then\\\xff", "then\\\\\\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineText(c.host), c.printed) << c.printed;
}

TEST(LineTextTest, WindowsTextsShowTheHostByteOfALoneSurrogate) {
  struct Case {
    std::u16string text;
    std::string printed;
  } cases[] = {
      {u"C:\\Windows\\temp\\new", "C:\\Windows\\temp\\new"},
      {u"C:\\xyz\\a.com", "C:\\\\xyz\\a.com"},
      {u"C:\\d\\y\xDCFF.com", "C:\\d\\y\\xff.com"},
      {u"C:\\d\\x\xDCFF.com", "C:\\d\\\\x\\xff.com"},
      {u"C:\\d\\\xDCFF", "C:\\d\\\\\\xff"},
      {u"C:\\e\xF02A", "C:\\e\xef\x80\xaa"},  // the machine's stand-in for '*' as it is
      {u"\xD83D\xDE00 lone \xD800", "\xf0\x9f\x98\x80 lone \xef\xbf\xbd"},
      {u"Trojan\nName", "Trojan\\x0aName"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineText(std::u16string_view(c.text)), c.printed) << c.printed;
}

class ShownPathTest : public pellan3::testing::MachineTest {};

TEST_F(ShownPathTest, HostFilesByTheirHostPathAndTheMachinesOwnByTheirWindowsPath) {
  pellan3::testing::TempDir dir;
  const std::string host = dir.path() + "/x\xff\n*.com";
  // The machine names it with the byte's lone surrogate, the newline's and the star's stand-ins.
  const std::u16string windows = winsim::test::WindowsPathOfHostFile(host);
  ASSERT_GT(windows.size(), 8u);
  EXPECT_EQ(windows.substr(0, 3), u"Z:\\");
  EXPECT_EQ(windows.substr(windows.size() - 8), u"x\xDCFF\xF00A\xF02A.com");
  EXPECT_EQ(winsim::test::HostPathOfHostFile(windows), host);
  EXPECT_EQ(ShownPath(windows), dir.path() + "/x\\xff\\x0a*.com");
  // "." and ".." are read, a trailing slash dropped.
  EXPECT_EQ(winsim::test::WindowsPathOfHostFile(dir.path() + "/a/../b/"), winsim::test::WindowsPathOfHostFile(dir.path() + "/b"));
  EXPECT_EQ(winsim::test::WindowsPathOfHostFile("/"), u"Z:\\");

  WriteHostFile("drive_c/new/x\xff.com", "");
  EXPECT_TRUE(winsim::test::HostPathOfHostFile(u"C:\\new\\x\xDCFF.com").empty());
  EXPECT_EQ(ShownPath(u"C:\\new\\x\xDCFF.com"), "C:\\new\\\\x\\xff.com");
}

}  // namespace
