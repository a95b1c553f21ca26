// The RSA public operation with block-type-1 unpadding: what it accepts, and its 1025 / 1030
// refusals, on blocks made with the build's private keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pellan3/BuildKeys.h"
#include "pellan3/TestKeyPaths.h"
#include "core/RsaPublic.h"

namespace pellan3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The raw private operation (no padding) on a block of the modulus length; empty when the key
// is not available.
Bytes RawPrivate(const char* pemPath, const Bytes& block) {
  std::FILE* file = std::fopen(pemPath, "rb");
  // Without a readable key the result is empty, and the callers that compare the signature's size
  // with the modulus length then fail there.
  if (file == nullptr) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The buffer gets the full modulus length, since a signature without padding is as long as the
  // modulus.
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t length = out.size();
  // The chain stops at the first failing step, so a null context is not passed on to the later
  // calls.
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_sign(ctx, out.data(), &length, block.data(), block.size()) == 1;
  // Both objects are freed before the result is looked at, so the failure path leaks nothing.
  // Freeing a null context does nothing.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// 00 01, `ffCount` bytes of 0xFF, `separator`, then the payload, filling `size` bytes.
Bytes Block(std::size_t size, std::uint8_t second, std::size_t ffCount, std::uint8_t separator) {
  // The first byte stays 00, which keeps the block's number below a modulus of the same length, as
  // the raw operation requires.
  Bytes b(size, 0);
  b[1] = second;
  // The bounds allow a block without a separator: with size 128 and ffCount 126 the padding fills
  // bytes 2 to 127 and the next line writes nothing.
  for (std::size_t i = 0; i < ffCount && 2 + i < size; ++i) b[2 + i] = 0xFF;
  if (2 + ffCount < size) b[2 + ffCount] = separator;
  // The payload is size - 3 - ffCount bytes long. For 128 and 109 it is 16 bytes, at positions 112
  // to 127.
  for (std::size_t i = 3 + ffCount; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

class RsaPublicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body. It covers the whole fixture, including the tests
    // that sign nothing.
    if (*keys::kModuleKey1PrivatePem == 0 || *keys::kModuleKey4PrivatePem == 0) {
      GTEST_SKIP() << "the build's private keys are not available";
    }
  }
};

struct BlockCase {
  const char* name;
  std::uint8_t second;
  std::size_t ffCount;  // 0xFF bytes after 00 01
  std::uint8_t separator;
  std::size_t capacity;
  int expected;
};

// Pins the limits of the unpadding: at least eight 0xFF bytes, then a zero byte, then a payload no
// longer than the capacity. An empty payload with capacity 0 is valid, while 16 bytes into a
// capacity of 15 is a length error and not bad data.
TEST_F(RsaPublicTest, UnpaddingTable) {
  const std::size_t k = 128;
  const BlockCase cases[] = {
      {"md5 payload", 0x01, k - 3 - 16, 0x00, 16, kRsaOk},
      {"shortest padding", 0x01, 8, 0x00, k, kRsaOk},
      {"empty payload", 0x01, k - 3, 0x00, 0, kRsaOk},
      {"seven bytes of padding", 0x01, 7, 0x00, k, kRsaBadData},
      {"block type 2", 0x02, 20, 0x00, k, kRsaBadData},
      {"no separator", 0x01, k - 2, 0x00, k, kRsaBadData},
      {"non-zero byte after the padding", 0x01, 20, 0x05, k, kRsaBadData},
      {"payload above the capacity", 0x01, k - 3 - 16, 0x00, 15, kRsaBadLength},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = Block(k, c.second, c.ffCount, c.separator);
    Bytes signature = RawPrivate(keys::kModuleKey1PrivatePem, block);
    ASSERT_EQ(signature.size(), k);
    Bytes out(k + 1, 0);
    // An impossible length to start with, so a successful row shows that the call wrote it.
    std::size_t length = 9999;
    EXPECT_EQ(RsaPublicDecrypt(out.data(), &length, c.capacity, signature.data(), signature.size(),
                               keys::kModuleKey1),
              c.expected);
    if (c.expected == kRsaOk) {
      std::size_t payload = k - 3 - c.ffCount;
      ASSERT_EQ(length, payload);
      // The payload is the tail of the block, so the output is compared with the block's last
      // bytes.
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(payload),
                             block.end() - static_cast<std::ptrdiff_t>(payload)));
    }
  }
}

