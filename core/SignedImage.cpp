/*
 * Reads the parts of a PE file that a signature check needs: header fields, one resource record, a
 * trailer and the list of certificate entries. ParseHeaders runs first because the later steps use
 * the offsets and sizes it stores in SignedImage and Headers. A failed read or broken structure
 * ends the parse with false, while an optional part that is absent counts as success and leaves
 * its fields as they were.
 */
#include "core/SignedImage.h"

#include <algorithm>
#include <cstring>

#include "core/SignatureError.h"

namespace pellan3::ModuleSignature {
namespace {

constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::uint32_t kDosHeaderOffsetField = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
// The least sizes reach just past the resource directory entry, the third one: 96 + 3 * 8 = 120,
// and 112 + 3 * 8 = 136 for PE32+.
constexpr std::uint16_t kMinOptionalPe32 = 120;
constexpr std::uint16_t kMinOptionalPe32Plus = 136;
// Room for all sixteen directory entries: 96 + 16 * 8 = 224, and 112 + 16 * 8 = 240 for PE32+.
constexpr std::size_t kMaxOptionalPe32 = 224;
constexpr std::size_t kMaxOptionalPe32Plus = 240;
constexpr std::size_t kChecksumField = 64;
constexpr std::size_t kSubsystemField = 68;
constexpr std::size_t kDirectoriesPe32 = 96;
constexpr std::size_t kDirectoriesPe32Plus = 112;
constexpr std::size_t kResourceDirectory = 2;
constexpr std::size_t kCertificateDirectory = 4;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kResourceSubdirectory = 0x80000000u;
constexpr std::uint32_t kResourceNamed = 0x80000000u;

// Returns false so that a caller can record the error and leave in one statement.
bool Malformed() {
  RecordSignatureError(kSignatureErrorMalformed);
  return false;
}

struct Section {
  // Not zero-terminated when the name fills all eight bytes.
  BYTE name[8];
  std::uint32_t virtualAddress;
  std::uint32_t rawSize;
  std::uint32_t rawOffset;
};

// Image facts the parser needs besides the ones it hands to the check.
struct Headers {
  std::uint64_t sectionTableOffset = 0;
  // The count as the file states it; ReadSections applies the limit.
  std::uint32_t sectionCount = 0;
  std::uint32_t resourceRva = 0;
  std::uint32_t resourceSize = 0;
};

// A field of the optional header bytes read; 0 when the header is shorter.
std::uint32_t OptionalField32(const BYTE* optional, std::size_t length, std::size_t at) {
  // In a PE32 header of 120 bytes the certificate entry would start at 96 + 4 * 8 = 128, so its
  // fields read as 0 and the image has no certificate table.
  return at + 4 <= length ? LoadLe32(optional + at) : 0;
}

bool ParseHeaders(FileWindow& file, SignedImage* image, Headers* headers) {
  std::uint16_t dosMagic = 0;
  std::uint32_t headerOffset = 0;
  if (!file.ReadU16(0, &dosMagic) || !file.ReadU32(kDosHeaderOffsetField, &headerOffset)) return false;
  // The cast makes offsets from 0x80000000 up negative, so they are refused together with 0.
  if (dosMagic != kDosMagic || static_cast<std::int32_t>(headerOffset) <= 0) return Malformed();
  std::uint32_t signature = 0;
  if (!file.ReadU32(headerOffset, &signature)) return false;
  if (signature != kPeSignature) return Malformed();
  // For a PE header that starts earlier, the marker is not read and hasMarker keeps its value.
  if (headerOffset >= kMarkerMinHeaderOffset) {
    std::uint32_t marker = 0;
    if (!file.ReadU32(kMarkerOffset, &marker)) return false;
    image->hasMarker = marker == kMarkerValue;
  }

  BYTE fileHeader[kFileHeaderSize];
  std::uint64_t fileHeaderOffset = static_cast<std::uint64_t>(headerOffset) + 4;
  if (!file.Read(fileHeaderOffset, fileHeader, sizeof fileHeader)) return false;
  headers->sectionCount = LoadLe16(fileHeader + 2);
  std::uint16_t optionalSize = LoadLe16(fileHeader + 16);
  std::uint64_t optionalOffset = fileHeaderOffset + kFileHeaderSize;

  std::uint16_t magic = 0;
  if (!file.ReadU16(optionalOffset, &magic)) return false;
  std::size_t directories = 0;
  std::size_t readLength = 0;
  if (magic == kMagicPe32 && optionalSize >= kMinOptionalPe32) {
    directories = kDirectoriesPe32;
    // The cap keeps the read within `optional`, whatever size the file states.
    readLength = std::min<std::size_t>(optionalSize, kMaxOptionalPe32);
  } else if (magic == kMagicPe32Plus && optionalSize >= kMinOptionalPe32Plus) {
    image->pe32plus = true;
    directories = kDirectoriesPe32Plus;
    readLength = std::min<std::size_t>(optionalSize, kMaxOptionalPe32Plus);
  } else {
    return Malformed();
  }
  BYTE optional[kMaxOptionalPe32Plus];
  if (!file.Read(optionalOffset, optional, readLength)) return false;

  // Checksum and subsystem lie at the same offsets in both formats, and below the least header
  // size, so they need no length check.
  image->checksumOffset = optionalOffset + kChecksumField;
  image->storedChecksum = LoadLe32(optional + kChecksumField);
  image->nativeSubsystem = LoadLe16(optional + kSubsystemField) == kSubsystemNative;
  std::size_t resourceEntry = directories + 8 * kResourceDirectory;
  std::size_t certEntry = directories + 8 * kCertificateDirectory;
  // Set even when the header is too short to hold the entry; the table size is 0 then.
  image->certDirOffset = optionalOffset + certEntry;
  image->certTableOffset = OptionalField32(optional, readLength, certEntry);
  image->certTableSize = OptionalField32(optional, readLength, certEntry + 4);
  headers->resourceRva = OptionalField32(optional, readLength, resourceEntry);
  headers->resourceSize = OptionalField32(optional, readLength, resourceEntry + 4);
  // The section table follows the stated header size, not the capped length that was read.
  headers->sectionTableOffset = optionalOffset + optionalSize;
  // Uses the full stated section count, so the end covers headers that ReadSections may leave out.
  image->sectionTableEnd = headers->sectionTableOffset + kSectionHeaderSize * headers->sectionCount;
  return true;
}

bool ReadSections(FileWindow& file, const Headers& headers, std::vector<Section>* sections) {
  // Sections beyond the limit are ignored: MapRva and the search for the INIT section do not see
  // them.
  std::uint32_t count = std::min(headers.sectionCount, kMaxSections);
  std::vector<BYTE> table(static_cast<std::size_t>(count) * kSectionHeaderSize);
  if (!file.Read(headers.sectionTableOffset, table.data(), table.size())) return false;
  sections->resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const BYTE* h = table.data() + i * kSectionHeaderSize;
    Section& s = (*sections)[i];
    std::memcpy(s.name, h, sizeof s.name);
    s.virtualAddress = LoadLe32(h + 12);
    s.rawSize = LoadLe32(h + 16);
    s.rawOffset = LoadLe32(h + 20);
  }
  return true;
}

// File offset of `length` bytes at `rva`, when one section's raw data holds them all.
bool MapRva(const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t length,
            std::uint64_t* offset) {
  for (const Section& s : sections) {
    // Differences are compared instead of sums, which could wrap. With virtualAddress 0x1000,
    // rawSize 0x200 and rawOffset 0x400, rva 0x11F0 leaves 0x10 bytes: a length of 0x10 maps to
    // offset 0x5F0, a length of 0x11 does not fit.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize &&
        length <= s.rawSize - (rva - s.virtualAddress)) {
      *offset = static_cast<std::uint64_t>(s.rawOffset) + (rva - s.virtualAddress);
      return true;
    }
  }
  return false;
}

