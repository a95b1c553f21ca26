// Multi-precision natural numbers for the RSA public operations: arrays of 32-bit digits, least
// significant digit first, in two sizes (33 digits for keys up to 1,024 bits, 129 digits for
// 4,096-bit keys). Plain functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellan3 {

using BigNumDigit = std::uint32_t;

inline constexpr std::size_t kBigNumDigits = 33;
inline constexpr std::size_t kBigNum4096Digits = 129;

// Reads the big-endian byte string into `digits` (33 digits); every digit above the number is
// zeroed. A string longer than 132 bytes keeps only its 132 least significant bytes.
void BytesToBigNum(BigNumDigit digits[kBigNumDigits], const std::uint8_t* bytes, std::size_t length);
// The same for 129 digits (strings of up to 516 bytes).
void BytesToBigNum4096(BigNumDigit digits[kBigNum4096Digits], const std::uint8_t* bytes,
                       std::size_t length);

// Writes the number of `digitCount` digits big-endian into exactly `length` bytes, zero-padded
// at the front; digits that do not fit into `length` bytes are dropped.
void BigNumToBytes(std::uint8_t* bytes, std::size_t length, const BigNumDigit* digits,
                   std::size_t digitCount);

// -1, 0 or 1 as a is below, equal to or above b (both `digitCount` digits).
int BigNumCompare(const BigNumDigit* a, const BigNumDigit* b, std::size_t digitCount);

// product (2 * digitCount digits) = a * b, where a and b have `digitCount` digits.
// False when digitCount exceeds the size (33 / 129; nothing written) or memory ran out (product
// zeroed). The same holds for every routine below.
bool BigNumMultiply(BigNumDigit* product, const BigNumDigit* a, const BigNumDigit* b,
                    std::size_t digitCount);
bool BigNumMultiply4096(BigNumDigit* product, const BigNumDigit* a, const BigNumDigit* b,
                        std::size_t digitCount);

// quotient (`dividendDigits` digits) and remainder (`divisorDigits` digits) of dividend / divisor;
// either output may be null. The dividend may have up to twice the size in digits (66 / 258).
// False for a zero divisor (outputs zeroed), a count beyond the size, or no memory.
bool BigNumDivide(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* dividend,
                  std::size_t dividendDigits, const BigNumDigit* divisor, std::size_t divisorDigits);
bool BigNumDivide4096(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* dividend,
                      std::size_t dividendDigits, const BigNumDigit* divisor,
                      std::size_t divisorDigits);

// result = a * b mod modulus, every number of `digitCount` digits.
// False for a zero modulus (result zeroed), a count beyond the size, or no memory.
bool BigNumModMult(BigNumDigit* result, const BigNumDigit* a, const BigNumDigit* b,
                   const BigNumDigit* modulus, std::size_t digitCount);
bool BigNumModMult4096(BigNumDigit* result, const BigNumDigit* a, const BigNumDigit* b,
                       const BigNumDigit* modulus, std::size_t digitCount);

// result = base ^ exponent mod modulus; base and result have `modulusDigits` digits.
// False for a zero modulus (result zeroed), a count beyond the size, or no memory.
bool BigNumModExp(BigNumDigit* result, const BigNumDigit* base, const BigNumDigit* exponent,
                  std::size_t exponentDigits, const BigNumDigit* modulus, std::size_t modulusDigits);
bool BigNumModExp4096(BigNumDigit* result, const BigNumDigit* base, const BigNumDigit* exponent,
                      std::size_t exponentDigits, const BigNumDigit* modulus,
                      std::size_t modulusDigits);

}  // namespace pellan3
