/*
 * Checks the conversion between UTF-16 hex text and bytes in both directions. The table of cases
 * drives HexToBytesW, which returns how many bytes it wrote and stops at the first pair it cannot
 * use, keeping the bytes before it. The BytesToHexW tests size their output as two digits per byte
 * plus a terminating zero, and the last test joins both functions over all 256 byte values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HexText.h"

namespace {

using pellan3::BytesToHexW;
using pellan3::HexToBytesW;

struct HexCase {
  std::u16string text;
  // Passed as the unit count on its own, so a case can make it smaller or larger than the text.
  std::size_t length;
  std::vector<BYTE> expected;
};

class HexToBytes : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToBytes, WritesOneBytePerValidPair) {
  const HexCase& c = GetParam();
  BYTE out[16] = {};
  const std::size_t written = HexToBytesW(out, c.text.c_str(), c.length);
  ASSERT_EQ(written, c.expected.size());
  EXPECT_EQ(std::vector<BYTE>(out, out + written), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexToBytes,
                         ::testing::Values(HexCase{u"0aFf", 4, {0x0A, 0xFF}},
                                           HexCase{u"0g12", 4, {}},        // first pair invalid: nothing
                                           HexCase{u"12zz34", 6, {0x12}},  // stops at the bad pair
                                           HexCase{u"abc", 3, {0xAB}},     // odd length: length / 2 pairs
                                           HexCase{u"abcd", 2, {0xAB}},    // only `length` units are read
                                           HexCase{u"ab", 4, {0xAB}},      // stops at the terminating zero
                                           HexCase{u"DEADbeef", 8, {0xDE, 0xAD, 0xBE, 0xEF}}));

TEST(HexText, NullTextWritesNothing) {
  BYTE out[2] = {0x55, 0x55};
  EXPECT_EQ(HexToBytesW(out, nullptr, 4), 0u);
  EXPECT_EQ(out[0], 0x55);
}

TEST(HexText, BytesToHexIsLowerCaseHighNibbleFirst) {
  const BYTE bytes[] = {0xAB, 0x01};
  char16_t out[5];
  BytesToHexW(out, bytes, 2);
  EXPECT_EQ(std::u16string(out), u"ab01");
}

TEST(HexText, ZeroBytesGiveTheEmptyText) {
  // Room for the terminator alone: with zero bytes it is still written, and the source may be
  // null.
  char16_t out[1] = {u'x'};
  BytesToHexW(out, nullptr, 0);
  EXPECT_EQ(out[0], 0);
}

TEST(HexText, RoundTripOfEveryByteValue) {
  std::vector<BYTE> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<BYTE>(i);
  // 256 bytes give 512 digits, and index 512 is for the terminator.
  std::u16string text(513, u'?');
  BytesToHexW(text.data(), bytes.data(), bytes.size());
  EXPECT_EQ(text[512], 0);
  std::vector<BYTE> back(256);
  ASSERT_EQ(HexToBytesW(back.data(), text.c_str(), 512), 256u);
  EXPECT_EQ(back, bytes);
}

}  // namespace
