/*
 * Checks the wide-string calls and the winsim helpers: case mapping, comparison, search, number
 * parsing and copying. The tests need no fixture and share no buffers. Two foldings are kept
 * apart, since comparing in lower case or in upper case places '_' differently against letters.
 * The checked copies follow another rule: an ERANGE failure empties the destination, while a
 * requested truncation keeps what fits.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "winsim/error.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

// Reduces a result to its sign, because _wcsicmp promises no particular magnitude. The other
// comparisons in that table must give exactly -1, 0 or 1.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(WideCase, MapsSingleUnitsAcrossScripts) {
  // Each row is tried in both directions, so it must be a one-to-one pair.
  struct Case {
    char16_t upper, lower;
  } cases[] = {
      {u'A', u'a'}, {u'Z', u'z'}, {u'\u00C4', u'\u00E4'} /* Ä ä */, {u'\u00DE', u'\u00FE'} /* Þ þ */,
      {u'\u0416', u'\u0436'} /* Ж ж */, {u'\u0401', u'\u0451'} /* Ё ё */, {u'\u03A3', u'\u03C3'} /* Σ σ */,
      {u'\uFF21', u'\uFF41'} /* full-width A a */,
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerW(c.upper), c.lower) << static_cast<int>(c.upper);
    EXPECT_EQ(ToUpperW(c.lower), c.upper) << static_cast<int>(c.lower);
  }
  // Units without a case, digits and surrogate halves stay as they are.
  for (char16_t c : {u'1', u'_', u'\u4E2D', static_cast<char16_t>(0xD83D), static_cast<char16_t>(0xDE00)}) {
    // A surrogate half is no character by itself, and changing one would break the pair it belongs
    // to.
    EXPECT_EQ(ToLowerW(c), c);
    EXPECT_EQ(ToUpperW(c), c);
  }
}

TEST(WideCase, CaseInsensitiveComparisonsAgree) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;  // sign
  } cases[] = {
      {u"C:\\Windows", u"c:\\WINDOWS", 0},
      {u"\u041F\u0440\u0438\u0432\u0435\u0442", u"\u043F\u0420\u0418\u0412\u0415\u0422", 0},  // Привет / пРИВЕТ
      {u"Stra\u00DFe \u00C4RGER", u"stra\u00DFe \u00E4rger", 0},
      {u"abc", u"ABD", -1},
      {u"abcd", u"ABC", 1},
      {u"", u"", 0},
      {u"_", u"A", -1},  // compared lowered: '_' (0x5F) < 'a' (0x61)
  };
  // The calls share one table so that their orders cannot drift apart. The sharp s stands on both
  // sides, as mapping single units cannot widen it to "SS".
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.expected);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.expected);
    EXPECT_EQ(winsim::CompareNoCase(c.a, c.b), c.expected);
    EXPECT_EQ(winsim::EqualsNoCase(c.a, c.b), c.expected == 0);
  }
  // Six units cover "hello " with its space; the seventh sets 'w' against 't'.
  EXPECT_EQ(_wcsnicmp(u"HELLO world", u"hello there", 6), 0);
  EXPECT_NE(_wcsnicmp(u"HELLO world", u"hello there", 7), 0);
  EXPECT_EQ(_stricmp("MiXeD", "mixed"), 0);
  EXPECT_LT(_strnicmp("abc", "abd", 3), 0);
  EXPECT_EQ(_strnicmp("abc", "abd", 2), 0);
}

