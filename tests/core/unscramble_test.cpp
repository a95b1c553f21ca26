/*
 * Checks that unscrambling XORs each input unit with the key, repeated as often as needed, and
 * replaces the output with the result plus one zero unit. That zero counts in size(), so the
 * expected strings are built with explicit lengths. The narrow form works on bytes and the wide
 * form on 16-bit units.
 */
#include "core/Unscramble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pellan3::UnscrambleStringA;
using pellan3::UnscrambleStringW;

TEST(Unscramble, NarrowXorsWithTheRepeatingKeyAndEndsWithAZeroUnit) {
  const BYTE input[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  const BYTE key[] = {0x01, 0x02};
  std::string out = "junk";
  UnscrambleStringA(out, input, 5, key, 2);
  ASSERT_EQ(out.size(), 6u);
  // The key alternates: 0x10^0x01 = 0x11, 0x20^0x02 = 0x22, 0x30^0x01 = 0x31, and so on.
  EXPECT_EQ(out, std::string("\x11\x22\x31\x42\x51", 5) + '\0');
}

TEST(Unscramble, TwiceWithTheSameKeyGivesTheInputBack) {
  const std::string plain = "ZireRIZ driver";
  const BYTE key[] = {0x5A, 0x13, 0xC7};
  std::string once;
  UnscrambleStringA(once, reinterpret_cast<const BYTE*>(plain.data()), static_cast<int>(plain.size()), key,
                    3);
  std::string twice;
  // The length is that of the plain text. once is one unit longer, and its closing zero is not
  // part of the scrambled data.
  UnscrambleStringA(twice, reinterpret_cast<const BYTE*>(once.data()), static_cast<int>(plain.size()), key,
                    3);
  EXPECT_EQ(twice, plain + '\0');
}

TEST(Unscramble, OneUnitKeyAppliesToEveryUnit) {
  const BYTE input[] = {0x00, 0xFF, 0x0F};
  const BYTE key[] = {0xAA};
  std::string out;
  UnscrambleStringA(out, input, 3, key, 1);
  EXPECT_EQ(out, std::string("\xAA\x55\xA5", 3) + '\0');
}

TEST(Unscramble, KeyLongerThanTheInputUsesOnlyItsFirstUnits) {
  const BYTE input[] = {0x01, 0x02};
  const BYTE key[] = {0x10, 0x20, 0x30, 0x40};
  std::string out;
  UnscrambleStringA(out, input, 2, key, 4);
  EXPECT_EQ(out, std::string("\x11\x22", 2) + '\0');
}

TEST(Unscramble, NoUnitsGiveOneZeroUnit) {
  const BYTE key[] = {0x10};
  // A negative count is treated like zero: the old text goes and a single zero unit remains.
  for (int n : {0, -3}) {
    std::string out = "previous";
    UnscrambleStringA(out, reinterpret_cast<const BYTE*>("abc"), n, key, 1);
    EXPECT_EQ(out, std::string(1, '\0')) << n;
    std::u16string wide = u"previous";
    UnscrambleStringW(wide, u"abc", n, u"k", 1);
    EXPECT_EQ(wide, std::u16string(1, u'\0')) << n;
  }
}

TEST(Unscramble, WideWorksOnWhole16BitUnits) {
  const WCHAR input[] = {0x0041, 0x1234};
  const WCHAR key[] = {0x0100};
  std::u16string out;
  UnscrambleStringW(out, input, 2, key, 1);
  ASSERT_EQ(out.size(), 3u);
  // The key unit touches just the high byte here: 0x0041^0x0100 = 0x0141.
  EXPECT_EQ(out[0], 0x0141);
  EXPECT_EQ(out[1], 0x1334);
  EXPECT_EQ(out[2], 0);
}

}  // namespace
