// The big-number routines in both sizes against OpenSSL on random values, their digit layout, and
// their refusals.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/BigNum.h"

namespace pellan3 {
namespace {

using Digits = std::vector<BigNumDigit>;

// Lets unique_ptr own a BIGNUM, which must go back through BN_free and not delete.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Reference conversions through hexadecimal text, independent of the routines' own byte paths.
Bn ToBn(const Digits& d) {
  // The leading zero keeps the text valid even for an empty number. Digits are appended from the
  // top down, eight hex characters each: {1, 2} becomes "0" "00000002" "00000001", which is
  // 0x200000001.
  std::string hex = "0";
  for (std::size_t i = d.size(); i-- > 0;) {
    char part[9];
    std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(d[i]));
    hex += part;
  }
  BIGNUM* bn = nullptr;
  // Given a null pointer, BN_hex2bn allocates the number itself; the returned Bn takes ownership
  // of it.
  BN_hex2bn(&bn, hex.c_str());
  return Bn(bn);
}

std::string Hex(const BIGNUM* bn) {
  // OpenSSL allocates this text, so it is copied into the string and then released with
  // OPENSSL_free.
  char* text = BN_bn2hex(bn);
  std::string s = text;
  OPENSSL_free(text);
  return s;
}

// Going through ToBn gives both sides of a comparison the same formatting, so leading zero digits
// in a wide result do not matter.
std::string Hex(const Digits& d) { return Hex(ToBn(d).get()); }

// Random number of `count` digits whose top `used` digits are set (the rest zero).
Digits Random(std::mt19937& rng, std::size_t count, std::size_t used) {
  Digits d(count, 0);
  // Digit 0 is the least significant, so the random digits fill the low end and the zeros stay
  // above them.
  for (std::size_t i = 0; i < used; ++i) d[i] = static_cast<BigNumDigit>(rng());
  // A random zero here would shorten the number. Forcing 1 gives exactly `used` significant
  // digits, and so a nonzero value whenever `used` is above 0.
  if (used > 0 && d[used - 1] == 0) d[used - 1] = 1;
  return d;
}

// Binds one width's digit limit to its four routines, so that the same test bodies run against
// both widths.
struct Size {
  const char* name;
  std::size_t digits;
  bool (*multiply)(BigNumDigit*, const BigNumDigit*, const BigNumDigit*, std::size_t);
  bool (*divide)(BigNumDigit*, BigNumDigit*, const BigNumDigit*, std::size_t, const BigNumDigit*,
                 std::size_t);
  bool (*modMult)(BigNumDigit*, const BigNumDigit*, const BigNumDigit*, const BigNumDigit*,
                  std::size_t);
  bool (*modExp)(BigNumDigit*, const BigNumDigit*, const BigNumDigit*, std::size_t,
                 const BigNumDigit*, std::size_t);
};

// Keeps test names readable: the parameter prints as its name, not as raw bytes.
void PrintTo(const Size& size, std::ostream* out) { *out << size.name; }

class BigNumSizes : public ::testing::TestWithParam<Size> {
 protected:
  // A fixed seed makes failures repeatable. Every test gets a new fixture and therefore starts
  // from the same sequence.
  std::mt19937 rng_{20240611u};
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(), BN_CTX_free};
};

TEST_P(BigNumSizes, MultiplyMatchesOpenSsl) {
  const Size& s = GetParam();
  for (int round = 0; round < 20; ++round) {
    // Count runs from 1 to the width's limit, and each operand has between 1 and count significant
    // digits, so padded operands are covered as well as full ones.
    std::size_t count = 1 + rng_() % s.digits;
    Digits a = Random(rng_, count, 1 + rng_() % count), b = Random(rng_, count, 1 + rng_() % count);
    // A product of two count-digit numbers needs up to 2 * count digits. The pattern shows up in
    // the comparison if the routine leaves any of them unwritten.
    Digits product(2 * count, 0xDEADBEEF);
    ASSERT_TRUE(s.multiply(product.data(), a.data(), b.data(), count));
    Bn expected(BN_new());
    BN_mul(expected.get(), ToBn(a).get(), ToBn(b).get(), ctx_.get());
    EXPECT_EQ(Hex(product), Hex(expected.get())) << "round " << round;
  }
}