// Long texts equal as they stand up to one unit, at every place of a word and its tail: the
// comparison and the hash without case see that one unit, whatever the length before it.
TEST(WideCase, LongTextsDifferingInOneUnitAnywhere) {
  for (std::size_t length = 1; length <= 13; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::u16string same(length, u'k');
      std::u16string later = same, shouted = same;
      // 'm' sorts after 'k', so that change must show, while 'K' differs in case only and must
      // not.
      later[at] = u'm';
      shouted[at] = u'K';
      EXPECT_EQ(winsim::CompareNoCase(same, later), -1) << length << " " << at;
      EXPECT_EQ(winsim::CompareNoCase(later, same), 1) << length << " " << at;
      EXPECT_EQ(winsim::CompareNoCase(same, shouted), 0) << length << " " << at;
      // Texts that compare equal must hash equal, or a hashed container would miss a key spelled
      // in another case.
      EXPECT_EQ(winsim::HashNoCase{}(same), winsim::HashNoCase{}(shouted)) << length << " " << at;
      EXPECT_TRUE(winsim::EqualNoCase{}(same, shouted));
      EXPECT_FALSE(winsim::EqualNoCase{}(same, later));
      // When one text is the start of the other, the shorter sorts first.
      EXPECT_EQ(winsim::CompareNoCase(same, same + u"k"), -1) << length;
    }
  }
}

TEST(WideCase, OrdinalCompareFoldsToUpperCase) {
  // A length of -1 means the text runs to its terminator.
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", -1, FALSE), CSTR_GREATER_THAN);
  // Upper-case folding puts '_' after the letters, unlike _wcsicmp.
  EXPECT_EQ(CompareStringOrdinal(u"_", -1, u"a", -1, TRUE), CSTR_GREATER_THAN);
  // With a count of 3, the differing tails "def" and "xyz" are not looked at.
  EXPECT_EQ(CompareStringOrdinal(u"abcdef", 3, u"ABCxyz", 3, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"ab", 2, u"abc", 3, FALSE), CSTR_LESS_THAN);
  // Cleared first, so the error read below must come from this call. The result 0 means failure
  // and is none of the CSTR values.
  SetLastError(0);
  EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, FALSE), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WideCase, LstrcmpOrdersLettersBeforeCase) {
  EXPECT_EQ(lstrcmpW(u"a", u"B"), -1);  // a plain code-unit order would put "B" first
  // Case decides only between texts with the same letters, and lower case then comes first.
  EXPECT_EQ(lstrcmpW(u"abc", u"ABC"), -1);
  EXPECT_EQ(lstrcmpW(u"ABC", u"abc"), 1);
  EXPECT_EQ(lstrcmpW(u"same", u"same"), 0);
  EXPECT_EQ(lstrcmpW(nullptr, u""), 0);
}

TEST(WideCase, InPlaceCasingCalls) {
  char16_t text[] = u"Mixed \u0416\u0436 Text";
  EXPECT_EQ(CharUpperW(text), text);
  EXPECT_EQ(std::u16string(text), u"MIXED \u0416\u0416 TEXT");
  // The count limits the change to "MIXED"; the rest stays in upper case.
  EXPECT_EQ(CharLowerBuffW(text, 5), 5u);
  EXPECT_EQ(std::u16string(text), u"mixed \u0416\u0416 TEXT");
  // A value below 0x10000 is a single character.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(u'Q')))),
            static_cast<std::uintptr_t>(u'q'));
  // "AbC" and its terminator fill all 4 units, so a stated size of 3 hides the terminator. That
  // call fails and empties the text.
  char16_t small[4] = u"AbC";
  EXPECT_EQ(_wcslwr_s(small, 4), 0);
  EXPECT_EQ(std::u16string(small), u"abc");
  EXPECT_EQ(_wcsupr_s(small, 3), EINVAL);  // no terminator within 3 units
  EXPECT_EQ(small[0], 0);
}

