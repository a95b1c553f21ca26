/*
 * Works out file offsets in a PE image from its own headers, then uses them to find resource data
 * and to rewrite the certificate entry and the checksum. ReadPeLayout comes first: FindResource
 * and WriteCertificateDirectory take the PeLayout it fills, which must describe the same bytes.
 * FindResource descends the resource tree with FindEntry and turns RVAs into file offsets with
 * RvaToOffset. UpdatePeChecksum reads the layout afresh and has to run after other changes to the
 * image.
 */
#include "pebuilder/PeLayout.h"

namespace pellan3::pe {
namespace {

constexpr std::uint32_t kMarkerMinHeaderOffset = 272;
constexpr std::uint32_t kResourceSubdirectory = 0x80000000u;
constexpr std::uint32_t kResourceNamed = 0x80000000u;

bool Fits(const Bytes& b, std::size_t at, std::size_t length) {
  // Subtracting only once `at` is known to be in range keeps a huge length from wrapping around:
  // with 100 bytes, at 90 and length 20, the test is 20 <= 10 and fails.
  return at <= b.size() && length <= b.size() - at;
}

// The resource name at `nameField` of the directory rooted at `root`.
bool NameMatches(const Bytes& image, std::size_t root, std::uint32_t nameField, const ResourceName& want) {
  if ((nameField & kResourceNamed) == 0) return !want.IsNamed() && nameField == want.id;
  if (!want.IsNamed()) return false;
  // Name offsets count from the resource root, not from the directory holding the entry. The
  // length there is in UTF-16 units, hence the doubling in the bounds check.
  std::size_t at = root + (nameField & ~kResourceNamed);
  if (!Fits(image, at, 2)) return false;
  std::size_t length = Load16(image, at);
  if (length != want.name.size() || !Fits(image, at + 2, 2 * length)) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (Load16(image, at + 2 + 2 * i) != want.name[i]) return false;
  }
  return true;
}

// OffsetToData of the matching entry (or the first one when `want` is null).
std::optional<std::uint32_t> FindEntry(const Bytes& image, std::size_t root, std::size_t directory,
                                       const ResourceName* want) {
  if (!Fits(image, directory, 16)) return std::nullopt;
  std::size_t count = static_cast<std::size_t>(Load16(image, directory + 12)) + Load16(image, directory + 14);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = directory + 16 + 8 * i;
    if (!Fits(image, entry, 8)) return std::nullopt;
    if (want == nullptr || NameMatches(image, root, Load32(image, entry), *want)) {
      return Load32(image, entry + 4);
    }
  }
  return std::nullopt;
}

}  // namespace

bool PeLayout::HasSection(const std::string& name) const {
  for (const PeSection& s : sections) {
    if (s.name == name) return true;
  }
  return false;
}

std::optional<std::size_t> PeLayout::RvaToOffset(std::uint32_t rva, std::uint32_t length) const {
  for (const PeSection& s : sections) {
    // The first test keeps the subtraction from wrapping. rawSize is the bound, since bytes that
    // exist only in memory have no file offset. For virtualAddress 0x1000, rawSize 0x200 and
    // rawOffset 0x400, rva 0x1010 with length 0x20 gives 0x410; a length above 0x1F0 fails.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize &&
        length <= s.rawSize - (rva - s.virtualAddress)) {
      return static_cast<std::size_t>(s.rawOffset) + (rva - s.virtualAddress);
    }
  }
  return std::nullopt;
}

