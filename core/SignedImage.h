// What the module signature check reads from a PE file before it digests anything: the header
// facts, the embedded resource record, the trailer record and the certificate-table entries.
// Internal to the check; one owner, not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FileWindow.h"
#include "winsim/types.h"

namespace pellan3::ModuleSignature {

// Layout of the maker's carriers and of the PE fields the check uses.
inline constexpr std::uint32_t kMarkerOffset = 128;
inline constexpr std::uint32_t kMarkerValue = 0x82C8851Fu;
inline constexpr std::uint32_t kMarkerMinHeaderOffset = 272;  // marker looked for from here on
inline constexpr std::uint32_t kMarkerRangeLength = 144;
inline constexpr std::uint32_t kMaxSections = 819;
inline constexpr std::size_t kMaxCertificateEntries = 256;
inline constexpr std::uint16_t kCertRevision = 0x0100;
inline constexpr std::uint16_t kCertTypeMaker = 0xF000;
inline constexpr std::uint32_t kResourceTypeRcData = 10;
inline constexpr std::uint32_t kResourceRecordId = 721;
inline constexpr std::size_t kResourceRecordSize = 128;
inline constexpr std::size_t kTrailerSize = 664;
inline constexpr std::size_t kTrailerKeyIdOffset = 132;
inline constexpr std::size_t kTrailerSignatureOffset = 144;
inline constexpr std::size_t kTrailerSignatureSize = 512;
inline constexpr std::size_t kTrailerEndMagicOffset = 660;
inline constexpr char kTrailerMagic[4] = {'o', 'l', 'W', 'c'};
inline constexpr char kTrailerEndMagic[4] = {'=', '8', '2', 'b'};
inline constexpr std::uint16_t kTrailerKeyId = 1;
inline constexpr std::uint16_t kSubsystemNative = 1;

struct CertificateEntry {
  std::uint32_t offset;  // inside the certificate table
  std::uint32_t length;  // the entry's own length field
  std::uint16_t revision;
  std::uint16_t type;
  std::uint32_t index;

  // The entry with the bytes that pad it to an 8-byte boundary.
  std::uint64_t PaddedLength() const { return (static_cast<std::uint64_t>(length) + 7) & ~7ull; }
};

struct SignedImage {
  // PE facts.
  std::uint64_t checksumOffset = 0;  // the optional header's CheckSum field
  std::uint64_t certDirOffset = 0;   // data-directory entry 4 (8 bytes)
  std::uint32_t certTableOffset = 0;
  std::uint32_t certTableSize = 0;
  std::uint32_t storedChecksum = 0;
  bool pe32plus = false;
  bool nativeSubsystem = false;
  bool hasInitSection = false;
  bool hasMarker = false;
  std::uint64_t sectionTableEnd = 0;

  // Embedded resource record; resourceOffset 0 when absent.
  std::array<BYTE, kResourceRecordSize> resourceRecord{};
  std::uint64_t resourceOffset = 0;

  // Trailer record, present when both magics and key id 1 were found.
  bool hasTrailer = false;
  std::uint64_t trailerOffset = 0;
  std::array<BYTE, kTrailerSize> trailer{};

  std::vector<CertificateEntry> certificates;

  std::uint64_t TrailerSignatureOffset() const { return trailerOffset + kTrailerSignatureOffset; }
  std::uint64_t TrailerEnd() const { return trailerOffset + kTrailerSize; }
  // The 144 bytes after the marker count as zero in the trailer digest of such images.
  bool ZeroesMarkerRange() const { return !pe32plus && nativeSubsystem && hasMarker && hasInitSection; }
};

// Reads the DOS, file and optional headers into `image`. False (error recorded) for a read
// failure or a malformed header.
bool ParsePeImage(FileWindow& file, SignedImage* image);

// ParsePeImage, then the section table and resource record when needed, the trailer record and
// the certificate table. False (error recorded) for a read failure, a malformed header, a table
// its entries do not fill exactly, or more than 256 entries.
bool OpenSignedImage(FileWindow& file, SignedImage* image);

}  // namespace pellan3::ModuleSignature