TEST_P(BigNumSizes, DivideMatchesOpenSsl) {
  const Size& s = GetParam();
  for (int round = 0; round < 20; ++round) {
    std::size_t divisorDigits = 1 + rng_() % s.digits;
    // The dividend may be up to twice the width, as a full product is, or shorter than the
    // divisor, which gives a quotient of 0 and the dividend as remainder.
    std::size_t dividendDigits = 1 + rng_() % (2 * s.digits);
    Digits c = Random(rng_, dividendDigits, 1 + rng_() % dividendDigits);
    Digits d = Random(rng_, divisorDigits, 1 + rng_() % divisorDigits);
    // The quotient takes as many digits as the dividend, because dividing by 1 returns it whole;
    // the remainder is below the divisor and fits in its digits.
    Digits q(dividendDigits, 0xDEADBEEF), r(divisorDigits, 0xDEADBEEF);
    ASSERT_TRUE(s.divide(q.data(), r.data(), c.data(), dividendDigits, d.data(), divisorDigits));
    Bn eq(BN_new()), er(BN_new());
    BN_div(eq.get(), er.get(), ToBn(c).get(), ToBn(d).get(), ctx_.get());
    EXPECT_EQ(Hex(q), Hex(eq.get())) << "round " << round;
    EXPECT_EQ(Hex(r), Hex(er.get())) << "round " << round;
  }
}

TEST_P(BigNumSizes, ModMultAndModExpMatchOpenSsl) {
  const Size& s = GetParam();
  for (int round = 0; round < 6; ++round) {
    std::size_t count = 1 + rng_() % s.digits;
    Digits m = Random(rng_, count, count);
    m[0] |= 1;  // odd, like an RSA modulus
    Digits a = Random(rng_, count, count), b = Random(rng_, count, count);
    // Bases below the modulus, as the RSA operation uses them.
    Digits ra(count), rb(count);
    // A null quotient asks for the remainder only, which reduces the base below the modulus.
    ASSERT_TRUE(s.divide(nullptr, ra.data(), a.data(), count, m.data(), count));
    ASSERT_TRUE(s.divide(nullptr, rb.data(), b.data(), count, m.data(), count));
    Digits product(count);
    ASSERT_TRUE(s.modMult(product.data(), ra.data(), rb.data(), m.data(), count));
    Bn expected(BN_new());
    BN_mod_mul(expected.get(), ToBn(ra).get(), ToBn(rb).get(), ToBn(m).get(), ctx_.get());
    EXPECT_EQ(Hex(product), Hex(expected.get()));

    std::size_t exponentDigits = 1 + rng_() % count;
    Digits e = Random(rng_, exponentDigits, exponentDigits);
    Digits power(count);
    ASSERT_TRUE(s.modExp(power.data(), ra.data(), e.data(), exponentDigits, m.data(), count));
    // Reuses the number from the product check; OpenSSL overwrites the earlier value.
    BN_mod_exp(expected.get(), ToBn(ra).get(), ToBn(e).get(), ToBn(m).get(), ctx_.get());
    EXPECT_EQ(Hex(power), Hex(expected.get()));
  }
}

TEST_P(BigNumSizes, RefusesZeroDivisorAndOversizedCounts) {
  const Size& s = GetParam();
  // The output has room for two runs of digits + 1: the quotient at the start and the remainder
  // behind it. The 7s keep the operands nonzero, so the oversized calls below cannot be refused
  // for a zero modulus or divisor.
  Digits a(2 * s.digits + 2, 7), zero(s.digits + 1, 0), out(2 * s.digits + 2, 0xAA);
  EXPECT_FALSE(s.divide(out.data(), out.data() + s.digits + 1, a.data(), 1, zero.data(), 1));
  // Even a refused division clears its quotient, here over the 0xAA fill.
  EXPECT_EQ(out[0], 0u);  // zeroed
  EXPECT_FALSE(s.modExp(out.data(), a.data(), a.data(), 1, zero.data(), 1));
  EXPECT_FALSE(s.modMult(out.data(), a.data(), a.data(), zero.data(), 1));
  EXPECT_FALSE(s.multiply(out.data(), a.data(), a.data(), s.digits + 1));
  // The dividend's limit is twice the width, so the first refused count is 2 * digits + 1, while
  // the other routines refuse from digits + 1.
  EXPECT_FALSE(s.divide(out.data(), nullptr, a.data(), 2 * s.digits + 1, a.data(), 1));
  EXPECT_FALSE(s.modExp(out.data(), a.data(), a.data(), 1, a.data(), s.digits + 1));
}

