/*
 * Does fixed-width arithmetic on digit arrays by converting them to OpenSSL BIGNUMs, computing
 * there and converting back. The two public sizes share one implementation for each operation and
 * differ in the digit limit passed as `size`. A count above that limit is refused before any
 * output is touched, whereas a failure during the calculation zeroes the outputs. Byte conversion
 * and comparison work on the digits directly and allocate nothing.
 */
#include "core/BigNum.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace pellan3 {
namespace {

// Lets unique_ptr free the number on every return path, also when only some of an operation's
// allocations succeeded.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Null is accepted because either output of Divide may be left out.
void Zero(BigNumDigit* digits, std::size_t count) {
  if (digits != nullptr) std::fill(digits, digits + count, 0u);
}

// Digits -> BIGNUM through their little-endian byte form (independent of the host's byte order).
Bn ToBn(const BigNumDigit* digits, std::size_t count) {
  std::vector<unsigned char> bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    // Takes each digit apart from its low byte upwards: 0x01020304 becomes 04 03 02 01.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(digits[i] >> (8 * b));
  }
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// BIGNUM -> `count` digits; false when it does not fit.
bool FromBn(const BIGNUM* bn, BigNumDigit* digits, std::size_t count) {
  std::vector<unsigned char> bytes(count * 4);
  // Pads with zero bytes up to the full width, so the high digits of a small number come out as 0.
  // A number too wide for the buffer gives -1, and `digits` is then left untouched.
  if (BN_bn2lebinpad(bn, bytes.data(), static_cast<int>(bytes.size())) < 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    digits[i] = static_cast<BigNumDigit>(bytes[i * 4]) | (static_cast<BigNumDigit>(bytes[i * 4 + 1]) << 8) |
                (static_cast<BigNumDigit>(bytes[i * 4 + 2]) << 16) |
                (static_cast<BigNumDigit>(bytes[i * 4 + 3]) << 24);
  }
  return true;
}

void BytesToDigits(BigNumDigit* digits, std::size_t count, const std::uint8_t* bytes,
                   std::size_t length) {
  // The loop below ORs bytes into place, so the digits must start at zero.
  Zero(digits, count);
  std::size_t keep = std::min(length, count * 4);
  const std::uint8_t* last = bytes + length;  // one past the least significant byte
  for (std::size_t i = 0; i < keep; ++i) {
    // Walks back from the last byte, four bytes to a digit: 01 02 03 04 05 gives digits[0] =
    // 0x02030405 and, from i = 4, digits[1] = 0x01.
    digits[i / 4] |= static_cast<BigNumDigit>(last[-1 - static_cast<std::ptrdiff_t>(i)]) << (8 * (i % 4));
  }
}

bool Multiply(std::size_t size, BigNumDigit* product, const BigNumDigit* a, const BigNumDigit* b,
              std::size_t count) {
  if (product == nullptr) return false;
  if (count > size) return false;
  BnCtx ctx(BN_CTX_new());
  // The operands are copied before anything is written, so `product` may overlap `a` or `b`.
  Bn x = ToBn(a, count), y = ToBn(b, count), r(BN_new());
  // The order matters: the allocations are tested before OpenSSL uses them. Two numbers of `count`
  // digits multiply to at most 2 * count digits, so the result fits.
  bool ok = ctx && x && y && r && BN_mul(r.get(), x.get(), y.get(), ctx.get()) &&
            FromBn(r.get(), product, 2 * count);
  if (!ok) Zero(product, 2 * count);
  return ok;
}

bool Divide(std::size_t size, BigNumDigit* quotient, BigNumDigit* remainder,
            const BigNumDigit* dividend, std::size_t dividendDigits, const BigNumDigit* divisor,
            std::size_t divisorDigits) {
  // The dividend may be twice as long because ModMult passes its double-length product here:
  // 33-digit factors give 66 digits.
  if (dividendDigits > 2 * size || divisorDigits > size) return false;
  BnCtx ctx(BN_CTX_new());
  Bn c = ToBn(dividend, dividendDigits), d = ToBn(divisor, divisorDigits), q(BN_new()),
     r(BN_new());
  // The zero test must precede BN_div. The widths suffice because a quotient is never above its
  // dividend and a remainder is always below its divisor. If the second copy fails, the quotient
  // already written is zeroed as well.
  bool ok = ctx && c && d && q && r && !BN_is_zero(d.get()) &&
            BN_div(q.get(), r.get(), c.get(), d.get(), ctx.get()) &&
            (quotient == nullptr || FromBn(q.get(), quotient, dividendDigits)) &&
            (remainder == nullptr || FromBn(r.get(), remainder, divisorDigits));
  if (!ok) {
    Zero(quotient, dividendDigits);
    Zero(remainder, divisorDigits);
  }
  return ok;
}

bool ModMult(std::size_t size, BigNumDigit* result, const BigNumDigit* a, const BigNumDigit* b,
             const BigNumDigit* modulus, std::size_t count) {
  // Tested before the product is allocated, so an oversized count costs no memory and leaves
  // `result` alone.
  if (count > size) return false;
  // Multiply into a double-length product, then keep the remainder of the division.
  std::vector<BigNumDigit> product(2 * count);
  bool ok = Multiply(size, product.data(), a, b, count) &&
            Divide(size, nullptr, result, product.data(), 2 * count, modulus, count);
  if (!ok) Zero(result, count);
  return ok;
}

bool ModExp(std::size_t size, BigNumDigit* result, const BigNumDigit* base,
            const BigNumDigit* exponent, std::size_t exponentDigits, const BigNumDigit* modulus,
            std::size_t modulusDigits) {
  // The exponent is measured against `size`, not against the modulus, so it may be shorter or
  // longer than the modulus. The base has no count of its own and is read at the modulus's width.
  if (modulusDigits > size || exponentDigits > size) return false;
  BnCtx ctx(BN_CTX_new());
  Bn b = ToBn(base, modulusDigits), e = ToBn(exponent, exponentDigits),
     m = ToBn(modulus, modulusDigits), r(BN_new());
  // The result is below the modulus, so modulusDigits digits always hold it.
  bool ok = ctx && b && e && m && r && !BN_is_zero(m.get()) &&
            BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) &&
            FromBn(r.get(), result, modulusDigits);
  if (!ok) Zero(result, modulusDigits);
  return ok;
}

}  // namespace

