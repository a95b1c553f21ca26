// PE/COFF layout constants and byte helpers shared by the PE builder and the in-memory layout
// reader of the tools: field offsets, resource names, little-endian loads and stores.
// Plain data and functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellan3::pe {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kMagicPe32 = 0x10B;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20B;
inline constexpr std::uint32_t kDosHeaderOffsetField = 0x3C;
inline constexpr std::size_t kFileHeaderSize = 20;
inline constexpr std::size_t kOptionalHeaderSizePe32 = 224;
inline constexpr std::size_t kOptionalHeaderSizePe32Plus = 240;
inline constexpr std::size_t kChecksumField = 64;   // inside the optional header
inline constexpr std::size_t kSubsystemField = 68;
inline constexpr std::size_t kDirectoriesPe32 = 96;
inline constexpr std::size_t kDirectoriesPe32Plus = 112;
inline constexpr std::size_t kDirectoryCount = 16;
inline constexpr std::size_t kDirectoryResource = 2;
inline constexpr std::size_t kDirectoryCertificate = 4;
inline constexpr std::size_t kDirectoryDebug = 6;
inline constexpr std::size_t kDebugEntrySize = 28;  // IMAGE_DEBUG_DIRECTORY
inline constexpr std::size_t kSectionHeaderSize = 40;

inline constexpr std::uint16_t kSubsystemNative = 1;
inline constexpr std::uint16_t kSubsystemGui = 2;
inline constexpr std::uint16_t kSubsystemConsole = 3;

inline constexpr std::uint32_t kResourceTypeVersion = 16;
inline constexpr std::uint32_t kResourceTypeRcData = 10;
inline constexpr std::uint32_t kResourceTypeString = 6;

// The marker some images carry at file offset 128.
inline constexpr std::uint32_t kMarkerOffset = 128;
inline constexpr std::uint32_t kMarkerValue = 0x82C8851Fu;

// WIN_CERTIFICATE header: length (4), revision (2), certificate type (2).
inline constexpr std::size_t kCertificateHeaderSize = 8;
inline constexpr std::uint16_t kCertificateRevision2 = 0x0200;
inline constexpr std::uint16_t kCertificateTypePkcs = 0x0002;

// A resource type or name: an integer id, or a name string when `name` is not empty.
struct ResourceName {
  std::uint16_t id = 0;
  std::u16string name;

  static ResourceName Id(std::uint16_t id) { return {id, {}}; }
  static ResourceName Named(std::u16string name) { return {0, std::move(name)}; }
  bool IsNamed() const { return !name.empty(); }
  // Directory order: named entries first (by name), then ids ascending.
  bool operator<(const ResourceName& other) const {
    if (IsNamed() != other.IsNamed()) return IsNamed();
    return IsNamed() ? name < other.name : id < other.id;
  }
};

inline std::uint16_t Load16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t Load32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(Load16(b, at)) | (static_cast<std::uint32_t>(Load16(b, at + 2)) << 16);
}
inline void Store16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Store32(Bytes& b, std::size_t at, std::uint32_t v) {
  Store16(b, at, v & 0xFFFF);
  Store16(b, at + 2, v >> 16);
}
inline void Store64(Bytes& b, std::size_t at, std::uint64_t v) {
  Store32(b, at, static_cast<std::uint32_t>(v));
  Store32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void Append16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Append32(Bytes& b, std::uint32_t v) {
  Append16(b, v & 0xFFFF);
  Append16(b, v >> 16);
}
inline std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace pellan3::pe