TEST(WideStrings, SearchFunctions) {
  // The offsets used below: separators at 2 and 10, "Windows" from 3, "System32" from 11, the
  // terminator at 19.
  const char16_t* text = u"X:\\Windows\\System32";
  EXPECT_EQ(wcslen(text), 19u);
  EXPECT_EQ(wcsnlen(text, 4), 4u);
  EXPECT_EQ(wcschr(text, u'\\'), text + 2);
  EXPECT_EQ(wcsrchr(text, u'\\'), text + 10);
  // The terminator counts as part of the text and can be searched for.
  EXPECT_EQ(wcschr(text, 0), text + 19);
  EXPECT_EQ(wcschr(text, u'?'), nullptr);
  EXPECT_EQ(wcsstr(text, u"System"), text + 11);
  EXPECT_EQ(wcsstr(text, u""), text);
  EXPECT_EQ(wcsstr(text, u"system"), nullptr);
  // The earliest match in the text wins, whatever the order of the set: 'W' at 3 comes before the
  // '3' at 17.
  EXPECT_EQ(wcspbrk(text, u"3W"), text + 3);
  EXPECT_EQ(wcsspn(u"aabbcx", u"abc"), 5u);
  EXPECT_EQ(wcscspn(u"abc;def", u";,"), 3u);
  EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
  EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_GT(wcscmp(u"\u00E9", u"z"), 0);  // units compare as unsigned numbers
}

TEST(WideStrings, NumberParsingTable) {
  // The used column counts all units consumed, with spaces, sign and prefix: "  -42xyz" takes 2 +
  // 1 + 2 = 5. Without a digit nothing is consumed. Base 0 reads the base from the prefix, so
  // "017" is octal 15, and "zz" in base 36 is 35 * 36 + 35 = 1295. Values beyond 32 bits stop at
  // the nearest limit and set ERANGE.
  struct Case {
    const char16_t* text;
    int base;
    LONGLONG value;
    std::size_t used;
    bool range;
  } cases[] = {
      {u"  -42xyz", 10, -42, 5, false},
      {u"+17", 10, 17, 3, false},
      {u"0x1F", 16, 31, 4, false},
      {u"0x1F", 0, 31, 4, false},
      {u"017", 0, 15, 3, false},
      {u"ff", 16, 255, 2, false},
      {u"zz", 36, 1295, 2, false},
      {u"abc", 10, 0, 0, false},
      {u"2147483647", 10, 2147483647, 10, false},
      {u"2147483648", 10, 2147483647, 10, true},
      {u"-2147483649", 10, -2147483647 - 1, 11, true},
  };
  for (const auto& c : cases) {
    char16_t* end = nullptr;
    // A successful parse does not reset errno, so an ERANGE from an earlier row would otherwise
    // carry over.
    errno = 0;
    const LONG v = wcstol(c.text, &end, c.base);
    EXPECT_EQ(v, c.value) << winsim::Utf16ToUtf8(c.text);
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.used);
    EXPECT_EQ(errno == ERANGE, c.range);
  }
  // The minus sign is accepted and the value wraps round in 32 bits.
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(wcstoull(u"18446744073709551615", nullptr, 10), 0xFFFFFFFFFFFFFFFFull);
  errno = 0;
  EXPECT_EQ(wcstoull(u"18446744073709551616", nullptr, 10), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wcstoi64(u"-9223372036854775808", nullptr, 10), INT64_MIN);
  EXPECT_EQ(_wcstoui64(u"DEADBEEFCAFE", nullptr, 16), 0xDEADBEEFCAFEull);
  EXPECT_EQ(_wtoi(u" 123abc"), 123);
  EXPECT_EQ(_wtoi(u"99999999999"), 2147483647);
  EXPECT_EQ(_wtol(u"-77"), -77);
  EXPECT_EQ(_wtoi64(u"1234567890123"), 1234567890123LL);
  EXPECT_EQ(_wtoi(nullptr), 0);
}