// The generator's names become part of the test names, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BothSizes, BigNumSizes,
    ::testing::Values(Size{"Digits33", kBigNumDigits, BigNumMultiply, BigNumDivide, BigNumModMult,
                           BigNumModExp},
                      Size{"Digits129", kBigNum4096Digits, BigNumMultiply4096, BigNumDivide4096,
                           BigNumModMult4096, BigNumModExp4096}),
    [](const ::testing::TestParamInfo<Size>& info) { return std::string(info.param.name); });

TEST(BigNumLayout, BytesAreReadBigEndianIntoLeastSignificantDigitFirst) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  BigNumDigit d[kBigNumDigits];
  // Starting from all ones shows that the conversion clears the digits above the input.
  std::fill(std::begin(d), std::end(d), 0xFFFFFFFFu);
  BytesToBigNum(d, bytes, sizeof bytes);
  // The last four bytes form digit 0; the two left over, 01 02, form digit 1.
  EXPECT_EQ(d[0], 0x03040506u);
  EXPECT_EQ(d[1], 0x00000102u);
  for (std::size_t i = 2; i < kBigNumDigits; ++i) EXPECT_EQ(d[i], 0u) << i;

  BigNumDigit big[kBigNum4096Digits];
  std::fill(std::begin(big), std::end(big), 0xFFFFFFFFu);
  BytesToBigNum4096(big, bytes, sizeof bytes);
  EXPECT_EQ(big[0], 0x03040506u);
  EXPECT_EQ(big[kBigNum4096Digits - 1], 0u);
}

TEST(BigNumLayout, LongStringsKeepTheirLeastSignificantBytes) {
  // More bytes than the array holds. The end of the string is the least significant part, so the
  // 0x11 has to survive in digit 0 while the surplus at the front is dropped.
  std::vector<std::uint8_t> bytes(140, 0xEE);
  bytes.back() = 0x11;
  BigNumDigit d[kBigNumDigits];
  BytesToBigNum(d, bytes.data(), bytes.size());
  EXPECT_EQ(d[0], 0xEEEEEE11u);
  EXPECT_EQ(d[kBigNumDigits - 1], 0xEEEEEEEEu);
}

TEST(BigNumLayout, ToBytesPadsTheFrontAndDropsWhatDoesNotFit) {
  // The value is 0x01020A0B0C0D, six significant bytes. Ten bytes of output get four zeros in
  // front, and three bytes keep only 0B 0C 0D.
  const BigNumDigit d[3] = {0x0A0B0C0Du, 0x00000102u, 0};
  std::uint8_t out[10];
  BigNumToBytes(out, sizeof out, d, 3);
  const std::uint8_t padded[10] = {0, 0, 0, 0, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(0, std::memcmp(out, padded, sizeof out));
  std::uint8_t small[3];
  BigNumToBytes(small, sizeof small, d, 3);
  const std::uint8_t cut[3] = {0x0B, 0x0C, 0x0D};
  EXPECT_EQ(0, std::memcmp(small, cut, sizeof small));
}

TEST(BigNumLayout, CompareLooksFromTheMostSignificantDigit) {
  // a and b differ only in digit 0, so 5 against 7 decides. c has the smallest low digit but wins
  // on its top digit, 2 against 1.
  const BigNumDigit a[3] = {5, 0, 1}, b[3] = {7, 0, 1}, c[3] = {0, 0, 2};
  EXPECT_EQ(BigNumCompare(a, b, 3), -1);
  EXPECT_EQ(BigNumCompare(b, a, 3), 1);
  EXPECT_EQ(BigNumCompare(a, a, 3), 0);
  EXPECT_EQ(BigNumCompare(c, b, 3), 1);
}

TEST(BigNumLayout, MultiplyCarriesAcrossDigits) {
  const BigNumDigit a[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  BigNumDigit product[4];
  ASSERT_TRUE(BigNumMultiply(product, a, a, 2));
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
  EXPECT_EQ(product[0], 1u);
  EXPECT_EQ(product[1], 0u);
  // The result splits into an upper half of 2^64 - 2 and a lower half of 1, so the borrow shows as
  // the E in this digit.
  EXPECT_EQ(product[2], 0xFFFFFFFEu);
  EXPECT_EQ(product[3], 0xFFFFFFFFu);
}

}  // namespace
}  // namespace pellan3
