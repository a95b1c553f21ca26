#include "core/RsaPublic.h"

#include <cstring>
#include <vector>

#include "core/BigNum.h"

namespace pellan3 {
namespace {

// The least number of 0xFF bytes block type 1 must carry.
constexpr std::size_t kMinPadding = 8;

// Digits needed for a number of `bytes` bytes.
constexpr std::size_t DigitsFor(std::size_t bytes) { return (bytes + 3) / 4; }

// The public operation on one block of `modulusLength` bytes and its unpadding.
// `decode` and `modExp` are the big-number routines of the key's size (DigitCapacity digits).
template <std::size_t DigitCapacity, typename Decode, typename ModExp>
int PublicBlock(std::uint8_t* output, std::size_t* outputLength, std::size_t outputCapacity,
                const std::uint8_t* signature, std::size_t signatureLength,
                const std::uint8_t* modulusBytes, const std::uint8_t* exponentBytes,
                std::size_t keyBytes, std::size_t modulusLength, Decode decode, ModExp modExp) {
  BigNumDigit c[DigitCapacity], n[DigitCapacity], e[DigitCapacity], m[DigitCapacity];
  decode(c, signature, signatureLength);
  decode(n, modulusBytes, keyBytes);
  decode(e, exponentBytes, keyBytes);
  std::size_t digits = DigitsFor(modulusLength);
  if (BigNumCompare(c, n, DigitCapacity) >= 0) return kRsaBadData;
  if (!modExp(m, c, e, digits, n, digits)) return kRsaBadData;

  std::vector<std::uint8_t> block(modulusLength);
  BigNumToBytes(block.data(), modulusLength, m, digits);
  if (modulusLength < 3 || block[0] != 0x00 || block[1] != 0x01) return kRsaBadData;
  std::size_t i = 2;
  while (i < modulusLength && block[i] == 0xFF) ++i;
  if (i == modulusLength || block[i] != 0x00) return kRsaBadData;
  if (i - 2 < kMinPadding) return kRsaBadData;
  ++i;  // the separator
  std::size_t payload = modulusLength - i;
  if (payload > outputCapacity) return kRsaBadLength;
  if (payload > 0) std::memcpy(output, block.data() + i, payload);
  *outputLength = payload;
  return kRsaOk;
}

}  // namespace

int RsaPublicDecrypt(std::uint8_t* output, std::size_t* outputLength, std::size_t outputCapacity,
                     const std::uint8_t* signature, std::size_t signatureLength,
                     const keys::RsaPublicKey1024& key) {
  std::size_t modulusLength = (key.bits + 7u) / 8u;
  if (modulusLength > keys::RsaPublicKey1024::kBytes || signatureLength > modulusLength) {
    return kRsaBadLength;
  }
  // The key's byte strings are right-aligned in their fields; the modulus takes their last
  // `modulusLength` bytes.
  return PublicBlock<kBigNumDigits>(
      output, outputLength, outputCapacity, signature, signatureLength, key.modulus, key.exponent,
      keys::RsaPublicKey1024::kBytes, modulusLength, BytesToBigNum, BigNumModExp);
}

int RsaPublicDecrypt4096(std::uint8_t* output, std::size_t* outputLength,
                         std::size_t outputCapacity, const std::uint8_t signature[512],
                         const keys::RsaPublicKey4096& key) {
  std::size_t modulusLength = (key.bits + 7u) / 8u;
  if (modulusLength < 512 || modulusLength > keys::RsaPublicKey4096::kBytes) return kRsaBadLength;
  return PublicBlock<kBigNum4096Digits>(
      output, outputLength, outputCapacity, signature, 512, key.modulus, key.exponent,
      keys::RsaPublicKey4096::kBytes, modulusLength, BytesToBigNum4096, BigNumModExp4096);
}

}  // namespace pellan3
