// Writer of signed data packages, the packaging side of the engine's package reader: header,
// RSA-1024 signature block over the file's digest, size, marker and inner name, then the zlib
// body encrypted with AES-128-CBC. Options can also write deliberately wrong packages for tests.
// Pure functions over caller-owned values; a signing key is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DataPackage.h"
#include "core/PackageConstants.h"
#include "modsign/SigningKey.h"

namespace pellan3::pkgsign {

using Bytes = std::vector<std::uint8_t>;

struct PackageOptions {
  // Inner name stored in the signed data (at most 15 characters are written).
  std::u16string innerName;
  // Marker text stored in the signed data (at most 23 characters are written).
  std::u16string marker = datapackage::kPackageMarker;
  // Header size field.
  std::uint32_t headerSize = static_cast<std::uint32_t>(datapackage::kHeaderSize);
  // Length of the signed data inside the signature block (the reader wants 116).
  std::size_t signedDataSize = datapackage::kSignedDataSize;
  // Values stored instead of the true body length / file size.
  std::optional<std::uint32_t> bodyLength;
  std::optional<std::uint32_t> fileSize;
  // Bytes of 0xEE appended after the ciphertext (they count in the digest and the file size).
  std::size_t trailingBytes = 0;
};

// zlib (RFC 1950) compression of `content`; false when it fails.
bool CompressBody(const Bytes& content, Bytes* compressed);
// AES-128-CBC with the package key and vector over `plain`, zero-filled to whole blocks.
bool EncryptBody(const Bytes& plain, Bytes* ciphertext);

// The complete package image of `content`: compressed, encrypted, signed with `key`.
// False with *error set when compression, encryption or signing fails.
bool BuildPackage(const Bytes& content, const PackageOptions& options,
                  const modsign::SigningKey& key, Bytes* image, std::string* error);

// The build's package private key (the development key of the key set); null with *error set
// when it is not available.
std::unique_ptr<modsign::SigningKey> LoadBuildPackageKey(std::string* error);

}  // namespace pellan3::pkgsign
