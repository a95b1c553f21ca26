// Reading the embedded version record of an ELF64 image: the section header table, the section
// name table and the ".winsim.version" section, each bounds-checked against the image.
#include <cstring>

#include "winsim/versionres.h"

namespace winsim {

namespace {

// Copies with memcpy because a field may sit at an unaligned address. Ruling out at > size first
// keeps size - at from wrapping. With size 64 and at 0x3E two bytes remain, so a uint16_t loads
// and a uint32_t is refused.
template <typename T>
bool Load(const std::uint8_t* image, std::size_t size, std::size_t at, T* value) {
  if (at > size || size - at < sizeof(T)) return false;
  std::memcpy(value, image + at, sizeof(T));
  return true;
}

constexpr std::size_t kSectionHeaderSize = 64;

struct Section {
  std::uint32_t name = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The caller must have checked that the table lies in the image and that index is below its count;
// that also keeps the sum from wrapping. Index 3 of a table at 0x1000 is read at 0x10C0.
bool ReadSection(const std::uint8_t* image, std::size_t size, std::uint64_t table, std::uint16_t index, Section* out) {
  const std::uint64_t at = table + std::uint64_t{index} * kSectionHeaderSize;
  if (at > size) return false;
  return Load(image, size, static_cast<std::size_t>(at), &out->name) &&
         Load(image, size, static_cast<std::size_t>(at + 0x18), &out->offset) &&
         Load(image, size, static_cast<std::size_t>(at + 0x20), &out->size);
}

}  // namespace

bool ReadEmbeddedVersion(const std::uint8_t* image, std::size_t size, EmbeddedVersion* out) {
  static const std::uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
  if (image == nullptr || out == nullptr || size < 0x40 || std::memcmp(image, kElfMagic, 4) != 0) return false;
  if (image[4] != 2 || image[5] != 1) return false;  // 64-bit, little-endian
  std::uint64_t table = 0;
  std::uint16_t entrySize = 0, count = 0, namesIndex = 0;
  if (!Load(image, size, 0x28, &table) || !Load(image, size, 0x3A, &entrySize) || !Load(image, size, 0x3C, &count) ||
      !Load(image, size, 0x3E, &namesIndex))
    return false;
  // namesIndex >= count also refuses a count of zero. Dividing the remaining bytes avoids a
  // product that must be checked: 200 bytes after the table hold 3 headers, so a count of 4 fails.
  if (entrySize != kSectionHeaderSize || namesIndex >= count || table > size ||
      (size - table) / kSectionHeaderSize < count)
    return false;
  Section names;
  if (!ReadSection(image, size, table, namesIndex, &names) || names.offset > size || size - names.offset < names.size)
    return false;
  const std::size_t nameLength = sizeof(kEmbeddedVersionSection);  // with its terminator
  for (std::uint16_t i = 0; i < count; ++i) {
    Section section;
    if (!ReadSection(image, size, table, i, &section)) return false;
    // A name starting too near the end of the name table cannot match, so the section is skipped
    // and the search goes on.
    if (section.name > names.size || names.size - section.name < nameLength) continue;
    if (std::memcmp(image + names.offset + section.name, kEmbeddedVersionSection, nameLength) != 0) continue;
    // The first section with the right name decides: bad bounds or a wrong magic end the search
    // with false. The section may be larger than the record.
    if (section.offset > size || size - section.offset < sizeof(EmbeddedVersion) ||
        section.size < sizeof(EmbeddedVersion))
      return false;
    // Checked in a local copy, so *out stays untouched on failure.
    EmbeddedVersion record;
    std::memcpy(&record, image + section.offset, sizeof(record));
    if (std::memcmp(record.magic, kEmbeddedVersionMagic, sizeof(record.magic)) != 0) return false;
    *out = record;
    return true;
  }
  return false;
}

VersionFacts EmbeddedVersionFacts(const EmbeddedVersion& embedded) {
  VersionFacts facts;
  facts.fileVersionMS = embedded.fileVersionMS;
  facts.fileVersionLS = embedded.fileVersionLS;
  facts.productVersionMS = embedded.productVersionMS;
  facts.productVersionLS = embedded.productVersionLS;
  facts.fileType = 2;  // a dynamic library
  return facts;
}

}  // namespace winsim
