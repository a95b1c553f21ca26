/*
 * Tests the splitters that turn separated text into lists or sets. They share one rule, that empty
 * runs are dropped, and differ in trimming, in the number of separators and in how the input's end
 * is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextSplit.h"

namespace {

using pellan3::NoCaseStringSet;
using Texts = std::vector<std::u16string>;

struct SplitCase {
  std::u16string text;
  char16_t separator;
  Texts expected;
};

class SplitStringCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringCases, AppendsTrimmedNonEmptyRuns) {
  // The entry already there must survive. The returned number is the size of the whole list, so it
  // counts this entry too.
  Texts out = {u"kept"};
  const SplitCase& c = GetParam();
  EXPECT_EQ(pellan3::SplitString(c.text, out, c.separator), c.expected.size() + 1);
  Texts expected = {u"kept"};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(out, expected);
}

// Trimming also removes the wide space U+3000 and the no-break space U+00A0, while a space inside
// a run stays.
INSTANTIATE_TEST_SUITE_P(Cases, SplitStringCases,
                         ::testing::Values(SplitCase{u" a||b ", u'|', {u"a", u"b"}},
                                           SplitCase{u"x;  ;\ty z\r\n;", u';', {u"x", u"y z"}},
                                           SplitCase{u"", u',', {}}, SplitCase{u",,,", u',', {}},
                                           SplitCase{u"one", u',', {u"one"}},
                                           SplitCase{u"\u3000wide\u00A0,b", u',', {u"wide", u"b"}}));

TEST(TextSplit, SetMergesTextsThatDifferOnlyInCase) {
  NoCaseStringSet set;
  // The two spellings of .exe are one entry, so three texts give a count of 2.
  EXPECT_EQ(pellan3::SplitStringToSet(u" .EXE | .dll|.exe||", set), 2u);
  EXPECT_EQ(set.count(u".Exe"), 1u);
  EXPECT_EQ(set.count(u".DLL"), 1u);
}

TEST(TextSplit, PathComponentsAreNotTrimmed) {
  Texts out;
  EXPECT_EQ(pellan3::SplitPathComponents(u"\\\\C:\\ Program Files \\\\x.exe\\", out), 3u);
  EXPECT_EQ(out, (Texts{u"C:", u" Program Files ", u"x.exe"}));
}

TEST(TextSplit, AnyOfReadsOnlyTheGivenLengthAndStopsAtZero) {
  Texts out;
  // Six units end right after the c, so the d is not read.
  const std::u16string text = u"a, b;c d";
  EXPECT_EQ(pellan3::SplitStringByAnyOf(text.c_str(), 6, out, u",;"), 3u);
  EXPECT_EQ(out, (Texts{u"a", u"b", u"c"}));

  out.clear();
  // The length covers six units, but reading stops at the zero in position 3 and z is lost.
  const char16_t withZero[] = {u'x', u';', u'y', 0, u';', u'z'};
  EXPECT_EQ(pellan3::SplitStringByAnyOf(withZero, 6, out, u";"), 2u);
  EXPECT_EQ(out, (Texts{u"x", u"y"}));

  out.clear();
  EXPECT_EQ(pellan3::SplitStringByAnyOf(nullptr, 10, out, u";"), 0u);
}

TEST(TextSplit, AnyOfTrimsAndDropsEmptyRuns) {
  Texts out;
  const std::u16string text = u" A ;;\t, B\t";
  EXPECT_EQ(pellan3::SplitStringByAnyOf(text.c_str(), text.size(), out, u",;"), 2u);
  EXPECT_EQ(out, (Texts{u"A", u"B"}));
}

}  // namespace
