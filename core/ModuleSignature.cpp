/*
 * Checks a file's signature in one of three forms: a trailer record, the maker's entry in the
 * certificate table, or an embedded resource record, looked for in that order. Verify picks the
 * form and collects its facts in a local block; the matching Check function digests the file with
 * DigestImage, decrypts the signature with a public key and compares the two. The return value
 * tells whether the check could be carried out and the verdict what it found, so a bad signature
 * still returns 1.
 */
#include "core/ModuleSignature.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "pellan3/BuildKeys.h"
#include "core/FileWindow.h"
#include "core/ImageDigest.h"
#include "core/RsaPublic.h"
#include "core/SignatureError.h"
#include "core/SignedImage.h"
#include "winsim/error.h"
#include "winsim/time.h"

namespace pellan3::ModuleSignature {
namespace {

// Used when the caller passes no info block; an entry above 8,192 bytes then fails as too large.
constexpr std::size_t kInternalBufferSize = 8 * 1024;
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kSha256Size = 32;

// Keys of the trailer record by key id; only id 1 exists.
struct TrailerKey {
  std::uint32_t keyId;
  const keys::RsaPublicKey4096* key;
  std::uint32_t size;
};
constexpr TrailerKey kTrailerKeys[] = {{1, &keys::kModuleKey4, sizeof(keys::RsaPublicKey4096)}};

// The DigestInfo the trailer signature carries: the algorithm identifier 1.3.14.3.2.26 with NULL
// parameters, then a 32-byte OCTET STRING holding the SHA-256 value.
constexpr BYTE kTrailerDigestInfoPrefix[] = {0x30, 0x2D, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x20};
// 15 prefix bytes and 32 digest bytes make 47. CheckTrailer accepts a decrypted payload of exactly
// this length.
constexpr std::size_t kTrailerDigestInfoSize = sizeof kTrailerDigestInfoPrefix + kSha256Size;
static_assert(kTrailerDigestInfoSize == 47);

// Certificate-table record fields.
constexpr std::size_t kRecordKind = 8;
constexpr std::size_t kRecordBlockLength = 10;
constexpr std::size_t kRecordSignature = 12;
constexpr std::uint16_t kAttributeTextFirst = 4;
constexpr std::uint16_t kAttributeTextLast = 7;
constexpr std::uint16_t kAttributeValue = 8;
constexpr std::uint16_t kAttributeExpiry = 9;
// An attribute item is a 16-bit tag, a 16-bit length that counts this header too, and the value.
// The minimum of 5 thus means at least one value byte, and 12 means an 8-byte number.
constexpr std::size_t kAttributeHeader = 4;
constexpr std::size_t kAttributeMinLength = 5;
constexpr std::size_t kAttributeValueLength = 12;

// Where the parts of a record lie, as offsets into the buffer it was read into.
struct ParsedRecord {
  std::uint16_t kind = 0;
  std::size_t signatureOffset = 0;
  std::size_t signatureLength = 0;
  std::size_t attributesOffset = 0;
};

// Parses the record in info->buffer[0 .. length) into `record` and the block's attribute words.
bool ParseCertificateRecord(std::size_t length, SignatureInfo* info, ParsedRecord* record) {
  const BYTE* r = info->buffer;
  if (length < kRecordSignature || LoadLe16(r + 4) != kCertRevision ||
      LoadLe16(r + 6) != kCertTypeMaker) {
    return false;
  }
  std::uint16_t kind = LoadLe16(r + kRecordKind);
  std::size_t block = LoadLe16(r + kRecordBlockLength);
  // The block length counts from offset 8 and includes the kind and length words, so it must
  // exceed 4 to leave any signature. With a block of 132, the signature is 128 bytes at offset 12
  // and the attributes start at 140. The length check above keeps length - 8 from wrapping.
  if (kind < 1 || kind > 3 || block > length - 8 || block <= kRecordSignature - 8) return false;
  record->kind = kind;
  record->signatureOffset = kRecordSignature;
  record->signatureLength = block - (kRecordSignature - 8);
  record->attributesOffset = 8 + block;
  // Set before the attributes are read, so the caller learns the method even when a bad attribute
  // makes the parse fail.
  info->method = kSignatureMethodCertKind1 + (kind - 1);

  std::size_t at = record->attributesOffset;
  // The items must fill the record exactly: one to three leftover bytes make it malformed. A
  // record without attributes skips the loop and is accepted.
  while (at < length) {
    if (length - at < kAttributeHeader) return false;
    std::uint16_t tag = LoadLe16(r + at);
    std::size_t itemLength = LoadLe16(r + at + 2);
    // The lower limit also guarantees that the loop moves on; the upper one keeps the value inside
    // the record.
    if (itemLength < kAttributeMinLength || itemLength > length - at) return false;
    std::size_t valueLength = itemLength - kAttributeHeader;
    const BYTE* value = r + at + kAttributeHeader;
    if (tag >= kAttributeTextFirst && tag <= kAttributeTextLast) {
      // Demands a UTF-16 terminator at the end of the value, so that a reader of the text stops
      // within the item.
      if (valueLength < 2 || value[valueLength - 2] != 0 || value[valueLength - 1] != 0) return false;
      // Points into the record buffer instead of copying, so the text lasts only as long as that
      // buffer. If a tag repeats, the last item wins.
      info->texts[tag - kAttributeTextFirst] = value;
    } else if (tag == kAttributeValue || tag == kAttributeExpiry) {
      if (itemLength != kAttributeValueLength) return false;
      (tag == kAttributeValue ? info->value : info->expiry) = LoadLe64(value);
    }
    // Items follow each other without padding, and those with an unknown tag are skipped by their
    // length.
    at += itemLength;
  }
  return true;
}

bool IsMakerEntry(const CertificateEntry& entry) { return entry.type == kCertTypeMaker; }

// Trailer record (method 4): SHA-256 up to the trailer's end, checked with key 4.
bool CheckTrailer(FileWindow& file, const SignedImage& image, DWORD* verdict) {
  std::vector<DigestRange> ranges;
  if (image.ZeroesMarkerRange()) ranges.push_back({kMarkerOffset, kMarkerRangeLength, RangeKind::kZeroed});
  ranges.push_back({image.checksumOffset, 4, RangeKind::kZeroed});
  ranges.push_back({image.certDirOffset, 8, RangeKind::kZeroed});
  // The signature cannot cover its own bytes, so they are digested as zeros, as are the checksum
  // and the certificate directory entry.
  ranges.push_back({image.TrailerSignatureOffset(), kTrailerSignatureSize, RangeKind::kZeroed});
  ranges.push_back({image.TrailerEnd(), 0, RangeKind::kEnd});
  DigestResult digest{};
  if (!DigestImage(file, DigestKind::kSha256, std::move(ranges), nullptr, 0, &digest)) return false;

  const keys::RsaPublicKey4096* key = nullptr;
  for (const TrailerKey& entry : kTrailerKeys) {
    // Without a matching id and size the key stays null, which makes the verdict bad, not the call
    // a failure.
    if (entry.keyId == kTrailerKeyId && entry.size == sizeof(keys::RsaPublicKey4096)) key = entry.key;
  }
  BYTE payload[kTrailerDigestInfoSize];
  std::size_t payloadLength = 0;
  // The order matters: the key is tested before it is dereferenced, and the payload is compared
  // only after its length is known to be full.
  bool valid = key != nullptr &&
               RsaPublicDecrypt4096(payload, &payloadLength, sizeof payload,
                                    image.trailer.data() + kTrailerSignatureOffset, *key) == kRsaOk &&
               payloadLength == kTrailerDigestInfoSize &&
               std::memcmp(payload, kTrailerDigestInfoPrefix, sizeof kTrailerDigestInfoPrefix) == 0 &&
               std::memcmp(payload + sizeof kTrailerDigestInfoPrefix, digest.digest, kSha256Size) == 0;
  *verdict = valid ? kSignatureVerdictValid : kSignatureVerdictBad;
  return true;
}

// Embedded resource record (method 3): MD5 up to the record, checked with key 3.
bool CheckResourceRecord(FileWindow& file, const SignedImage& image, DWORD* verdict) {
  std::vector<DigestRange> ranges = {{image.checksumOffset, 4, RangeKind::kZeroed},
                                     {image.certDirOffset, 8, RangeKind::kZeroed},
                                     {image.resourceOffset, 0, RangeKind::kEnd}};
  DigestResult digest{};
  if (!DigestImage(file, DigestKind::kMd5, std::move(ranges), nullptr, 0, &digest)) return false;
  BYTE payload[kMd5Size];
  std::size_t payloadLength = 0;
  bool valid = RsaPublicDecrypt(payload, &payloadLength, sizeof payload, image.resourceRecord.data(),
                                kResourceRecordSize, keys::kModuleKey3) == kRsaOk &&
               payloadLength == kMd5Size && std::memcmp(payload, digest.digest, kMd5Size) == 0;
  *verdict = valid ? kSignatureVerdictValid : kSignatureVerdictBad;
  return true;
}

// Certificate-table record (methods 0-2): MD5 over the file without the maker's entries, then the
// record's attribute items; the checksum must match and the signature verify with key 1 or 2.
bool CheckCertificateRecord(FileWindow& file, const SignedImage& image, const SignatureInfo& info,
                            const ParsedRecord& record, std::size_t recordLength, DWORD* verdict) {
  // The PE checksum covers the file except its own field, so the directory entry and the maker's
  // entries are still summed though not digested. Leaving them out entirely would make the
  // comparison with the stored checksum fail.
  std::vector<DigestRange> ranges = {{image.checksumOffset, 4, RangeKind::kLeftOut},
                                     {image.certDirOffset, 8, RangeKind::kReadOnly}};
  // All of the maker's entries stay out of the digest, not just the one being checked. Their
  // offsets count from the start of the table.
  for (const CertificateEntry& entry : image.certificates) {
    if (IsMakerEntry(entry)) {
      ranges.push_back({static_cast<std::uint64_t>(image.certTableOffset) + entry.offset,
                        entry.PaddedLength(), RangeKind::kReadOnly});
    }
  }
  DigestResult digest{};
  // The attributes lie inside an entry that the digest skips, so they are added as the tail; that
  // way the signature covers the texts and the expiry. For a 200-byte record with attributes at
  // 140, the tail is 60 bytes.
  if (!DigestImage(file, DigestKind::kMd5, std::move(ranges), info.buffer + record.attributesOffset,
                   recordLength - record.attributesOffset, &digest)) {
    return false;
  }
  // Returning true without touching the verdict leaves it at the bad value that Verify set
  // beforehand.
  if (digest.checksum != image.storedChecksum) return true;

  // Kind 1 uses key 1; kinds 2 and 3 share key 2.
  const keys::RsaPublicKey1024& key = record.kind == 1 ? keys::kModuleKey1 : keys::kModuleKey2;
  BYTE payload[kMd5Size];
  std::size_t payloadLength = 0;
  if (RsaPublicDecrypt(payload, &payloadLength, sizeof payload, info.buffer + record.signatureOffset,
                       record.signatureLength, key) != kRsaOk ||
      payloadLength != kMd5Size || std::memcmp(payload, digest.digest, kMd5Size) != 0) {
    return true;
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // An expiry of 0 means no limit; otherwise it is compared with the current UTC time as a
  // FILETIME number. Only a record whose signature matched gets here, so "expired" implies a
  // matching signature.
  bool expired = info.expiry != 0 && info.expiry < winsim::FileTimeToU64(now);
  *verdict = expired ? kSignatureVerdictExpired : kSignatureVerdictValid;
  return true;
}

// Words 0-10 of the local block go back to the caller.
void CopyBack(const SignatureInfo& local, SignatureInfo* info) {
  // The buffer pointer and size are not copied, as they came from the caller's block in the first
  // place.
  if (info == nullptr) return;
  info->status = local.status;
  info->method = local.method;
  std::memcpy(info->texts, local.texts, sizeof info->texts);
  info->value = local.value;
  info->expiry = local.expiry;
  info->recordSize = local.recordSize;
}

int Verify(HANDLE handle, DWORD* verdict, SignatureInfo* info) {
  std::vector<BYTE> internalBuffer;
  // Facts are gathered here and copied out at the end. A failure on the way leaves the caller's
  // block at the working status with record size 0, except for an entry that does not fit, which
  // is reported.
  SignatureInfo local{};
  local.status = kSignatureStatusWorking;
  if (info != nullptr) {
    info->status = kSignatureStatusWorking;
    info->recordSize = 0;
    if (info->buffer == nullptr) {
      info->status = kSignatureStatusNoBuffer;
      return 0;
    }
    local.buffer = info->buffer;
    local.bufferSize = info->bufferSize;
  } else {
    internalBuffer.resize(kInternalBufferSize);
    local.buffer = internalBuffer.data();
    local.bufferSize = static_cast<DWORD>(internalBuffer.size());
  }

  FileWindow file(handle);
  SignedImage image;
  if (!file.Open() || !OpenSignedImage(file, &image)) return 0;

  DWORD result = kSignatureVerdictNone;
  if (image.hasTrailer) {
    if (image.TrailerSignatureOffset() > 0xFFFFFFFFull) {
      RecordSignatureError(kSignatureErrorMalformed);
      return 0;
    }
    local.method = kSignatureMethodTrailer;
    local.status = kSignatureStatusRead;
    local.recordSize = kTrailerSize;
    // Without a verdict pointer nothing is digested; the caller still gets the method, status and
    // record size.
    if (verdict != nullptr && !CheckTrailer(file, image, &result)) return 0;
  } else {
    const CertificateEntry* first = nullptr;
    for (const CertificateEntry& entry : image.certificates) {
      if (IsMakerEntry(entry)) {
        // The first entry of the maker is the one checked; later ones are not tried if it fails.
        first = &entry;
        break;
      }
    }
    if (first == nullptr) {
      // With no record of any form, the verdict stays "none" and the call still returns 1.
      if (image.resourceOffset != 0) {
        local.method = kSignatureMethodResource;
        local.status = kSignatureStatusRead;
        local.recordSize = kResourceRecordSize;
        if (verdict != nullptr && !CheckResourceRecord(file, image, &result)) return 0;
      }
    } else {
      std::uint64_t entryOffset = static_cast<std::uint64_t>(image.certTableOffset) + first->offset;
      // The one failure that still copies back: the record size tells the caller how large a
      // buffer to bring for another call.
      if (first->length > local.bufferSize) {
        local.status = kSignatureStatusSmall;
        local.recordSize = first->length;
        RecordSignatureError(kSignatureErrorEntryTooLarge);
        CopyBack(local, info);
        return 0;
      }
      BYTE padding[8] = {};
      std::size_t paddingLength = static_cast<std::size_t>(first->PaddedLength() - first->length);
      if (!file.Read(entryOffset, local.buffer, first->length) ||
          !file.Read(entryOffset + first->length, padding, paddingLength)) {
        return 0;
      }
      // The verdict starts as bad once an entry has been read, so a malformed record, non-zero
      // padding or a mismatch needs no verdict of its own.
      result = kSignatureVerdictBad;
      local.status = kSignatureStatusRead;
      local.recordSize = first->length;
      ParsedRecord record;
      // The digest skips the entry together with its padding, so this is the only test of those
      // bytes.
      bool paddingZero = std::all_of(padding, padding + paddingLength, [](BYTE b) { return b == 0; });
      if (ParseCertificateRecord(first->length, &local, &record) && verdict != nullptr && paddingZero &&
          !CheckCertificateRecord(file, image, local, record, first->length, &result)) {
        return 0;
      }
    }
  }

  CopyBack(local, info);
  if (verdict != nullptr) *verdict = result;
  return 1;
}

}  // namespace

// Turns a failed allocation anywhere in the check into the answer 0, with the verdict left
// unwritten.
int VerifyFileSignature(HANDLE file, DWORD* verdict, SignatureInfo* info) {
  try {
    return Verify(file, verdict, info);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    RecordSignatureWin32Error();
    return 0;
  }
}

}  // namespace pellan3::ModuleSignature