// Absence and read failure are kept apart because ReadResourceRecord accepts the first and fails
// on the second.
enum class Walk { kFound, kAbsent, kError };

// Looks for the entry with integer id `id` (or the first entry, when id is negative) in the
// directory at `directory`; gives its OffsetToData field.
Walk FindEntry(FileWindow& file, std::uint64_t directory, long id, std::uint32_t* target) {
  BYTE header[16];
  if (!file.Read(directory, header, sizeof header)) return Walk::kError;
  std::uint32_t named = LoadLe16(header + 12);
  std::uint32_t total = named + LoadLe16(header + 14);
  // Named entries come before those with ids, so a search by id starts behind them.
  for (std::uint32_t i = id < 0 ? 0 : named; i < total; ++i) {
    BYTE entry[8];
    if (!file.Read(directory + 16 + 8ull * i, entry, sizeof entry)) return Walk::kError;
    std::uint32_t name = LoadLe32(entry);
    // A set high bit marks a name offset instead of an id, so such an entry cannot match an id.
    if (id < 0 || ((name & kResourceNamed) == 0 && name == static_cast<std::uint32_t>(id))) {
      *target = LoadLe32(entry + 4);
      return Walk::kFound;
    }
  }
  return Walk::kAbsent;
}

// RT_RCDATA / 721 / first language. False only for a read failure.
bool ReadResourceRecord(FileWindow& file, const Headers& headers,
                        const std::vector<Section>& sections, SignedImage* image) {
  std::uint64_t root = 0;
  // Offsets inside the resource tree count from this root, so the lower directories need no
  // mapping of their own.
  if (!MapRva(sections, headers.resourceRva, 16, &root)) return true;
  std::uint32_t typeEntry = 0, nameEntry = 0, languageEntry = 0;
  Walk w = FindEntry(file, root, kResourceTypeRcData, &typeEntry);
  // An absent entry gives true (no record, no error); only kError gives false.
  if (w != Walk::kFound) return w != Walk::kError;
  if ((typeEntry & kResourceSubdirectory) == 0) return true;
  w = FindEntry(file, root + (typeEntry & ~kResourceSubdirectory), kResourceRecordId, &nameEntry);
  if (w != Walk::kFound) return w != Walk::kError;
  if ((nameEntry & kResourceSubdirectory) == 0) return true;
  w = FindEntry(file, root + (nameEntry & ~kResourceSubdirectory), -1, &languageEntry);
  if (w != Walk::kFound) return w != Walk::kError;
  // The first two levels must lead to a subdirectory, but the language level must lead to a data
  // entry.
  if ((languageEntry & kResourceSubdirectory) != 0) return true;
  BYTE data[16];
  if (!file.Read(root + languageEntry, data, sizeof data)) return false;
  // Unlike the tree's offsets, this is an address in the loaded image and has to go through MapRva
  // again.
  std::uint32_t dataRva = LoadLe32(data);
  std::uint32_t dataSize = LoadLe32(data + 4);
  if (dataSize != kResourceRecordSize) return true;
  std::uint64_t offset = 0;
  if (!MapRva(sections, dataRva, dataSize, &offset) || offset == 0) return true;
  if (!file.Read(offset, image->resourceRecord.data(), kResourceRecordSize)) return false;
  // Set only after the record has been read in full.
  image->resourceOffset = offset;
  return true;
}

