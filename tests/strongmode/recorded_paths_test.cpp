// The recorded image-file set and the text LTDWS_HQD hands out: order, separators, the size
// query and truncating copies.
#include <gtest/gtest.h>

#include <string>

#include "strongmode/RecordedPaths.h"

namespace pellan3::testing {
namespace {

TEST(RecordedPathsTest, JoinsInAscendingOrderWithSizeQueryAndShortBuffers) {
  CRecordedPaths paths;
  EXPECT_EQ(paths.Join(nullptr, 0), 1u);
  paths.Add(u"b");
  paths.Add(u"a");
  paths.Add(u"a");
  EXPECT_EQ(paths.Join(nullptr, 0), 5u) << "\"a;b;\" and the terminator";
  EXPECT_EQ(paths.Join(nullptr, 100), 5u);

  const struct {
    DWORD capacity;
    std::u16string text;
  } cases[] = {{1, u""}, {3, u"a;"}, {4, u"a;b"}, {5, u"a;b;"}, {9, u"a;b;"}};
  for (const auto& c : cases) {
    char16_t buffer[10];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(paths.Join(buffer, c.capacity), 5u) << c.capacity;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.capacity;
    EXPECT_EQ(buffer[c.capacity], u'#') << "nothing past the capacity";
  }
  char16_t untouched = u'#';
  EXPECT_EQ(paths.Join(&untouched, 0), 5u);
  EXPECT_EQ(untouched, u'#');

  paths.Clear();
  EXPECT_EQ(paths.Join(nullptr, 0), 1u);
}

TEST(RecordedPathsTest, OrdersWithoutCaseAndKeepsTheFirstSpellingOfAPath) {
  CRecordedPaths paths;
  paths.Add(u"C:\\b.sys");
  paths.Add(u"c:\\A.SYS");
  paths.Add(u"C:\\B.SYS");  // the same path as the first, ignoring case
  paths.Add(u"C:\\a.sys");
  char16_t buffer[64];
  EXPECT_EQ(paths.Join(buffer, 64), 19u);
  // Case-sensitive order would put "C:\\b.sys" before "c:\\A.SYS".
  EXPECT_EQ(std::u16string(buffer), u"c:\\A.SYS;C:\\b.sys;");
}

}  // namespace
}  // namespace pellan3::testing
