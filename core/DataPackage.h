// Reader of signed data packages ("ZTDT"): a 280-byte header, an RSA-1024 signature block over
// the file's MD5 digest, size, marker and inner name, and an AES-128-CBC encrypted zlib body.
// DataPackage opens a package, verifies it and extracts the plain body into memory.
// A DataPackage belongs to one thread at a time; DecodePackageBody is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pellan3/BuildKeys.h"
#include "winsim/types.h"

namespace pellan3 {

// The file layout. Numbers are unsigned 32-bit little-endian.
namespace datapackage {
inline constexpr char kMagic[4] = {'Z', 'T', 'D', 'T'};
inline constexpr std::size_t kHeaderSize = 280;
inline constexpr std::size_t kHeaderSizeOffset = 4;
// The signature block (a big-endian number below the modulus) and the bytes read with it.
inline constexpr std::size_t kSignatureOffset = 280;
inline constexpr std::size_t kSignatureSize = 128;
inline constexpr std::size_t kSignedAreaSize = 180;
// Bytes 280 .. 459 read as zero for the digest; the body starts after them.
inline constexpr std::size_t kDigestGapOffset = 280;
inline constexpr std::size_t kDigestGapSize = 180;
inline constexpr std::size_t kBodyOffset = 460;
inline constexpr std::size_t kMinFileSize = kBodyOffset;

// The signed data that the signature block yields.
inline constexpr std::size_t kSignedDataSize = 116;
inline constexpr std::size_t kDigestOffset = 0;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kMarkerOffset = 16;
inline constexpr std::size_t kMarkerBytes = 48;
inline constexpr std::size_t kInnerNameOffset = 64;
inline constexpr std::size_t kInnerNameBytes = 32;
inline constexpr std::size_t kFileSizeOffset = 96;
inline constexpr std::size_t kBodyLengthOffset = 100;

// Characters of an inner name that count.
inline constexpr std::size_t kInnerNameChars = 15;
// Largest package file, and largest extracted body (64 MiB).
inline constexpr std::uint64_t kSizeLimit = 0x4000000;
// AES block size: the ciphertext is the body length rounded up to it.
inline constexpr std::size_t kCipherBlock = 16;

constexpr std::uint64_t CiphertextLength(std::uint32_t bodyLength) {
  return (static_cast<std::uint64_t>(bodyLength) + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
}
}  // namespace datapackage

// Decrypts `ciphertextLength` bytes (which must be exactly the body length rounded up to 16)
// with the package key and vector, inflates the first `bodyLength` plain bytes into a memory
// stream and copies the stream out. On success answers a new buffer and its size in *size;
// null when the lengths disagree, decryption or inflation fails, the inflated body exceeds
// `limit`, or memory runs out.
std::unique_ptr<BYTE[]> DecodePackageBody(const BYTE* ciphertext, std::size_t ciphertextLength,
                                          std::uint32_t bodyLength, std::uint64_t limit,
                                          DWORD* size);

class DataPackage {
 public:
  DataPackage() = default;
  ~DataPackage() { Close(); }
  DataPackage(const DataPackage&) = delete;
  DataPackage& operator=(const DataPackage&) = delete;

  // Sets the size limit (64 MiB) and the built-in package key, takes the expected inner name
  // (null: the file-name part of `path`) cut to 15 characters, and opens the file for reading
  // (shared for reading, existing files only). A file that cannot be opened leaves the package
  // closed; every later step then fails.
  void Open(LPCWSTR path, LPCWSTR expectedInnerName);

  // 1 when the package is verified (header, signature, marker, size, inner name and digest),
  // 0 when any check fails or the file cannot be read in full. VerifySafe also turns any
  // exception while verifying into 0.
  int Verify();
  int VerifySafe();

  // The extracted plain body, its size in *size (when given). The first successful call
  // extracts and keeps the buffer (owned by the package until Close); later calls answer the
  // same buffer. Null when the package is not open or not verified, the ciphertext length is not
  // the body length rounded up to 16, a read is short, or decoding fails. ExtractSafe also turns
  // any exception while extracting into null.
  BYTE* Extract(DWORD* size);
  BYTE* ExtractSafe(DWORD* size);

  // Closes the file and frees the extracted body (pointers to it become invalid).
  void Close();

  // Replaces the key that signatures are checked with (after Open; for tests of key handling).
  void SetKeyForTesting(const keys::RsaPublicKey1024* key) { key_ = key; }

 private:
  bool ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t length) const;
  bool FileSize(std::uint64_t* size) const;
  bool CheckSignedBlock(const BYTE* block);
  bool CheckDigest();

  HANDLE file_ = INVALID_HANDLE_VALUE;
  BYTE signedArea_[datapackage::kSignedAreaSize] = {};
  BYTE header_[datapackage::kHeaderSize] = {};
  std::u16string expectedName_;
  std::unique_ptr<BYTE[]> body_;
  DWORD bodySize_ = 0;
  std::uint32_t verified_ = 0;
  const keys::RsaPublicKey1024* key_ = nullptr;
  std::uint64_t sizeLimit_ = 0;
};

}  // namespace pellan3