bool ReadTrailer(FileWindow& file, SignedImage* image) {
  std::uint64_t size = file.FileSize();
  // The trailer is expected right in front of the certificate table, which is taken to end the
  // file. Testing the sizes first keeps the subtraction below from wrapping.
  if (image->certTableSize > size || size - image->certTableSize < kTrailerSize) return true;
  std::uint64_t offset = size - image->certTableSize - kTrailerSize;
  // A trailer may not reach back into the headers or the section table.
  if (offset < image->sectionTableEnd) return true;
  if (!file.Read(offset, image->trailer.data(), kTrailerSize)) return false;
  const BYTE* t = image->trailer.data();
  image->trailerOffset = offset;
  // The bytes and the offset are kept even when this is false, so hasTrailer has to be consulted
  // before they are used.
  image->hasTrailer = std::memcmp(t, kTrailerMagic, 4) == 0 &&
                      std::memcmp(t + kTrailerEndMagicOffset, kTrailerEndMagic, 4) == 0 &&
                      LoadLe16(t + kTrailerKeyIdOffset) == kTrailerKeyId;
  return true;
}

bool ReadCertificateTable(FileWindow& file, SignedImage* image) {
  std::uint64_t size = image->certTableSize;
  std::uint64_t position = 0;
  // A table size of 0 skips the loop and succeeds with no entries.
  while (position < size) {
    if (size - position < 8) return Malformed();
    BYTE header[8];
    if (!file.Read(image->certTableOffset + position, header, sizeof header)) return false;
    // The position fits in 32 bits because the table size came from a 32-bit field; the last value
    // is the entry's index in the list.
    CertificateEntry entry{static_cast<std::uint32_t>(position), LoadLe32(header), LoadLe16(header + 4),
                           LoadLe16(header + 6), static_cast<std::uint32_t>(image->certificates.size())};
    // A length below 8 would not cover the entry's own header, and a length of 0 could keep the
    // loop in place. The second test keeps `position` from passing `size`.
    if (entry.length < 8 || entry.PaddedLength() > size - position) return Malformed();
    // Checked before the entry is added, so a table with exactly the maximum number of entries
    // still passes.
    if (image->certificates.size() == kMaxCertificateEntries) {
      RecordSignatureError(kSignatureErrorTooManyEntries);
      return false;
    }
    image->certificates.push_back(entry);
    position += entry.PaddedLength();
  }
  return true;
}

}  // namespace

// Stops after the headers: sections, resource record, trailer and certificate entries are not
// read.
bool ParsePeImage(FileWindow& file, SignedImage* image) {
  Headers headers;
  return ParseHeaders(file, image, &headers);
}

bool OpenSignedImage(FileWindow& file, SignedImage* image) {
  Headers headers;
  if (!ParseHeaders(file, image, &headers)) return false;
  bool hasResources = headers.resourceRva != 0 && headers.resourceSize != 0;
  bool nativeWithMarker = !image->pe32plus && image->nativeSubsystem && image->hasMarker;
  // The section table is read only when one of these needs it, so other images do not depend on
  // its being readable.
  if (hasResources || nativeWithMarker) {
    std::vector<Section> sections;
    if (!ReadSections(file, headers, &sections)) return false;
    if (nativeWithMarker) {
      // All eight bytes are compared, so a longer name such as INITDATA does not match.
      static constexpr BYTE kInit[8] = {'I', 'N', 'I', 'T', 0, 0, 0, 0};
      image->hasInitSection = std::any_of(sections.begin(), sections.end(), [](const Section& s) {
        return std::memcmp(s.name, kInit, sizeof kInit) == 0;
      });
    }
    if (hasResources && !ReadResourceRecord(file, headers, sections, image)) return false;
  }
  // The trailer needs only the certificate table's size from the headers, so it can be read before
  // the entries; a failure there skips them.
  return ReadTrailer(file, image) && ReadCertificateTable(file, image);
}

}  // namespace pellan3::ModuleSignature
