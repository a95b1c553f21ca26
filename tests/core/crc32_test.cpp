/*
 * Checks a table-driven CRC against fixed values, and that it can be continued over split input
 * and its table rebuilt without effect.
 */
#include "core/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CrcCase {
  const char* text;
  std::uint32_t expected;
};

class Crc32Known : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc32Known, MatchesTheReferenceValue) {
  const pellan3::CCrc32 crc;
  const CrcCase& c = GetParam();
  EXPECT_EQ(crc.Compute(c.text, std::strlen(c.text)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, Crc32Known,
                         ::testing::Values(CrcCase{"abc", 0x3A06543Eu}, CrcCase{"123456789", 0x889A9615u},
                                           CrcCase{"", 0u}));

// With length 0 the pointer is not read, and the CRC stays at its starting value of 0.
TEST(Crc32, EmptyInputMayBeNull) {
  const pellan3::CCrc32 crc;
  EXPECT_EQ(crc.Compute(nullptr, 0), 0u);
}

TEST(Crc32, TableUsesThePolynomialWithBit12Clear) {
  // The CRC of the single byte 1 is the table entry for 1, which is the polynomial itself.
  const pellan3::CCrc32 crc;
  const unsigned char one = 1;
  // The usual CRC-32 polynomial is 0x04C11DB7; clearing bit 12 (0x1000) gives this one, so
  // standard CRC-32 tables do not apply.
  EXPECT_EQ(crc.Compute(&one, 1), 0x04C10DB7u);
}

TEST(Crc32, UpdateContinuesACrc) {
  const pellan3::CCrc32 crc;
  const std::string text = "123456789";
  // Four bytes, then the other five, must equal all nine at once.
  EXPECT_EQ(crc.Update(crc.Compute(text.data(), 4), text.data() + 4, 5), crc.Compute(text.data(), 9));
}

TEST(Crc32, InitTableAgainChangesNothing) {
  pellan3::CCrc32 crc;
  const std::uint32_t before = crc.Compute("abc", 3);
  crc.InitTable();
  EXPECT_EQ(crc.Compute("abc", 3), before);
}

}  // namespace
