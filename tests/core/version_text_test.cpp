/*
 * Checks two text parsers through tables of inputs. The version parser packs up to four dotted
 * parts into 64 bits, first part highest, and leaves the output alone when it refuses a text. The
 * number parser converts signed decimal text and writes its output even when it reports failure.
 * Each test presets the output with a marker value, so a write or its absence shows.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/VersionText.h"

namespace {

using pellan3::ParseUInt64Text;
using pellan3::ParseVersionText;

struct VersionCase {
  const char16_t* text;
  ULONGLONG expected;
};

class VersionAccepted : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionAccepted, PacksFourSixteenBitParts) {
  ULONGLONG version = 0xDEADBEEF;
  ASSERT_EQ(ParseVersionText(GetParam().text, &version), S_OK);
  EXPECT_EQ(version, GetParam().expected);
}

// 19041 is 0x4A61 and lands in the third group, with missing parts as 0. Each part keeps its low
// 16 bits, so 65536 becomes 0 and -1 becomes 0xFFFF. In 5.1-2.3 the second part reads as 1, and
// the 3 still fills the third.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionAccepted,
    ::testing::Values(VersionCase{u"10.0.19041", 0x000A00004A610000ull},
                      VersionCase{u"6.1", 0x0006000100000000ull},
                      VersionCase{u"1.2.3.4", 0x0001000200030004ull},
                      VersionCase{u"65535.65536.1.0", 0xFFFF000000010000ull},  // 16 bits kept
                      VersionCase{u"-1.0", 0xFFFF000000000000ull},             // signed part
                      VersionCase{u"5.1-2.3", 0x0005000100030000ull},          // stops at the '-'
                      VersionCase{u"7..9", 0x0007000000090000ull},             // empty part is 0
                      VersionCase{u"3.", 0x0003000000000000ull}));

class VersionRejected : public ::testing::TestWithParam<const char16_t*> {};

TEST_P(VersionRejected, AnswersInvalidArgAndKeepsTheOutput) {
  ULONGLONG version = 42;
  EXPECT_EQ(ParseVersionText(GetParam(), &version), E_INVALIDARG);
  EXPECT_EQ(version, 42u);
}

// At least one point and at most four parts are required. A leading point is refused although an
// empty part in the middle is accepted, and so are letters and blanks.
INSTANTIATE_TEST_SUITE_P(Cases, VersionRejected,
                         ::testing::Values(nullptr, u"", u"10", u".10.0", u"1.2.3.4.5", u"1.2a", u"1 .2",
                                           u"v1.2"));

TEST(VersionText, NullOutputIsRefused) { EXPECT_EQ(ParseVersionText(u"1.2", nullptr), E_INVALIDARG); }

struct NumberCase {
  const char16_t* text;
  bool ok;
  ULONGLONG expected;
};

// Out of range values are clamped to the signed 64-bit limits and answer false. Text without
// digits answers true with 0, so true does not prove that a number was there.
class NumberText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, ConvertsTrimmedSignedDecimal) {
  ULONGLONG value = 7;
  EXPECT_EQ(ParseUInt64Text(GetParam().text, &value), GetParam().ok);
  EXPECT_EQ(value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberText,
                         ::testing::Values(NumberCase{u"  12345 ", true, 12345},
                                           NumberCase{u"-5", true, static_cast<ULONGLONG>(-5)},
                                           NumberCase{u"9223372036854775807", true, 9223372036854775807ull},
                                           NumberCase{u"9223372036854775808", false, 9223372036854775807ull},
                                           NumberCase{u"-9223372036854775809", false, 0x8000000000000000ull},
                                           NumberCase{u"12abc", true, 12}, NumberCase{u"abc", true, 0},
                                           NumberCase{u"", true, 0}));

}  // namespace
