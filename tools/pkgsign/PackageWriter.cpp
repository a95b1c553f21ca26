/*
 * Builds a signed package image in memory. BuildPackage compresses the content, encrypts it,
 * places it after a zeroed header and hashes the whole image with MD5. The digest, names and sizes
 * then go into a separate block, and only the signature over that block is stored in the image.
 * Failures of compression or encryption come back as false and end the build.
 */
#include "pkgsign/PackageWriter.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pellan3/TestKeyPaths.h"

namespace pellan3::pkgsign {
namespace {

using namespace datapackage;

void PutU32(std::uint8_t* at, std::uint32_t value) {
  // Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes `text` as zero-terminated UTF-16LE into a field of `bytes` bytes (cut to fit).
void PutWide(std::uint8_t* at, std::size_t bytes, const std::u16string& text) {
  // One unit stays free for the terminator, so an 8-byte field takes at most 3 units. No zero is
  // written here: the caller must pass a zeroed field of at least 2 bytes.
  std::size_t units = std::min(text.size(), bytes / 2 - 1);
  for (std::size_t i = 0; i < units; ++i) {
    at[2 * i] = static_cast<std::uint8_t>(text[i]);
    at[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
}

}  // namespace

bool CompressBody(const Bytes& content, Bytes* compressed) {
  // The worst-case size lets compress2 finish in one call, which then replaces length with the
  // size really used.
  uLongf length = compressBound(static_cast<uLong>(content.size()));
  compressed->assign(length, 0);
  if (compress2(compressed->data(), &length, content.data(), static_cast<uLong>(content.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  compressed->resize(length);
  return true;
}

bool EncryptBody(const Bytes& plain, Bytes* ciphertext) {
  Bytes padded = plain;
  // Zero padding carries no count of its own, so BuildPackage records the unpadded length in the
  // signed block.
  padded.resize(static_cast<std::size_t>(CiphertextLength(static_cast<std::uint32_t>(plain.size()))),
                0);
  BYTE key[kAesBytes];
  BYTE iv[kAesBytes];
  BuildPackageAesKey(key);
  BuildPackageAesIv(iv);
  ciphertext->assign(padded.size() + kCipherBlock, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  int tail = 0;
  // OpenSSL's own padding is off because the input is already padded; left on, it would add a
  // block and fail the final size check.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  if (ok && !padded.empty()) {
    ok = EVP_EncryptUpdate(ctx, ciphertext->data(), &out, padded.data(),
                           static_cast<int>(padded.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, ciphertext->data() + out, &tail) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  ciphertext->resize(ok ? static_cast<std::size_t>(out + tail) : 0);
  return ok && ciphertext->size() == padded.size();
}

bool BuildPackage(const Bytes& content, const PackageOptions& options,
                  const modsign::SigningKey& key, Bytes* image, std::string* error) {
  Bytes compressed;
  Bytes ciphertext;
  if (!CompressBody(content, &compressed)) {
    *error = "compression failed";
    return false;
  }
  if (!EncryptBody(compressed, &ciphertext)) {
    *error = "encryption failed";
    return false;
  }
  // The signature area must stay zero until the digest is taken, and the magic and header size
  // must be in place before it.
  image->assign(kBodyOffset, 0);
  image->insert(image->end(), ciphertext.begin(), ciphertext.end());
  image->insert(image->end(), options.trailingBytes, 0xEE);
  if (image->size() > 0xFFFFFFFFull) {
    *error = "package too large";
    return false;
  }
  std::memcpy(image->data(), kMagic, sizeof(kMagic));
  PutU32(image->data() + kHeaderSizeOffset, options.headerSize);

  // The digest covers the whole file with the signature area read as zero.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(image->data(), image->size(), digest, &digestLength, EVP_md5(), nullptr) != 1 ||
      digestLength != kDigestSize) {
    *error = "digest failed";
    return false;
  }
  // At least kSignedDataSize bytes, so the fixed-offset writes fit even when a shorter block is
  // requested; the later resize cuts or zero-extends it.
  Bytes signedData(std::max(options.signedDataSize, kSignedDataSize), 0);
  std::memcpy(signedData.data() + kDigestOffset, digest, kDigestSize);
  PutWide(signedData.data() + kMarkerOffset, kMarkerBytes, options.marker);
  PutWide(signedData.data() + kInnerNameOffset, kInnerNameBytes,
          options.innerName.substr(0, kInnerNameChars));
  PutU32(signedData.data() + kFileSizeOffset,
         options.fileSize.value_or(static_cast<std::uint32_t>(image->size())));
  PutU32(signedData.data() + kBodyLengthOffset,
         options.bodyLength.value_or(static_cast<std::uint32_t>(compressed.size())));
  signedData.resize(options.signedDataSize);

  Bytes signature;
  if (!key.Sign(signedData, &signature, error)) return false;
  if (signature.size() != kSignatureSize) {
    *error = "the key is not RSA-1024";
    return false;
  }
  // Written last, since the digest counts this area as zero.
  std::copy(signature.begin(), signature.end(), image->begin() + kSignatureOffset);
  return true;
}

std::unique_ptr<modsign::SigningKey> LoadBuildPackageKey(std::string* error) {
  // An empty PEM string means no key: the result is null, with *error set.
  if (keys::kPackageKeyPrivatePem[0] == 0) {
    *error = "the build's package private key is not available";
    return nullptr;
  }
  return modsign::SigningKey::LoadPem(keys::kPackageKeyPrivatePem, error);
}

}  // namespace pellan3::pkgsign
