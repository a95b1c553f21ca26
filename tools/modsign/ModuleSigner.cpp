/*
 * Builds three kinds of signature record inside a PE image in memory and signs each over a digest
 * of that image. Each public function reads the layout, picks a key, puts its record in place,
 * digests the image with the changeable fields dropped or zeroed, copies the signature in and
 * writes the checksum last. To keep all three valid in one file, add the resource record first,
 * then the trailer, then certificate records, since the later digests cover the earlier records.
 * The functions share no state, but they may already have changed the image when they return
 * false.
 */
#include "modsign/ModuleSigner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "pebuilder/PeLayout.h"

namespace pellan3::modsign {
namespace {

using pe::Load16;
using pe::Load32;
using pe::PeLayout;
using pe::Store16;
using pe::Store32;

// The bytes before the signature: length (4), revision (2), type (2), kind (2) and the length of
// the signature item (2).
constexpr std::size_t kRecordSignature = 12;
constexpr std::size_t kMarkerRangeLength = 144;
constexpr std::size_t kTrailerKeyIdOffset = 132;
// The signature fills bytes 144 to 655 and the end magic 660 to 663, which closes the 664-byte
// trailer.
constexpr std::size_t kTrailerSignatureOffset = 144;
constexpr std::size_t kTrailerSignatureSize = 512;
constexpr std::size_t kTrailerEndMagicOffset = 660;
constexpr std::uint16_t kFillerTag = 0x00FF;  // an attribute the verifier skips
constexpr std::uint8_t kDigestInfoPrefix[] = {0x30, 0x2D, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x20};

// A byte range of the file that the digest leaves out or reads as zeros.
struct Range {
  std::size_t offset;
  std::size_t length;
  bool zeroed;
};

// The digest of image[0 .. end) with the ranges applied, then `tail`.
Bytes Digest(const EVP_MD* md, const Bytes& image, std::size_t end, const std::vector<Range>& ranges,
             const Bytes& tail = {}) {
  Bytes input(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end));
  // Bytes are marked first and removed in one pass afterwards, so the range offsets stay valid and
  // overlapping ranges do no harm. With end 10, a dropped range of 4 bytes and a tail of 3, the
  // digest runs over 9 bytes.
  std::vector<bool> dropped(end, false);
  for (const Range& r : ranges) {
    // Parts of a range at or beyond `end` are ignored. `end` itself must not exceed the image
    // size.
    for (std::size_t i = r.offset; i < r.offset + r.length && i < end; ++i) {
      if (r.zeroed) {
        input[i] = 0;
      } else {
        dropped[i] = true;
      }
    }
  }
  Bytes kept;
  for (std::size_t i = 0; i < end; ++i) {
    if (!dropped[i]) kept.push_back(input[i]);
  }
  kept.insert(kept.end(), tail.begin(), tail.end());
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(kept.data(), kept.size(), digest.data(), &length, md, nullptr);
  // Trims the buffer from the largest possible size to the real one: 16 bytes for MD5, 32 for
  // SHA-256.
  digest.resize(length);
  return digest;
}

bool Layout(const Bytes& image, PeLayout* layout, std::string* error) {
  auto read = pe::ReadPeLayout(image);
  if (!read) {
    *error = "not a PE image";
    return false;
  }
  *layout = *read;
  return true;
}

// The carrier's own key, or the one the options name instead; null with `error` when not loaded.
const SigningKey* ChooseKey(int carrierKey, const SignerKeys& keys, const SignOptions& options,
                            std::string* error) {
  int key = options.signWithKey != 0 ? options.signWithKey : carrierKey;
  // The range is tested before the array is indexed, so a bad signWithKey ends in an error and not
  // in a read outside the array.
  if (key < 1 || key > 4 || !keys.module[static_cast<std::size_t>(key - 1)]) {
    *error = "module key " + std::to_string(key) + " not loaded";
    return nullptr;
  }
  return &keys.Key(key);
}

// Signs `digest`, with its last bit flipped first when the options ask for a corrupt one.
bool SignDigest(Bytes digest, const SigningKey& key, const SignOptions& options, Bytes* signature,
                std::string* error) {
  // `digest` is a copy, so the caller's bytes stay as they were.
  if (options.corruptDigest && !digest.empty()) digest.back() ^= 0x01;
  return key.Sign(digest, signature, error);
}

// Must be the last change to the image, because the checksum covers the signature as well. The
// signatures survive it, since each digest drops or zeroes the checksum field.
bool FinishChecksum(Bytes& image, const SignOptions& options, std::string* error) {
  if (!pe::UpdatePeChecksum(image)) {
    *error = "not a PE image";
    return false;
  }
  if (options.wrongChecksum) {
    auto layout = pe::ReadPeLayout(image);
    Store32(image, layout->checksumOffset, Load32(image, layout->checksumOffset) + 1);
  }
  return true;
}

// New records are appended at the end of the file, which extends the table only if nothing follows
// it. The sum is made in size_t so that two large 32-bit values do not wrap on 64-bit builds. An
// image without a table passes.
bool TableEndsFile(const PeLayout& layout, const Bytes& image, std::string* error) {
  if (layout.certTableSize != 0 &&
      static_cast<std::size_t>(layout.certTableOffset) + layout.certTableSize != image.size()) {
    *error = "the certificate table does not end the file";
    return false;
  }
  return true;
}

void AppendText(Bytes& items, std::uint16_t tag, const std::u16string& text) {
  pe::Append16(items, tag);
  // The length counts the 4-byte item header and the closing zero: "ab" takes 4 + 2 * 3 = 10
  // bytes.
  pe::Append16(items, static_cast<std::uint32_t>(4 + 2 * (text.size() + 1)));
  for (char16_t c : text) pe::Append16(items, c);
  pe::Append16(items, 0);
}

void AppendValue(Bytes& items, std::uint16_t tag, std::uint64_t value) {
  pe::Append16(items, tag);
  // 4 bytes of header and 8 of value, with the low half written first.
  pe::Append16(items, 12);
  pe::Append32(items, static_cast<std::uint32_t>(value));
  pe::Append32(items, static_cast<std::uint32_t>(value >> 32));
}

// Items come out in a fixed order: texts, value, expiry, then the raw ones. An unset text is
// skipped, while one set to an empty string still yields a 6-byte item.
Bytes EncodeAttributes(const RecordAttributes& attributes) {
  Bytes items;
  for (std::size_t i = 0; i < attributes.texts.size(); ++i) {
    if (attributes.texts[i]) AppendText(items, static_cast<std::uint16_t>(4 + i), *attributes.texts[i]);
  }
  if (attributes.value) AppendValue(items, 8, *attributes.value);
  if (attributes.expiry) AppendValue(items, 9, *attributes.expiry);
  for (const auto& [tag, value] : attributes.raw) {
    pe::Append16(items, tag);
    pe::Append16(items, static_cast<std::uint32_t>(4 + value.size()));
    items.insert(items.end(), value.begin(), value.end());
  }
  return items;
}

}  // namespace

