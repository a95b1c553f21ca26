// How the host program shows the strong-mode check: the verdict line of message 304 and the
// recorded image files of LTDWS_HQD after a scan.
#include <gtest/gtest.h>

#include "StrongModeLines.h"

namespace pellan3::host {
namespace {

TEST(StrongModeLinesTest, VerdictLinesNameTheCodeAndShowTheValue) {
  EXPECT_EQ(StrongModeVerdictLine(2, u"5"), "strong-mode check: verdict 2 (report and clean up), value \"5\"");
  EXPECT_EQ(StrongModeVerdictLine(1, u"0"), "strong-mode check: verdict 1 (report only), value \"0\"");
  EXPECT_EQ(StrongModeVerdictLine(0, u""), "strong-mode check: verdict 0 (nothing to clean), value \"\"");
  // A value from outside stays on one line.
  EXPECT_EQ(StrongModeVerdictLine(7, u"a\nb"), "strong-mode check: verdict 7 (unknown), value \"a\\x0ab\"");
}

TEST(StrongModeLinesTest, OneLinePerRecordedName) {
  EXPECT_TRUE(RecordedNameLines(u"").empty());
  const auto lines = RecordedNameLines(u"C:\\Windows\\system32\\drivers\\a.sys;C:\\b.sys;");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "strong-mode check recorded for clean-up: C:\\Windows\\system32\\drivers\\a.sys");
  EXPECT_EQ(lines[1], "strong-mode check recorded for clean-up: C:\\b.sys");
  EXPECT_EQ(RecordedNameLines(u"C:\\c.sys").size(), 1u) << "a last name without its separator";
}

}  // namespace
}  // namespace pellan3::host
