/*
 * Finds a resource in a PE image held as raw file bytes, walking from the headers through the
 * section table to three directory levels: type, name and language. Offsets are checked against
 * the image size, addresses become file offsets through the section table, and each directory
 * level is decoded into a list of entries. A caller first turns a Windows-style name into a key;
 * keys select one entry on the first two levels, and the third yields each language that can be
 * read. The results point into the caller's image, so that memory must outlive them.
 */
#include "pe_resources.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "winsim/strings.h"

namespace winsim::internal {
namespace {

// Reads little-endian values at checked offsets of one byte range.
class BoundedReader {
 public:
  BoundedReader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
  // Compares by subtraction after checking the offset, so no sum can wrap. With size 100, offset
  // 96 and length 8, the test 8 <= 4 fails; offset 100 with length 0 fits.
  bool Fits(std::size_t offset, std::size_t length) const { return offset <= size_ && length <= size_ - offset; }
  std::optional<WORD> U16(std::size_t offset) const {
    if (!Fits(offset, 2)) return std::nullopt;
    return static_cast<WORD>(data_[offset] | (data_[offset + 1] << 8));
  }
  // Built from two checked halves, so a value that straddles the end gives nullopt: with 100
  // bytes, offset 98 reads the low half and fails on the high one.
  std::optional<DWORD> U32(std::size_t offset) const {
    auto lo = U16(offset), hi = U16(offset + 2);
    if (!lo || !hi) return std::nullopt;
    return static_cast<DWORD>(*lo) | (static_cast<DWORD>(*hi) << 16);
  }
  // Does no check itself; the offset must already have passed Fits, as those returned by
  // RvaToOffset have.
  const BYTE* At(std::size_t offset) const { return data_ + offset; }

