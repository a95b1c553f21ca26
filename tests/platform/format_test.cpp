/*
 * Checks the printf-style formatters and the StrSafe helpers against exact results: the text
 * produced, the value returned and what is left in the buffer when the text does not fit. The
 * table test runs stored calls one after another, while the buffer tests reuse one array across
 * consecutive calls, so the order of their steps matters. Tests that convert between narrow and
 * wide text depend on the machine's ANSI code page and therefore run on a machine fixture. The
 * StrSafe tests keep to one width per call and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/format.h"
#include "winsim/utf.h"

namespace {

// Narrow texts meet wide ones through the machine's ANSI code page: each test has a default machine
// of its own (UTF-8), whatever page an earlier test's machine had.
using WideFormat = pellan3::testing::MachineTest;
using NarrowFormat = pellan3::testing::MachineTest;

struct WideCase {
  const char16_t* expected;
  // Holds the whole call rather than its arguments, because their number and types differ from row
  // to row. Nothing is formatted until the loop invokes it.
  std::function<std::u16string()> format;
};

TEST_F(WideFormat, ConversionTable) {
  // The null arguments are typed variables so that a real pointer of the right width goes through
  // the variable argument list. The one lambda using them captures by reference, which works
  // because it runs while this test body is still active.
  const char16_t* kNullWide = nullptr;
  const char* kNullNarrow = nullptr;
  // Some rows combine rules. For %5.3d the precision first makes 5 into 005, then the width pads
  // it to five places with blanks. For %hu only the low 16 bits count, so 70000 gives 70000 -
  // 65536 = 4464, and 65535 read as a signed short is -1.
  const WideCase cases[] = {
      {u"42", [] { return winsim::FormatW(u"%d", 42); }},
      {u"-7", [] { return winsim::FormatW(u"%i", -7); }},
      {u"   42|", [] { return winsim::FormatW(u"%5d|", 42); }},
      {u"42   |", [] { return winsim::FormatW(u"%-5d|", 42); }},
      {u"00042", [] { return winsim::FormatW(u"%05d", 42); }},
      {u"-0042", [] { return winsim::FormatW(u"%05d", -42); }},
      {u"+42| 42", [] { return winsim::FormatW(u"%+d|% d", 42, 42); }},
      {u"  005", [] { return winsim::FormatW(u"%5.3d", 5); }},
      {u"", [] { return winsim::FormatW(u"%.0d", 0); }},
      {u"4294967295", [] { return winsim::FormatW(u"%u", -1); }},
      {u"ff FF 0xff 0XFF", [] { return winsim::FormatW(u"%x %X %#x %#X", 255, 255, 255, 255); }},
      {u"0", [] { return winsim::FormatW(u"%#x", 0); }},
      {u"10 010", [] { return winsim::FormatW(u"%o %#o", 8, 8); }},
      {u"18446744073709551615", [] { return winsim::FormatW(u"%I64u", UINT64_MAX); }},
      {u"-5000000000000", [] { return winsim::FormatW(u"%I64d", static_cast<std::int64_t>(-5000000000000)); }},
      {u"123456789abcdef0", [] { return winsim::FormatW(u"%I64x", 0x123456789ABCDEF0ull); }},
      {u"-9000000000", [] { return winsim::FormatW(u"%lld", -9000000000LL); }},
      {u"7 7", [] { return winsim::FormatW(u"%I32d %I32u", 7, 7u); }},
      // long is 32 bits: %ld reads a LONG, %lu a DWORD.
      {u"-1 4294967295", [] { return winsim::FormatW(u"%ld %lu", static_cast<LONG>(-1), 0xFFFFFFFFu); }},
      {u"-1 4464", [] { return winsim::FormatW(u"%hd %hu", 65535, 70000); }},
      {u"12345678901 99", [] { return winsim::FormatW(u"%zu %Iu", static_cast<std::size_t>(12345678901ull), static_cast<std::size_t>(99)); }},
      {u"   42|42   |", [] { return winsim::FormatW(u"%*d|%-*d|", 5, 42, 5, 42); }},
      {u"   42", [] { return winsim::FormatW(u"%*d", -5 * -1, 42); }},
      {u"abc", [] { return winsim::FormatW(u"%.*s", 3, u"abcdef"); }},
      {u"\u0416A B", [] { return winsim::FormatW(u"%c%C %hc", u'\u0416', 'A', 'B'); }},
      {u"wide wide wide", [] { return winsim::FormatW(u"%s %ls %ws", u"wide", u"wide", u"wide"); }},
      {u"narrow narrow", [] { return winsim::FormatW(u"%S %hs", "narrow", "narrow"); }},
      {u"\u4E2D\u6587", [] { return winsim::FormatW(u"%S", "\xE4\xB8\xAD\xE6\x96\x87"); }},
      {u"(null)|(null)", [&] { return winsim::FormatW(u"%s|%S", kNullWide, kNullNarrow); }},
      {u"      text|text      |te", [] { return winsim::FormatW(u"%10s|%-10s|%.2s", u"text", u"text", u"text"); }},
      {u"100%", [] { return winsim::FormatW(u"%d%%", 100); }},
      {u"0000000000001234", [] { return winsim::FormatW(u"%p", reinterpret_cast<void*>(0x1234)); }},
      {u"1.500000 2.25 1.000000e+03 0.5", [] { return winsim::FormatW(u"%f %.2f %e %g", 1.5, 2.25, 1000.0, 0.5); }},
      {u"0001.500", [] { return winsim::FormatW(u"%08.3f", 1.5); }},
      {u"[md=8][op=1][e=3766550530]", [] { return winsim::FormatW(u"[md=%u][op=%u][e=%u]", 8u, 1u, 0xE0810002u); }},
      {u"plain text", [] { return winsim::FormatW(u"plain text"); }},
  };
  // The expected text is streamed as UTF-8 so that a failing row can be recognised in the output.
  for (const auto& c : cases) EXPECT_EQ(c.format(), c.expected) << winsim::Utf16ToUtf8(c.expected);
}

TEST_F(NarrowFormat, TextWidthsAreSwapped) {
  // A bare %s takes text of the function's own width and %S the other one, so their meaning is the
  // reverse of the wide table's. The h, l and w prefixes fix the width in both families.
  EXPECT_EQ(winsim::FormatA("%s|%hs", "narrow", "narrow"), "narrow|narrow");
  EXPECT_EQ(winsim::FormatA("%S|%ls|%ws", u"wide", u"wide", u"wide"), "wide|wide|wide");
  EXPECT_EQ(winsim::FormatA("%S", u"\u4E2D"), "\xE4\xB8\xAD");  // UTF-8 is the default ANSI page
  EXPECT_EQ(winsim::FormatA("%c%C%lc", 'x', u'Y', u'Z'), "xYZ");
  EXPECT_EQ(winsim::FormatA("%-4d|%04X|%I64u", 7, 0xAB, 5ull), "7   |00AB|5");
  EXPECT_EQ(winsim::FormatA("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST_F(WideFormat, CountLimitedResultsFollowTheRuntime) {
  char16_t buffer[12];
  // Refilling before a call makes every unit it did not write recognisable, which is how the
  // checks see where writing stopped.
  const auto fill = [&] {
    for (auto& c : buffer) c = u'#';
  };
  // Longer than the count: count units, no terminator, -1.
  fill();
  EXPECT_EQ(_snwprintf(buffer, 5, u"%s", u"0123456789"), -1);
  // Five units were written and the sixth is still the filler. The explicit length is needed
  // because there is no terminator to stop at.
  EXPECT_EQ(std::u16string(buffer, 6), u"01234#");
  // Exactly the count: no terminator, the length.
  fill();
  EXPECT_EQ(_snwprintf(buffer, 10, u"%s", u"0123456789"), 10);
  EXPECT_EQ(buffer[10], u'#');
  // Shorter: terminated.
  fill();
  EXPECT_EQ(_snwprintf(buffer, 12, u"%d-%d", 1, 2), 3);
  EXPECT_EQ(std::u16string(buffer), u"1-2");
  // Size query.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%s", u"0123456789"), 10);
  // The count leaves out the terminator: 00001 is five characters and ab adds two.
  EXPECT_EQ(_scwprintf(u"%05d%s", 1, u"ab"), 7);

  char narrow[8];
  EXPECT_EQ(_snprintf(narrow, 4, "%s", "abcdef"), -1);
  // Compared by length, since the four characters fill the count and leave no room for a
  // terminator.
  EXPECT_EQ(std::string(narrow, 4), "abcd");
  EXPECT_EQ(_scprintf("%d", 12345), 5);
}

TEST_F(WideFormat, CheckedAndConformantForms) {
  // Five units hold four characters and the terminator, so 1234 is the longest number that fits.
  char16_t buffer[5];
  EXPECT_EQ(swprintf_s(buffer, u"%d", 1234), 4);
  EXPECT_EQ(std::u16string(buffer), u"1234");
  EXPECT_EQ(swprintf_s(buffer, u"%d", 12345), -1);
  // The checked form empties the buffer on overflow, whereas swprintf below keeps the part that
  // fits and terminates it.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(swprintf(buffer, 5, u"%s", u"abcdefg"), -1);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(swprintf(buffer, 5, u"%s", u"ab"), 2);
  char narrow[4];
  EXPECT_EQ(sprintf_s(narrow, sizeof narrow, "%s", "abcd"), -1);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(sprintf_s(narrow, sizeof narrow, "%s", "abc"), 3);
}

TEST_F(WideFormat, WsprintfStopsAt1024Units) {
  // The text exceeds the 1024-unit limit while the buffer is larger than it, so the cut comes from
  // wsprintfW itself, which is given no size.
  std::u16string longText(2000, u'x');
  char16_t buffer[1100];
  // Marks the last unit inside the limit. It must become the terminator, leaving 1023 characters
  // at indexes 0 to 1022.
  buffer[1023] = u'#';
  EXPECT_EQ(wsprintfW(buffer, u"%s", longText.c_str()), 1023);
  EXPECT_EQ(buffer[1023], 0);
  EXPECT_EQ(buffer[1022], u'x');
  EXPECT_EQ(wsprintfW(buffer, u"%d:%s", 5, u"ok"), 4);
  EXPECT_EQ(std::u16string(buffer), u"5:ok");
  char narrow[16];
  EXPECT_EQ(wsprintfA(narrow, "%s=%u", "n", 3u), 3);
  EXPECT_EQ(std::string(narrow), "n=3");
}

TEST(StrSafe, PrintfResults) {
  char16_t buffer[16];
  // 5 units for a 10-character text: the first 4 characters and the insufficient-buffer result.
  EXPECT_EQ(StringCchPrintfW(buffer, 5, u"%s", u"0123456789"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(static_cast<std::uint32_t>(STRSAFE_E_INSUFFICIENT_BUFFER), 0x8007007Au);
  EXPECT_EQ(std::u16string(buffer), u"0123");
  // Eleven is the smallest count that succeeds here: ten characters and the terminator.
  EXPECT_EQ(StringCchPrintfW(buffer, 11, u"%s", u"0123456789"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"0123456789");
  // The marker shows that a count of zero leaves the buffer untouched, without even a terminator.
  buffer[0] = u'#';
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), E_INVALIDARG);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(StringCchPrintfW(buffer, 0x80000000u, u"x"), E_INVALIDARG);
  // The Cb form counts bytes: 8 bytes are 4 units, so three digits and the terminator remain.
  EXPECT_EQ(StringCbPrintfW(buffer, 8, u"%d", 123456), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"123");
  char narrow[4];
  EXPECT_EQ(StringCchPrintfA(narrow, sizeof narrow, "%s", "abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(narrow), "abc");
}

TEST(StrSafe, CopyCatAndLength) {
  char16_t buffer[6];
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"abcde"), S_OK);
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(StringCchCopyNW(buffer, 6, u"abcdef", 2), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(StringCchCatW(buffer, 6, u"cd"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // With abcd in place only one unit is free besides the terminator, so e is appended and fg is
  // dropped.
  EXPECT_EQ(StringCchCatW(buffer, 6, u"efg"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // Appending has to find the end of the existing text within the count. These three units contain
  // no terminator, so the call is refused.
  char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StringCchCatW(unterminated, 3, u"x"), E_INVALIDARG);

  std::size_t length = 99;
  EXPECT_EQ(StringCchLengthW(u"hello", 10, &length), S_OK);
  EXPECT_EQ(length, 5u);
  // The limit must cover the terminator too: hello needs 6, so 5 fails and the length is reset to
  // 0, while abc passes below with 4.
  EXPECT_EQ(StringCchLengthW(u"hello", 5, &length), E_INVALIDARG);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 5, &length), E_INVALIDARG);
  EXPECT_EQ(StringCchLengthA("abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  char narrow[4];
  EXPECT_EQ(StringCchCopyA(narrow, 4, "abc"), S_OK);
  EXPECT_EQ(StringCchCatA(narrow, 4, "d"), STRSAFE_E_INSUFFICIENT_BUFFER);
}

// Replaces the default UTF-8 page with 936, so that a conversion which ignored the machine's
// setting would give different text.
class AnsiPage936 : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "ansicodepage", "936"}};
  }
};

TEST_F(AnsiPage936, NarrowTextMeetsWideTextThroughTheAnsiPage) {
  // "中文" in GBK.
  EXPECT_EQ(winsim::FormatW(u"%S", "\xD6\xD0\xCE\xC4"), u"\u4E2D\u6587");
  EXPECT_EQ(winsim::FormatA("%S", u"\u4E2D\u6587"), "\xD6\xD0\xCE\xC4");
}

}  // namespace
