// Reads where things are in a PE file held in memory (header fields, sections, a resource's data,
// the certificate table) and updates the certificate directory and the image checksum. For the
// tools that post-process built images; every access is bounds-checked and a malformed image
// gives no layout. Plain functions; safe from any thread on distinct images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pebuilder/PeFormat.h"

namespace pellan3::pe {

struct PeSection {
  std::string name;  // up to 8 characters, trailing zeros removed
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawOffset;
  std::uint32_t rawSize;
};

struct PeLayout {
  std::uint32_t headerOffset = 0;
  bool pe32plus = false;
  std::uint16_t subsystem = 0;
  bool hasMarker = false;  // the marker at offset 128, counted only for header offsets >= 272
  std::size_t checksumOffset = 0;
  std::size_t certDirOffset = 0;
  std::size_t sectionTableEnd = 0;
  std::uint32_t resourceRva = 0;
  std::uint32_t resourceSize = 0;
  std::uint32_t certTableOffset = 0;
  std::uint32_t certTableSize = 0;
  std::vector<PeSection> sections;

  bool HasSection(const std::string& name) const;
  // File offset of `length` bytes at `rva` inside one section's raw data.
  std::optional<std::size_t> RvaToOffset(std::uint32_t rva, std::uint32_t length) const;
};

// The layout of a PE32 or PE32+ image; nullopt when the headers are malformed or cut short.
std::optional<PeLayout> ReadPeLayout(const Bytes& image);

struct ResourceData {
  std::size_t offset;  // file offset of the data
  std::uint32_t size;
};
// The first language's data of resource `type`/`name`; nullopt when it is not there.
std::optional<ResourceData> FindResource(const Bytes& image, const PeLayout& layout,
                                         const ResourceName& type, const ResourceName& name);

// Writes data-directory entry 4 (certificate table file offset and size).
void WriteCertificateDirectory(Bytes& image, const PeLayout& layout, std::uint32_t offset,
                               std::uint32_t size);

// The PE image checksum: the file's 16-bit little-endian words summed with the CheckSum field
// counted as zero (an odd last byte as a word of its own), folded to 16 bits, plus the file size.
std::uint32_t ComputePeChecksum(const Bytes& image, std::size_t checksumOffset);
// Stores ComputePeChecksum in the CheckSum field; false when the image has no valid layout.
bool UpdatePeChecksum(Bytes& image);

}  // namespace pellan3::pe