 private:
  const BYTE* data_;
  std::size_t size_;
};

struct Section {
  DWORD virtualAddress, virtualSize, rawOffset, rawSize;
};

// The file offset of `length` bytes at `rva`; nullopt when they are not inside one section's
// raw data.
std::optional<std::size_t> RvaToOffset(const BoundedReader& r, const std::vector<Section>& sections, DWORD rva,
                                       std::size_t length) {
  for (const Section& s : sections) {
    if (rva < s.virtualAddress) continue;
    const std::size_t delta = rva - s.virtualAddress;
    // Either size may be the larger: raw data is padded to the file alignment, while the virtual
    // size can include a zero-filled tail that the file does not hold.
    if (delta >= std::max(s.virtualSize, s.rawSize)) continue;
    // The address belongs to this section but the range leaves its file bytes, so the search ends
    // here. With rawSize 0x200 and delta 0x100, length 0x100 still fits and 0x101 does not.
    if (delta > s.rawSize || length > s.rawSize - delta) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(s.rawOffset) + delta;
    if (!r.Fits(offset, length)) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

struct DirectoryEntry {
  ResourceKey key;
  bool subdirectory = false;
  DWORD offset = 0;  // relative to the resource section start
};

// The entries of the directory at `dir` (relative to `base`, the resource data of `limit` bytes).
std::optional<std::vector<DirectoryEntry>> ReadDirectory(const BoundedReader& r, std::size_t base, std::size_t limit,
                                                         DWORD dir) {
  // A directory starts with a 16-byte header whose last two words count the named and the id
  // entries. Testing dir against limit first keeps the subtraction from wrapping.
  if (dir > limit || limit - dir < 16) return std::nullopt;
  auto named = r.U16(base + dir + 12), ids = r.U16(base + dir + 14);
  if (!named || !ids) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(*named) + *ids;
  // Entries take 8 bytes each, so a limit of 64 with dir 0 allows at most (64 - 16) / 8 = 6.
  // Checking before reserve keeps a corrupt count from causing a large allocation.
  if ((limit - dir - 16) / 8 < count) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = base + dir + 16 + i * 8;
    auto nameField = r.U32(at), dataField = r.U32(at + 4);
    if (!nameField || !dataField) return std::nullopt;
    DirectoryEntry e;
    // With the top bit set, the other 31 bits locate a string relative to base: a length word,
    // then that many UTF-16 units without a terminator.
    if ((*nameField & 0x80000000u) != 0) {
      const DWORD nameOffset = *nameField & 0x7FFFFFFFu;
      auto length = nameOffset < limit ? r.U16(base + nameOffset) : std::nullopt;
      if (!length || (limit - nameOffset - 2) / 2 < *length) return std::nullopt;
      e.key.named = true;
      for (WORD k = 0; k < *length; ++k) e.key.name.push_back(static_cast<char16_t>(*r.U16(base + nameOffset + 2 + 2u * k)));
    } else {
      e.key.id = static_cast<WORD>(*nameField);
    }
    // The top bit tells a further directory from a data entry; the remaining bits are an offset
    // from base in both cases.
    e.subdirectory = (*dataField & 0x80000000u) != 0;
    e.offset = *dataField & 0x7FFFFFFFu;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

bool ToResourceKey(LPCWSTR value, ResourceKey* key) {
  if (value == nullptr || key == nullptr) return false;
  *key = ResourceKey{};
  const auto raw = reinterpret_cast<ULONG_PTR>(value);
  // A value that fits in 16 bits is an id, not an address, so this test must come before anything
  // reads through the pointer.
  if ((raw >> 16) == 0) {
    key->id = static_cast<WORD>(raw);
    return true;
  }
  std::u16string_view text(value);
  // A lone "#" is kept as a text name. Once a digit is expected, any other character makes the
  // whole conversion fail.
  if (text.size() > 1 && text[0] == u'#') {
    unsigned long id = 0;
    for (char16_t c : text.substr(1)) {
      if (c < u'0' || c > u'9') return false;
      id = id * 10 + (c - u'0');
      // Checked after each digit so the number cannot overflow: "#65535" is accepted and "#65536"
      // is refused.
      if (id > 0xFFFF) return false;
    }
    key->id = static_cast<WORD>(id);
    return true;
  }
  key->named = true;
  key->name = text;
  return true;
}

bool KeysMatch(const ResourceKey& a, const ResourceKey& b) {
  if (a.named != b.named) return false;
  return a.named ? EqualsNoCase(a.name, b.name) : a.id == b.id;
}

// Appends to *found without clearing it and judges success by whether it is empty, so pass an
// empty vector.
ResourceLookup FindPeResource(const BYTE* image, std::size_t size, const ResourceKey& type, const ResourceKey& name,
                              std::vector<ResourceData>* found) {
  const BoundedReader r(image, size);
  if (image == nullptr || r.U16(0) != WORD{0x5A4D}) return ResourceLookup::NoResources;
  auto peOffset = r.U32(0x3C);
  if (!peOffset || r.U32(*peOffset) != DWORD{0x00004550}) return ResourceLookup::NoResources;
  const std::size_t fileHeader = static_cast<std::size_t>(*peOffset) + 4;
  auto sectionCount = r.U16(fileHeader + 2), optionalSize = r.U16(fileHeader + 16);
  const std::size_t optional = fileHeader + 20;
  auto magic = r.U16(optional);
  if (!sectionCount || !optionalSize || !magic) return ResourceLookup::NoResources;
  // The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, with
  // their count in the four bytes before. Each takes 8 bytes and resources are the third, hence
  // +16 and +20 below.
  std::size_t directories = 0;
  if (*magic == 0x10B)
    directories = 96;
  else if (*magic == 0x20B)
    directories = 112;
  else
    return ResourceLookup::NoResources;
  auto directoryCount = r.U32(optional + directories - 4);
  if (!directoryCount || *directoryCount < 3 || directories + 3 * 8 > *optionalSize) return ResourceLookup::NoResources;
  auto resourceRva = r.U32(optional + directories + 16), resourceSize = r.U32(optional + directories + 20);
  if (!resourceRva || !resourceSize || *resourceRva == 0 || *resourceSize == 0) return ResourceLookup::NoResources;

  std::vector<Section> sections;
  const std::size_t sectionTable = optional + *optionalSize;
  for (WORD i = 0; i < *sectionCount; ++i) {
    const std::size_t at = sectionTable + 40u * i;
    auto vsize = r.U32(at + 8), va = r.U32(at + 12), rawSize = r.U32(at + 16), rawOffset = r.U32(at + 20);
    if (!vsize || !va || !rawSize || !rawOffset) return ResourceLookup::NoResources;
    sections.push_back(Section{*va, *vsize, *rawOffset, *rawSize});
  }
  // The directory may be declared larger than the section holds; read what is really there.
  std::optional<std::size_t> base;
  // Halving stops at the first size that fits, not the largest: 0x1000 declared with 0x600 present
  // tries 0x1000, 0x800, then 0x400. The result then bounds all directory offsets.
  std::size_t limit = *resourceSize;
  while (limit >= 16 && !(base = RvaToOffset(r, sections, *resourceRva, limit))) limit /= 2;
  if (!base) return ResourceLookup::NoResources;

  auto types = ReadDirectory(r, *base, limit, 0);
  if (!types) return ResourceLookup::NoResources;
  auto typeEntry = std::find_if(types->begin(), types->end(),
                                [&](const DirectoryEntry& e) { return e.subdirectory && KeysMatch(e.key, type); });
  if (typeEntry == types->end()) return ResourceLookup::TypeNotFound;
  auto names = ReadDirectory(r, *base, limit, typeEntry->offset);
  if (!names) return ResourceLookup::TypeNotFound;
  auto nameEntry = std::find_if(names->begin(), names->end(),
                                [&](const DirectoryEntry& e) { return e.subdirectory && KeysMatch(e.key, name); });
  if (nameEntry == names->end()) return ResourceLookup::NameNotFound;
  auto languages = ReadDirectory(r, *base, limit, nameEntry->offset);
  if (!languages) return ResourceLookup::NameNotFound;
  // A language entry that cannot be read is skipped, so the others are still returned.
  for (const DirectoryEntry& e : *languages) {
    if (e.subdirectory || e.key.named || e.offset > limit || limit - e.offset < 16) continue;
    // Unlike directory offsets, the data address is an RVA, so it goes through the section table
    // again.
    auto dataRva = r.U32(*base + e.offset), dataSize = r.U32(*base + e.offset + 4);
    if (!dataRva || !dataSize) continue;
    auto offset = RvaToOffset(r, sections, *dataRva, *dataSize);
    if (!offset) continue;
    found->push_back(ResourceData{e.key.id, r.At(*offset), *dataSize});
  }
  return found->empty() ? ResourceLookup::NameNotFound : ResourceLookup::Found;
}

}  // namespace winsim::internal