bool AddCertificateRecord(Bytes& image, int kind, const SignerKeys& keys, const SignOptions& options,
                          std::string* error) {
  PeLayout layout;
  if (!Layout(image, &layout, error) || !TableEndsFile(layout, image, error)) return false;
  const SigningKey* key = ChooseKey(kind == 1 ? 1 : 2, keys, options, error);
  if (key == nullptr) return false;
  // Taken from the key before anything is signed, so the record can be laid out with zeros where
  // the signature will go.
  std::size_t signatureLength = key->ModulusBytes();

  Bytes attributes = EncodeAttributes(options.attributes);
  std::size_t length = kRecordSignature + signatureLength + attributes.size();
  // A length that is a multiple of 8 gets no padding. A 128-byte signature with 12 bytes of
  // attributes gives 12 + 128 + 12 = 152; the 5-byte filler makes it 157, leaving 3 padding bytes
  // up to 160.
  if (options.paddingByte != 0 && length % 8 == 0) {
    // Make room for padding that can carry the non-zero byte.
    Bytes filler;
    pe::Append16(filler, kFillerTag);
    pe::Append16(filler, 5);
    filler.push_back(0);
    attributes.insert(attributes.end(), filler.begin(), filler.end());
    length += filler.size();
  }
  Bytes record(length, 0);
  // The stored length leaves out the padding; readers round it up to 8 to find the next entry, as
  // the loop below does.
  Store32(record, 0, static_cast<std::uint32_t>(length));
  Store16(record, 4, kCertRevision);
  Store16(record, 6, kCertTypeMaker);
  Store16(record, 8, static_cast<std::uint32_t>(kind));
  // Counts the item's own 4 header bytes, so a 128-byte signature is stored as 132.
  Store16(record, 10, static_cast<std::uint32_t>(4 + signatureLength));
  std::copy(attributes.begin(), attributes.end(),
            record.begin() + static_cast<std::ptrdiff_t>(kRecordSignature + signatureLength));

  // Append the record (and its padding) to the table at the end of the file.
  std::size_t tableOffset = layout.certTableSize != 0 ? layout.certTableOffset : pe::AlignUp(image.size(), 8);
  // Without a table this fills the file with zeros up to the next multiple of 8, so 1,001 bytes
  // put the table at 1,008. With one the size stays the same, as TableEndsFile has made sure.
  image.resize(tableOffset + layout.certTableSize, 0);
  std::size_t recordOffset = image.size();
  image.insert(image.end(), record.begin(), record.end());
  image.resize(pe::AlignUp(image.size(), 8), options.paddingByte);
  // The directory size includes the padding of the last record.
  pe::WriteCertificateDirectory(image, layout, static_cast<std::uint32_t>(tableOffset),
                                static_cast<std::uint32_t>(image.size() - tableOffset));

  // The digest leaves out the checksum, the certificate directory and every maker's entry.
  std::vector<Range> ranges = {{layout.checksumOffset, 4, false}, {layout.certDirOffset, 8, false}};
  for (std::size_t at = tableOffset; at + 8 <= image.size();) {
    std::size_t entryLength = Load32(image, at);
    // A length below 8 cannot hold an entry header, and 0 would keep the loop on the same spot for
    // ever.
    if (entryLength < 8) break;
    std::size_t padded = pe::AlignUp(entryLength, 8);
    // Dropping these entries whole, the new one included, lets further maker's records be added
    // without breaking earlier ones. Entries of other types stay in the digest, so they must be in
    // place before this record is signed.
    if (Load16(image, at + 6) == kCertTypeMaker) ranges.push_back({at, padded, false});
    at += padded;
  }
  // The record itself is dropped from the image, so its attributes are passed as the tail to bring
  // them under the signature.
  Bytes digest = Digest(EVP_md5(), image, image.size(), ranges, attributes);
  Bytes signature;
  if (!SignDigest(digest, *key, options, &signature, error)) return false;
  std::copy(signature.begin(), signature.end(),
            image.begin() + static_cast<std::ptrdiff_t>(recordOffset + kRecordSignature));
  return FinishChecksum(image, options, error);
}