TEST(WideStrings, UncheckedCopies) {
  char16_t buffer[16];
  EXPECT_EQ(wcscpy(buffer, u"abc"), buffer);
  EXPECT_EQ(std::u16string(wcscat(buffer, u"de")), u"abcde");
  char16_t padded[6];
  wcsncpy(padded, u"ab", 6);
  EXPECT_EQ(padded[1], u'b');
  // A source shorter than the count is padded with zeros up to the count, here units 2 to 5.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(padded[i], 0);
  // A source longer than the count gets no terminator. The text ends at unit 3 only because the
  // padding above left a zero there.
  wcsncpy(padded, u"abcdefgh", 3);
  EXPECT_EQ(padded[2], u'c');
  EXPECT_EQ(padded[3], 0);  // untouched from before
  char16_t* copy = _wcsdup(u"dup me");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"dup me");
  // The copy belongs to the caller and comes from the C heap.
  std::free(copy);
  EXPECT_EQ(_wcsdup(nullptr), nullptr);
}

TEST(WideStrings, CheckedCopiesTable) {
  // Room for four units and the terminator, so "abcd" just fits and "abcde" does not.
  char16_t buffer[5];
  EXPECT_EQ(wcscpy_s(buffer, u"abcd"), 0);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(wcscpy_s(buffer, u"abcde"), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(wcscpy_s(buffer, 5, nullptr), EINVAL);
  EXPECT_EQ(wcscpy_s(nullptr, 5, u"a"), EINVAL);
  // A count below the source length is no error: two units are copied and a terminator is added.
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdefgh", 2), 0);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  // _TRUNCATE keeps the four units that fit and reports STRUNCATE, whereas a plain count of 5
  // needs 6 units and fails.
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdefgh", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdefgh", 5), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  // Refills the buffer emptied by the failure. Appending "cd" then fills it exactly, and one more
  // unit costs the whole text, not just the addition.
  wcscpy_s(buffer, u"ab");
  EXPECT_EQ(wcscat_s(buffer, u"cd"), 0);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(wcscat_s(buffer, u"e"), ERANGE);
  EXPECT_EQ(buffer[0], 0);
}

TEST(WideStrings, LstrCalls) {
  char16_t buffer[8];
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"four"), 4);
  // The count includes the terminator, so 5 leaves room for four units.
  EXPECT_EQ(lstrcpynW(buffer, u"truncated", 5), buffer);
  EXPECT_EQ(std::u16string(buffer), u"trun");
  lstrcpyW(buffer, u"ab");
  lstrcatW(buffer, u"cd");
  EXPECT_EQ(std::u16string(buffer), u"abcd");
}

TEST(WideStrings, StringHelpers) {
  EXPECT_TRUE(winsim::StartsWithNoCase(u"C:\\WINDOWS\\system32", u"c:\\windows"));
  // A text shorter than the prefix cannot match.
  EXPECT_FALSE(winsim::StartsWithNoCase(u"C:", u"c:\\windows"));
  EXPECT_TRUE(winsim::EndsWithNoCase(u"setup.EXE", u".exe"));
  EXPECT_EQ(winsim::FindNoCase(u"X:\\Windows", u"windows"), 3u);
  // The search starts at 2, past the ".apk" at 1, but the result still counts from the start of
  // the text.
  EXPECT_EQ(winsim::FindNoCase(u"a.apk.APK", u".apk", 2), 5u);
  EXPECT_EQ(winsim::FindNoCase(u"abc", u"x"), std::u16string::npos);
  EXPECT_EQ(winsim::FindNoCase(u"abc", u""), 0u);
  EXPECT_EQ(winsim::ToLower(u"\u0414\u041E\u041C"), u"\u0434\u043E\u043C");
  EXPECT_EQ(winsim::ToUpper(u"\u00E9t\u00E9"), u"\u00C9T\u00C9");

  std::set<std::u16string, winsim::LessNoCase> set{u"Beta", u"alpha", u"ALPHA", u"gamma"};
  EXPECT_EQ(set.size(), 3u);  // the two spellings of alpha merge
  // The set keeps the spelling inserted first and drops the later equal one.
  EXPECT_EQ(*set.begin(), u"alpha");
  // Looking up by a view needs a comparator that accepts other types than the key; a view does not
  // convert to std::u16string by itself.
  EXPECT_NE(set.find(std::u16string_view(u"BETA")), set.end());
}

}  // namespace
