// The module-signature test signer: puts one of the maker's three signature carriers into a PE
// file held in memory (a certificate-table record, the embedded RT_RCDATA resource record, or the
// trailer record before the certificate table), signed with the packaging side's private keys
// over exactly the bytes the verifier digests, with options for deliberately broken variants.
// Plain functions on caller-owned images; safe from any thread on distinct images and keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modsign/SigningKey.h"

namespace pellan3::modsign {

inline constexpr std::uint16_t kResourceRecordId = 721;
inline constexpr std::size_t kResourceRecordSize = 128;
inline constexpr std::size_t kTrailerSize = 664;
inline constexpr std::uint16_t kCertTypeMaker = 0xF000;
inline constexpr std::uint16_t kCertRevision = 0x0100;

// Attribute items of a certificate-table record.
struct RecordAttributes {
  std::array<std::optional<std::u16string>, 4> texts;  // tags 4-7 (written zero-terminated)
  std::optional<std::uint64_t> value;                  // tag 8
  std::optional<std::uint64_t> expiry;                 // tag 9, a FILETIME value
  std::vector<std::pair<std::uint16_t, Bytes>> raw;    // further items (tag, value), in order
};

struct SignOptions {
  RecordAttributes attributes;
  // Deliberate faults, for tests of the verifier.
  bool wrongChecksum = false;   // the stored checksum is one above the real one
  std::uint8_t paddingByte = 0; // the bytes padding the record to 8 (a non-zero value makes sure
                                //   there are some)
  std::uint16_t trailerKeyId = 1;
  bool corruptDigest = false;   // the signed digest has one bit flipped
  int signWithKey = 0;          // 0: the carrier's own key; 1-4: that module key instead
};

// Appends a certificate-table record of `kind` (1-3; others are written as given) to the
// certificate table (created at the end of the file when absent; an existing one must end the
// file), signs it (key 1 for kind 1, key 2 otherwise) and fixes the checksum.
// False with `error` set for an image without a valid layout, a table not at the end, or a
// signing failure.
bool AddCertificateRecord(Bytes& image, int kind, const SignerKeys& keys, const SignOptions& options,
                          std::string* error);

// Signs the image's RT_RCDATA resource 721 (first language, which must be 128 bytes) in place
// with key 3 and fixes the checksum. False with `error` set when the resource is missing.
bool AddResourceRecord(Bytes& image, const SignerKeys& keys, const SignOptions& options,
                       std::string* error);

// Inserts the 664-byte trailer record just before the certificate table (at the end of the file
// when there is none), moves the table, signs the record with key 4 and fixes the checksum.
// Add the trailer before a certificate-table record: the record's digest covers the trailer.
bool AddTrailerRecord(Bytes& image, const SignerKeys& keys, const SignOptions& options,
                      std::string* error);

}  // namespace pellan3::modsign
