// The RSA public-key operation with PKCS#1 v1.5 block type 1 unpadding, as used to check the
// maker's signatures. Error codes are those of the RSAREF reference implementation.
// Plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pellan3/BuildKeys.h"

namespace pellan3 {

inline constexpr int kRsaOk = 0;
inline constexpr int kRsaBadData = 1025;    // value not below the modulus, or wrong padding
inline constexpr int kRsaBadLength = 1030;  // signature, modulus or payload of a wrong length

// Raises the big-endian `signature` to the key's public exponent modulo its modulus and strips the
// block-type-1 padding (0x00 0x01, at least eight 0xFF, 0x00). On success (kRsaOk) the payload is
// in output[0 .. *outputLength). kRsaBadLength when the signature is longer than the modulus, the
// key's modulus is longer than 128 bytes or the payload exceeds `outputCapacity`; kRsaBadData when
// the signature is not below the modulus or the padding is wrong.
int RsaPublicDecrypt(std::uint8_t* output, std::size_t* outputLength, std::size_t outputCapacity,
                     const std::uint8_t* signature, std::size_t signatureLength,
                     const keys::RsaPublicKey1024& key);

// The 4,096-bit operation: always reads 512 signature bytes. kRsaBadLength also when the key's
// modulus is shorter than 512 bytes.
int RsaPublicDecrypt4096(std::uint8_t* output, std::size_t* outputLength,
                         std::size_t outputCapacity, const std::uint8_t signature[512],
                         const keys::RsaPublicKey4096& key);

}  // namespace pellan3