std::optional<PeLayout> ReadPeLayout(const Bytes& image) {
  PeLayout layout;
  if (!Fits(image, 0, 64) || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  layout.headerOffset = Load32(image, kDosHeaderOffsetField);
  std::size_t pe = layout.headerOffset;
  if (!Fits(image, pe, 4 + kFileHeaderSize) || Load32(image, pe) != 0x00004550) return std::nullopt;
  std::size_t sectionCount = Load16(image, pe + 6);
  std::size_t optionalSize = Load16(image, pe + 20);
  std::size_t optional = pe + 4 + kFileHeaderSize;
  if (!Fits(image, optional, optionalSize) || optionalSize < 2) return std::nullopt;
  std::uint16_t magic = Load16(image, optional);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return std::nullopt;
  layout.pe32plus = magic == kMagicPe32Plus;
  std::size_t directories = optional + (layout.pe32plus ? kDirectoriesPe32Plus : kDirectoriesPe32);
  // Room for directory entries 0 to 4, 40 bytes, is required here because the field reads below
  // rely on this one test; the checksum and subsystem lie before the directories.
  if (optionalSize < (directories - optional) + 8 * (kDirectoryCertificate + 1)) return std::nullopt;
  layout.checksumOffset = optional + kChecksumField;
  layout.subsystem = Load16(image, optional + kSubsystemField);
  layout.resourceRva = Load32(image, directories + 8 * kDirectoryResource);
  layout.resourceSize = Load32(image, directories + 8 * kDirectoryResource + 4);
  layout.certDirOffset = directories + 8 * kDirectoryCertificate;
  layout.certTableOffset = Load32(image, layout.certDirOffset);
  layout.certTableSize = Load32(image, layout.certDirOffset + 4);
  // The offset test must stay first: a PE header at 272 or later, already found to be present,
  // means the image reaches past the marker at 128.
  layout.hasMarker = layout.headerOffset >= kMarkerMinHeaderOffset &&
                     Load32(image, kMarkerOffset) == kMarkerValue;

  std::size_t table = optional + optionalSize;
  layout.sectionTableEnd = table + kSectionHeaderSize * sectionCount;
  if (!Fits(image, table, kSectionHeaderSize * sectionCount)) return std::nullopt;
  for (std::size_t i = 0; i < sectionCount; ++i) {
    std::size_t h = table + kSectionHeaderSize * i;
    PeSection s;
    s.name.assign(reinterpret_cast<const char*>(image.data() + h), 8);
    // For an all-zero field npos + 1 wraps to 0 and the name becomes empty; a full 8-character
    // name loses nothing.
    s.name.erase(s.name.find_last_not_of('\0') + 1);
    s.virtualSize = Load32(image, h + 8);
    s.virtualAddress = Load32(image, h + 12);
    s.rawSize = Load32(image, h + 16);
    s.rawOffset = Load32(image, h + 20);
    layout.sections.push_back(std::move(s));
  }
  return layout;
}

// Descends by type, name and language. The first two entries must have the high bit set, leading
// to a further directory, and the language entry must have it clear, leading to the leaf; anything
// else counts as not found.
std::optional<ResourceData> FindResource(const Bytes& image, const PeLayout& layout,
                                         const ResourceName& type, const ResourceName& name) {
  auto root = layout.RvaToOffset(layout.resourceRva, 16);
  if (!root || layout.resourceSize == 0) return std::nullopt;
  auto typeEntry = FindEntry(image, *root, *root, &type);
  if (!typeEntry || (*typeEntry & kResourceSubdirectory) == 0) return std::nullopt;
  auto nameEntry = FindEntry(image, *root, *root + (*typeEntry & ~kResourceSubdirectory), &name);
  if (!nameEntry || (*nameEntry & kResourceSubdirectory) == 0) return std::nullopt;
  auto languageEntry = FindEntry(image, *root, *root + (*nameEntry & ~kResourceSubdirectory), nullptr);
  if (!languageEntry || (*languageEntry & kResourceSubdirectory) != 0) return std::nullopt;
  std::size_t leaf = *root + *languageEntry;
  if (!Fits(image, leaf, 16)) return std::nullopt;
  std::uint32_t size = Load32(image, leaf + 4);
  // Unlike the tree's own offsets, which count from the root, the leaf's data address is an RVA.
  auto offset = layout.RvaToOffset(Load32(image, leaf), size);
  if (!offset) return std::nullopt;
  return ResourceData{*offset, size};
}

void WriteCertificateDirectory(Bytes& image, const PeLayout& layout, std::uint32_t offset,
                               std::uint32_t size) {
  Store32(image, layout.certDirOffset, offset);
  Store32(image, layout.certDirOffset + 4, size);
}

// Folding adds the carries back in until 16 bits are left: 0x2FFFF becomes 0x10001, then 2. The
// size is added after that, so the result can exceed 16 bits.
std::uint32_t ComputePeChecksum(const Bytes& image, std::size_t checksumOffset) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < image.size(); i += 2) {
    std::uint32_t word = image[i];
    if (i + 1 < image.size()) word |= static_cast<std::uint32_t>(image[i + 1]) << 8;
    // The CheckSum field counts as zero (both of its words, at an even offset in real images).
    if (i >= checksumOffset && i < checksumOffset + 4) word = 0;
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + image.size());
}

// The sum skips the old value, so the field needs no clearing first and a second call stores the
// same number.
bool UpdatePeChecksum(Bytes& image) {
  auto layout = ReadPeLayout(image);
  if (!layout) return false;
  Store32(image, layout->checksumOffset, ComputePeChecksum(image, layout->checksumOffset));
  return true;
}

}  // namespace pellan3::pe
