/*
 * Checks the Base64 decoder and encoder against fixed vectors and the decoder's limits. The
 * decoder takes an explicit input length and output size, returns the number of bytes decoded or
 * -1 on refusal, and puts a zero after the result. It needs room for whole 3-byte groups plus that
 * zero, even when padding makes the result shorter.
 */
#include "core/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pellan3::Base64Decode;
using pellan3::Base64Encode;

struct Base64Case {
  std::string text;
  std::string expected;  // decoded bytes
};

class Base64Decodes : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decodes, GivesTheBytesAndAZeroAfterThem) {
  const Base64Case& c = GetParam();
  BYTE out[64];
  // The fill is nonzero so that the zero found at out[n] must have been written by the decoder.
  std::memset(out, 0xCC, sizeof out);
  const int n = Base64Decode(c.text.data(), out, static_cast<int>(c.text.size()), sizeof out);
  ASSERT_EQ(n, static_cast<int>(c.expected.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.expected);
  EXPECT_EQ(out[n], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Decodes,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"Zg==", "f"}, Base64Case{"Zm8=", "fo"},
                      Base64Case{"Zm9v", "foo"}, Base64Case{"Zm9vYg==", "foob"},
                      Base64Case{"Zm9vYmE=", "fooba"}, Base64Case{"Zm9vYmFy", "foobar"},
                      Base64Case{"  \t\r\nZm9v", "foo"},  // leading white space skipped
                      Base64Case{"Zm9v YmFy", "foo"},     // stops at the first non-alphabet byte
                      Base64Case{"+/+/", "\xFB\xFF\xBF"}));

TEST(Base64, LengthRuleForEveryRemainder) {
  // n alphabet characters decode to ((n + 3) / 4) * 3, less 1 for n % 4 == 3, less 2 for 1 or 2.
  const std::string alphabet = "QUJDREVGR0hJSktM";  // 16 characters
  for (int n = 0; n <= 16; ++n) {
    BYTE out[32];
    // For n = 5 this gives ((5 + 3) / 4) * 3 - 2 = 4, and for n = 7 it gives 6 - 1 = 5. A lone
    // trailing character still counts as a group: n = 1 gives 1.
    const int expected = ((n + 3) / 4) * 3 - (n % 4 == 3 ? 1 : (n % 4 == 0 ? 0 : 2));
    EXPECT_EQ(Base64Decode(alphabet.data(), out, n, sizeof out), expected) << n;
  }
}

TEST(Base64, BufferMustHoldTheWholeGroupsAndATerminator) {
  const std::string text = "Zm8=";  // 3 alphabet characters: one group of 3 bytes, result 2
  BYTE out[4];
  // One group of 3 bytes plus the zero needs 4 bytes, so a buffer of 3 is refused although the
  // result is only 2 bytes long.
  EXPECT_EQ(Base64Decode(text.data(), out, 4, 3), -1);
  EXPECT_EQ(Base64Decode(text.data(), out, 4, 4), 2);
}

TEST(Base64, OnlyTheGivenLengthIsRead) {
  const std::string text = "Zm9vYmFy";
  BYTE out[16];
  // Only "Zm9v" lies within the given length of 4, so the rest of the text must not be decoded.
  EXPECT_EQ(Base64Decode(text.data(), out, 4, sizeof out), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "foo");
}

TEST(Base64, RefusesNullAndNegativeArguments) {
  BYTE out[8];
  EXPECT_EQ(Base64Decode(nullptr, out, 4, sizeof out), -1);
  EXPECT_EQ(Base64Decode("Zm9v", nullptr, 4, sizeof out), -1);
  EXPECT_EQ(Base64Decode("Zm9v", out, -1, sizeof out), -1);
  EXPECT_EQ(Base64Decode("Zm9v", out, 4, 0), -1);
}

// The RFC 4648 test vectors.
TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases)
    EXPECT_EQ(Base64Encode(reinterpret_cast<const BYTE*>(c.in), std::strlen(c.in)), c.out) << c.in;
  // These bytes reach the end of the alphabet: their bits split into 62, 63 and 60, which encode
  // as "+", "/" and "8", with one "=" of padding.
  const BYTE high[] = {0xFB, 0xFF};
  EXPECT_EQ(Base64Encode(high, 2), "+/8=");
}

}  // namespace