bool AddResourceRecord(Bytes& image, const SignerKeys& keys, const SignOptions& options,
                       std::string* error) {
  PeLayout layout;
  if (!Layout(image, &layout, error)) return false;
  auto resource = pe::FindResource(image, layout, pe::ResourceName::Id(pe::kResourceTypeRcData),
                                   pe::ResourceName::Id(kResourceRecordId));
  if (!resource || resource->size != kResourceRecordSize) {
    *error = "no RT_RCDATA resource 721 of 128 bytes";
    return false;
  }
  const SigningKey* key = ChooseKey(3, keys, options, error);
  if (key == nullptr) return false;
  // The digest stops where the resource data begins, so the signature never covers itself. Data
  // added behind it later leaves this record valid, because the directory entry that changes is
  // read as zeros.
  Bytes digest = Digest(EVP_md5(), image, resource->offset,
                        {{layout.checksumOffset, 4, true}, {layout.certDirOffset, 8, true}});
  Bytes signature;
  if (!SignDigest(digest, *key, options, &signature, error)) return false;
  // Checked before the copy, as a longer signature would overwrite the bytes after the resource;
  // the image is still unchanged here.
  if (signature.size() != kResourceRecordSize) {
    *error = "the resource record needs a 1,024-bit key";
    return false;
  }
  std::copy(signature.begin(), signature.end(), image.begin() + static_cast<std::ptrdiff_t>(resource->offset));
  return FinishChecksum(image, options, error);
}