TEST_F(RsaPublicTest, ValueNotBelowTheModulusIsBadData) {
  Bytes out(128);
  std::size_t length = 0;
  const auto& key = keys::kModuleKey1;
  // The modulus itself is the smallest value that must be refused, which makes this the exact
  // boundary.
  EXPECT_EQ(RsaPublicDecrypt(out.data(), &length, out.size(), key.modulus, 128, key), kRsaBadData);
  const Bytes above(128, 0xFF);  // an odd modulus is never all ones
  EXPECT_EQ(RsaPublicDecrypt(out.data(), &length, out.size(), above.data(), 128, key), kRsaBadData);
}

TEST_F(RsaPublicTest, SignatureLongerThanTheModulusIsBadLength) {
  Bytes block = Block(128, 0x01, 109, 0x00);
  Bytes signature = RawPrivate(keys::kModuleKey1PrivatePem, block);
  // The extra zero byte leaves the number unchanged, so the refusal can only come from the length.
  signature.insert(signature.begin(), 0x00);  // same value, 129 bytes
  Bytes out(128);
  std::size_t length = 0;
  EXPECT_EQ(RsaPublicDecrypt(out.data(), &length, out.size(), signature.data(), signature.size(),
                             keys::kModuleKey1),
            kRsaBadLength);
}

TEST_F(RsaPublicTest, ShorterSignatureIsReadAsANumberWithLeadingZeros) {
  // Find a payload whose signature starts with a zero byte, then pass it without that byte.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    Bytes block = Block(128, 0x01, 109, 0x00);
    // The last two payload bytes carry the attempt number, so each round signs a different block.
    // Attempt 300 is 0x012C and gives 0x01 and 0x2C.
    block[127] = static_cast<std::uint8_t>(attempt);
    block[126] = static_cast<std::uint8_t>(attempt >> 8);
    Bytes signature = RawPrivate(keys::kModuleKey1PrivatePem, block);
    ASSERT_EQ(signature.size(), 128u);
    // About one signature in 128 to 256 starts with a zero byte, so 2000 attempts make a miss very
    // unlikely.
    if (signature[0] != 0) continue;
    Bytes out(128);
    std::size_t length = 0;
    ASSERT_EQ(RsaPublicDecrypt(out.data(), &length, out.size(), signature.data() + 1, 127,
                               keys::kModuleKey1),
              kRsaOk);
    EXPECT_EQ(length, 16u);
    // The payload is 16 bytes, so out[15] is the block's last byte, the one that changed with the
    // attempt.
    EXPECT_EQ(out[15], block[127]);
    return;
  }
  ADD_FAILURE() << "no signature with a leading zero byte found";
}

TEST_F(RsaPublicTest, KeyLongerThanItsFieldIsBadLength) {
  keys::RsaPublicKey1024 key = keys::kModuleKey1;
  // 1032 bits are 129 bytes, one more than the modulus field holds. The change is made on a copy
  // of the key.
  key.bits = 1032;
  Bytes out(128), signature(128, 1);
  std::size_t length = 0;
  EXPECT_EQ(RsaPublicDecrypt(out.data(), &length, out.size(), signature.data(), 128, key),
            kRsaBadLength);
}

TEST_F(RsaPublicTest, Operation4096) {
  Bytes block = Block(512, 0x01, 512 - 3 - 47, 0x00);
  Bytes signature = RawPrivate(keys::kModuleKey4PrivatePem, block);
  // RsaPublicDecrypt4096 takes no signature length, so the buffer must be known to hold 512 bytes
  // before it is passed.
  ASSERT_EQ(signature.size(), 512u);
  Bytes out(47);
  std::size_t length = 0;
  ASSERT_EQ(RsaPublicDecrypt4096(out.data(), &length, out.size(), signature.data(), keys::kModuleKey4),
            kRsaOk);
  EXPECT_EQ(length, 47u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), block.end() - 47));

  // A payload above the caller's room, a corrupted signature, and a modulus under 512 bytes.
  EXPECT_EQ(RsaPublicDecrypt4096(out.data(), &length, 46, signature.data(), keys::kModuleKey4),
            kRsaBadLength);
  // One flipped bit turns the recovered block into an unrelated number, which no longer has the
  // expected padding.
  signature[300] ^= 0x40;
  EXPECT_EQ(RsaPublicDecrypt4096(out.data(), &length, out.size(), signature.data(), keys::kModuleKey4),
            kRsaBadData);
  keys::RsaPublicKey4096 shortKey = keys::kModuleKey4;
  // 4088 bits are 511 bytes. The signature is still the corrupted one, so a length error here
  // shows that the key size is judged before the padding.
  shortKey.bits = 4088;
  EXPECT_EQ(RsaPublicDecrypt4096(out.data(), &length, out.size(), signature.data(), shortKey),
            kRsaBadLength);
}

}  // namespace
}  // namespace pellan3