void BytesToBigNum(BigNumDigit digits[kBigNumDigits], const std::uint8_t* bytes, std::size_t length) {
  BytesToDigits(digits, kBigNumDigits, bytes, length);
}

void BytesToBigNum4096(BigNumDigit digits[kBigNum4096Digits], const std::uint8_t* bytes,
                       std::size_t length) {
  BytesToDigits(digits, kBigNum4096Digits, bytes, length);
}

void BigNumToBytes(std::uint8_t* bytes, std::size_t length, const BigNumDigit* digits,
                   std::size_t digitCount) {
  // Here i counts from the least significant byte, which goes last. Digits {0x02030405, 0x01} give
  // 00 01 02 03 04 05 for length 6, and just 03 04 05 for length 3.
  for (std::size_t i = 0; i < length; ++i) {
    std::size_t digit = i / 4;
    bytes[length - 1 - i] =
        digit < digitCount ? static_cast<std::uint8_t>(digits[digit] >> (8 * (i % 4))) : 0;
  }
}

int BigNumCompare(const BigNumDigit* a, const BigNumDigit* b, std::size_t digitCount) {
  // Starts at the most significant digit, where the first difference decides. Testing before the
  // decrement lets the unsigned index stop after 0 without wrapping; a count of 0 answers equal.
  for (std::size_t i = digitCount; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool BigNumMultiply(BigNumDigit* product, const BigNumDigit* a, const BigNumDigit* b,
                    std::size_t digitCount) {
  // The limit applies to each factor, so the caller's product array needs up to 66 digits.
  return Multiply(kBigNumDigits, product, a, b, digitCount);
}

bool BigNumMultiply4096(BigNumDigit* product, const BigNumDigit* a, const BigNumDigit* b,
                        std::size_t digitCount) {
  return Multiply(kBigNum4096Digits, product, a, b, digitCount);
}

bool BigNumDivide(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* dividend,
                  std::size_t dividendDigits, const BigNumDigit* divisor, std::size_t divisorDigits) {
  return Divide(kBigNumDigits, quotient, remainder, dividend, dividendDigits, divisor, divisorDigits);
}

bool BigNumDivide4096(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* dividend,
                      std::size_t dividendDigits, const BigNumDigit* divisor,
                      std::size_t divisorDigits) {
  return Divide(kBigNum4096Digits, quotient, remainder, dividend, dividendDigits, divisor,
                divisorDigits);
}

bool BigNumModMult(BigNumDigit* result, const BigNumDigit* a, const BigNumDigit* b,
                   const BigNumDigit* modulus, std::size_t digitCount) {
  return ModMult(kBigNumDigits, result, a, b, modulus, digitCount);
}

bool BigNumModMult4096(BigNumDigit* result, const BigNumDigit* a, const BigNumDigit* b,
                       const BigNumDigit* modulus, std::size_t digitCount) {
  return ModMult(kBigNum4096Digits, result, a, b, modulus, digitCount);
}

bool BigNumModExp(BigNumDigit* result, const BigNumDigit* base, const BigNumDigit* exponent,
                  std::size_t exponentDigits, const BigNumDigit* modulus, std::size_t modulusDigits) {
  return ModExp(kBigNumDigits, result, base, exponent, exponentDigits, modulus, modulusDigits);
}

bool BigNumModExp4096(BigNumDigit* result, const BigNumDigit* base, const BigNumDigit* exponent,
                      std::size_t exponentDigits, const BigNumDigit* modulus,
                      std::size_t modulusDigits) {
  // The separate exponent count lets a small exponent stay short: 65537 takes one digit, while a
  // 4,096-bit modulus takes 128.
  return ModExp(kBigNum4096Digits, result, base, exponent, exponentDigits, modulus, modulusDigits);
}

}  // namespace pellan3