bool AddTrailerRecord(Bytes& image, const SignerKeys& keys, const SignOptions& options,
                      std::string* error) {
  PeLayout layout;
  if (!Layout(image, &layout, error) || !TableEndsFile(layout, image, error)) return false;
  const SigningKey* key = ChooseKey(4, keys, options, error);
  if (key == nullptr) return false;
  // The trailer goes where the table starts now, or at the end of the file.
  std::size_t trailerOffset = layout.certTableSize != 0 ? layout.certTableOffset : image.size();
  Bytes trailer(kTrailerSize, 0);
  std::memcpy(trailer.data(), "olWc", 4);
  Store16(trailer, kTrailerKeyIdOffset, options.trailerKeyId);
  std::memcpy(trailer.data() + kTrailerEndMagicOffset, "=82b", 4);
  // The offsets in `layout` for the header fields stay right because they lie before this point;
  // only the table moves.
  image.insert(image.begin() + static_cast<std::ptrdiff_t>(trailerOffset), trailer.begin(), trailer.end());
  if (layout.certTableSize != 0) {
    // The table has moved by 664 bytes but kept its size, so only its offset changes.
    pe::WriteCertificateDirectory(image, layout, static_cast<std::uint32_t>(trailerOffset + kTrailerSize),
                                  layout.certTableSize);
  }

  std::vector<Range> ranges = {{layout.checksumOffset, 4, true},
                               {layout.certDirOffset, 8, true},
                               {trailerOffset + kTrailerSignatureOffset, kTrailerSignatureSize, true}};
  // For 32-bit native images with the marker and an INIT section, 144 bytes from the marker offset
  // are read as zeros too, so their content does not affect the signature.
  if (!layout.pe32plus && layout.subsystem == pe::kSubsystemNative && layout.hasMarker &&
      layout.HasSection("INIT")) {
    ranges.push_back({pe::kMarkerOffset, kMarkerRangeLength, true});
  }
  // Ends with the trailer and leaves out the certificate table, so certificate records can be
  // added later without breaking this signature. The key id and both magics are covered.
  Bytes hash = Digest(EVP_sha256(), image, trailerOffset + kTrailerSize, ranges);
  Bytes digestInfo(std::begin(kDigestInfoPrefix), std::end(kDigestInfoPrefix));
  digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
  Bytes signature;
  if (!SignDigest(digestInfo, *key, options, &signature, error)) return false;
  // 512 bytes is a 4,096-bit signature; another size would not fit the field. The trailer is
  // already in the image at this point, so a caller should discard the image on failure.
  if (signature.size() != kTrailerSignatureSize) {
    *error = "the trailer record needs a 4,096-bit key";
    return false;
  }
  std::copy(signature.begin(), signature.end(),
            image.begin() + static_cast<std::ptrdiff_t>(trailerOffset + kTrailerSignatureOffset));
  return FinishChecksum(image, options, error);
}

}  // namespace pellan3::modsign
