/*
 * Collects the parts of a PE image through chained setters and turns them into bytes in Build,
 * which can be called repeatedly because it changes no member. Build first fixes each section's
 * memory address and file offset, since the headers, the debug entries and the resource data
 * entries hold those positions. It then writes the headers, and appends section contents, trailing
 * data and certificates in file order. BuildLoaded runs Build and copies the result into its
 * in-memory layout, reading positions back from the finished headers.
 */
#include "pebuilder/PeBuilder.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace pellan3::pe {
namespace {

constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
// The high bit of an entry's offset field says that it leads to another directory and not to a
// data entry.
constexpr std::uint32_t kResourceSubdirectory = 0x80000000u;
// The same bit value in a different field: here it says that the entry's name is the offset of a
// string and not an integer id.
constexpr std::uint32_t kResourceNamed = 0x80000000u;
constexpr std::uint32_t kResourceCharacteristics = 0x40000040u;  // initialised data, readable

// The section header has 8 bytes for the name. Build copies the stored name without a length
// check, so a longer one would run into the size field after it.
std::string SectionName(const std::string& name) { return name.substr(0, 8); }

}  // namespace

PeBuilder::PeBuilder(Format format)
    : format_(format),
      machine_(format == Format::kPe32 ? kMachineI386 : kMachineAmd64),
      // Executable image, plus 32-bit machine for PE32 or large-address aware for PE32+.
      characteristics_(format == Format::kPe32 ? 0x0102 : 0x0022) {}

PeBuilder& PeBuilder::SetHeaderOffset(std::uint32_t offset) {
  headerOffset_ = offset;
  return *this;
}
PeBuilder& PeBuilder::SetMarker(bool marker) {
  marker_ = marker;
  return *this;
}
PeBuilder& PeBuilder::SetMachine(std::uint16_t machine) {
  machine_ = machine;
  return *this;
}
PeBuilder& PeBuilder::SetCharacteristics(std::uint16_t characteristics) {
  characteristics_ = characteristics;
  return *this;
}
PeBuilder& PeBuilder::SetSubsystem(std::uint16_t subsystem) {
  subsystem_ = subsystem;
  return *this;
}
PeBuilder& PeBuilder::SetCheckSum(std::uint32_t checksum) {
  checksum_ = checksum;
  return *this;
}

PeBuilder& PeBuilder::AddSection(const std::string& name, Bytes data, std::uint32_t characteristics) {
  sections_.push_back({SectionName(name), std::move(data), characteristics});
  return *this;
}

// The flags mark the section as code, discardable, executable, readable and writable.
PeBuilder& PeBuilder::AddInitSection() {
  // A ret instruction is enough to make it a non-empty code section.
  return AddSection("INIT", Bytes{0xC3}, 0xE2000020u);
}

// The nested maps keep types, names and languages sorted in directory order, so the order of the
// calls has no effect on the output.
PeBuilder& PeBuilder::AddResource(const ResourceName& type, const ResourceName& name,
                                  std::uint16_t language, Bytes data) {
  resources_[type][name][language] = std::move(data);
  return *this;
}

// Zero can't be chosen as a base: Build reads it as "use the format's default". For PE32 only the
// low 32 bits are written.
PeBuilder& PeBuilder::SetImageBase(std::uint64_t base) {
  imageBase_ = base;
  return *this;
}
PeBuilder& PeBuilder::SetTimeDateStamp(std::uint32_t stamp) {
  timeDateStamp_ = stamp;
  return *this;
}
PeBuilder& PeBuilder::AddDebugRecord(std::uint32_t type, Bytes record) {
  debug_.emplace_back(type, std::move(record));
  return *this;
}

// The fixed part is 24 bytes: the tag, the 16-byte GUID and the age. With a 5-character path and
// its terminator the record is 30 bytes long.
Bytes PeBuilder::RsdsRecord(const std::uint8_t (&guid)[16], std::uint32_t age, const std::string& path) {
  Bytes r{'R', 'S', 'D', 'S'};
  r.insert(r.end(), guid, guid + 16);
  Append32(r, age);
  r.insert(r.end(), path.begin(), path.end());
  r.push_back(0);
  return r;
}

Bytes PeBuilder::Nb10Record(std::uint32_t signature, std::uint32_t age, const std::string& path) {
  Bytes r{'N', 'B', '1', '0'};
  Append32(r, 0);  // offset
  Append32(r, signature);
  Append32(r, age);
  r.insert(r.end(), path.begin(), path.end());
  r.push_back(0);
  return r;
}

// The narrow form keeps just the low byte of each UTF-16 unit, so characters above 0xFF are not
// preserved.
Bytes PeBuilder::MiscRecord(const std::u16string& name, bool unicode) {
  Bytes data;
  for (char16_t c : name) {
    data.push_back(static_cast<std::uint8_t>(c));
    if (unicode) data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  data.push_back(0);
  if (unicode) data.push_back(0);
  Bytes r;
  Append32(r, 1);  // DataType: the image name
  // The length counts the 12-byte header and the terminator. The name "ab" gives 12 + 3 = 15 in
  // the narrow form and 12 + 6 = 18 in UTF-16.
  Append32(r, static_cast<std::uint32_t>(12 + data.size()));
  r.push_back(unicode ? 1 : 0);
  r.insert(r.end(), 3, 0);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes PeBuilder::BuildLoaded() const {
  const Bytes file = Build();
  const std::uint32_t lfanew = Load32(file, kDosHeaderOffsetField);
  // Skips the 4-byte signature and the file header. The section table is then found through the
  // optional header size stored in the file, which makes the code work for both formats.
  const std::size_t optional = lfanew + 4 + kFileHeaderSize;
  const std::uint32_t sizeOfImage = Load32(file, optional + 56);
  const std::uint32_t sizeOfHeaders = Load32(file, optional + 60);
  const std::size_t count = file[lfanew + 6] | file[lfanew + 7] << 8;
  const std::size_t table = optional + (file[lfanew + 20] | file[lfanew + 21] << 8);
  Bytes loaded(sizeOfImage, 0);
  const std::size_t headers = std::min<std::size_t>({sizeOfHeaders, file.size(), loaded.size()});
  std::copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(headers), loaded.begin());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t h = table + kSectionHeaderSize * i;
    const std::uint32_t virtualSize = Load32(file, h + 8), rva = Load32(file, h + 12);
    const std::uint32_t rawSize = Load32(file, h + 16), raw = Load32(file, h + 20);
    // Copies the real data without its file padding: a 5-byte section has virtual size 5 and raw
    // size 512, so n is 5. The inner min keeps the subtraction from wrapping when the raw offset
    // lies past the end of the file.
    const std::size_t n = std::min<std::size_t>(std::min(virtualSize, rawSize), file.size() - std::min<std::size_t>(raw, file.size()));
    // A raw offset of 0 is what Build writes for an empty section. A section that would not fit
    // into the image is left out whole.
    if (raw != 0 && rva + n <= loaded.size())
      std::copy(file.begin() + raw, file.begin() + raw + static_cast<std::ptrdiff_t>(n), loaded.begin() + rva);
  }
  return loaded;
}

PeBuilder& PeBuilder::SetTrailingData(Bytes data) {
  trailing_ = std::move(data);
  return *this;
}

PeBuilder& PeBuilder::AddCertificate(std::uint16_t revision, std::uint16_t type, const Bytes& content) {
  Bytes entry;
  // The length leaves out the padding that Build adds later. Ten bytes of content give a length of
  // 18, while the entry takes up 24 bytes in the table.
  Append32(entry, static_cast<std::uint32_t>(kCertificateHeaderSize + content.size()));
  Append16(entry, revision);
  Append16(entry, type);
  entry.insert(entry.end(), content.begin(), content.end());
  return AddRawCertificate(std::move(entry));
}

PeBuilder& PeBuilder::AddRawCertificate(Bytes entry) {
  certificates_.push_back(std::move(entry));
  return *this;
}

// Layout of the resource section: every directory (breadth first), then the data entries, then
// the name strings, then the data, each blob on an 8-byte boundary.
Bytes PeBuilder::BuildResourceSection(std::uint32_t rva) const {
  // A directory is a 16-byte header followed by 8 bytes per entry. Offsets are computed in a first
  // pass and written in a second, because a parent entry holds the offset of a child that comes
  // later. With one type, name and language, all by id, the directories lie at 0, 24 and 48, the
  // data entry at 72 and the data at 88.
  auto directorySize = [](std::size_t entries) { return 16 + 8 * entries; };
  std::size_t size = directorySize(resources_.size());
  std::vector<std::size_t> typeDirs, nameDirs;
  for (const auto& [type, names] : resources_) {
    typeDirs.push_back(size);
    size += directorySize(names.size());
  }
  // A separate loop, so that every type's directory comes before the first name's directory. The
  // writing pass must walk the maps in this same order, because it finds these offsets by running
  // index.
  for (const auto& [type, names] : resources_) {
    for (const auto& [name, languages] : names) {
      nameDirs.push_back(size);
      size += directorySize(languages.size());
    }
  }
  std::size_t dataEntries = size;
  std::size_t leafCount = 0;
  for (const auto& [type, names] : resources_) {
    for (const auto& [name, languages] : names) leafCount += languages.size();
  }
  size += 16 * leafCount;

  // Name strings: 16-bit length, then the UTF-16 units.
  std::map<std::u16string, std::size_t> strings;
  // A string used several times, as a type and as a name for instance, is stored once: emplace
  // fails on the repeat and size doesn't grow. The offset recorded is the value of size before the
  // string is added.
  auto noteName = [&](const ResourceName& n) {
    if (n.IsNamed() && strings.emplace(n.name, size).second) size += 2 + 2 * n.name.size();
  };
  for (const auto& [type, names] : resources_) {
    noteName(type);
    for (const auto& [name, languages] : names) noteName(name);
  }

  Bytes out(size, 0);
  auto writeString = [&](const std::u16string& s) {
    std::size_t at = strings.at(s);
    Store16(out, at, static_cast<std::uint32_t>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) Store16(out, at + 2 + 2 * i, s[i]);
  };
  // Named and id entries are counted separately, and the named ones must come first, which
  // ResourceName's ordering ensures. Language maps have plain integer keys, so their entries all
  // count as ids.
  auto writeDirectory = [&](std::size_t at, const auto& entries) {
    std::uint32_t named = 0, ids = 0;
    for (const auto& entry : entries) {
      if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, ResourceName>) {
        (entry.first.IsNamed() ? named : ids)++;
      } else {
        ids++;
      }
    }
    Store16(out, at + 12, named);
    Store16(out, at + 14, ids);
  };
  // Also writes the string itself as a side effect. A shared name is written again at the same
  // offset with the same bytes.
  auto nameField = [&](const ResourceName& n) -> std::uint32_t {
    if (!n.IsNamed()) return n.id;
    writeString(n.name);
    return kResourceNamed | static_cast<std::uint32_t>(strings.at(n.name));
  };

  writeDirectory(0, resources_);
  // These indexes run across the whole tree, whereas nameSlot and languageSlot start again at 0 in
  // each directory.
  std::size_t typeIndex = 0, nameIndex = 0, leafIndex = 0;
  // Remembers where each data entry lies and which blob it describes, as the blobs are appended
  // only after the tree is complete.
  std::vector<std::pair<std::size_t, const Bytes*>> leaves;
  for (const auto& [type, names] : resources_) {
    std::size_t entry = 16 + 8 * typeIndex;
    Store32(out, entry, nameField(type));
    Store32(out, entry + 4, kResourceSubdirectory | static_cast<std::uint32_t>(typeDirs[typeIndex]));
    writeDirectory(typeDirs[typeIndex], names);
    std::size_t nameSlot = 0;
    for (const auto& [name, languages] : names) {
      std::size_t nameEntry = typeDirs[typeIndex] + 16 + 8 * nameSlot++;
      Store32(out, nameEntry, nameField(name));
      Store32(out, nameEntry + 4, kResourceSubdirectory | static_cast<std::uint32_t>(nameDirs[nameIndex]));
      writeDirectory(nameDirs[nameIndex], languages);
      std::size_t languageSlot = 0;
      for (const auto& [language, data] : languages) {
        std::size_t languageEntry = nameDirs[nameIndex] + 16 + 8 * languageSlot++;
        std::size_t leaf = dataEntries + 16 * leafIndex++;
        Store32(out, languageEntry, language);
        Store32(out, languageEntry + 4, static_cast<std::uint32_t>(leaf));
        leaves.emplace_back(leaf, &data);
      }
      ++nameIndex;
    }
    ++typeIndex;
  }
  for (const auto& [leaf, data] : leaves) {
    // Padding comes before the address is taken, so that the entry points at the blob and not at
    // the padding. With rva 0x3000 and 90 bytes so far, the blob starts at 96 and the entry holds
    // 0x3060.
    out.resize(AlignUp(out.size(), 8), 0);
    // This field is an address in the image, unlike the directory and string offsets, which count
    // from the start of the section. That is why the section's rva must be known beforehand.
    Store32(out, leaf, rva + static_cast<std::uint32_t>(out.size()));
    Store32(out, leaf + 4, static_cast<std::uint32_t>(data->size()));
    out.insert(out.end(), data->begin(), data->end());
  }
  return out;
}

Bytes PeBuilder::Build() const {
  if (headerOffset_ < 64) throw std::logic_error("PE header offset inside the DOS header");
  if (marker_ && headerOffset_ < kMarkerOffset + 4) {
    throw std::logic_error("PE header offset leaves no room for the marker");
  }
  const bool plus = format_ == Format::kPe32Plus;
  const std::size_t optionalSize = plus ? kOptionalHeaderSizePe32Plus : kOptionalHeaderSizePe32;
  const std::size_t directories = plus ? kDirectoriesPe32Plus : kDirectoriesPe32;

  // Section contents, the resource section last.
  struct Placed {
    std::string name;
    Bytes data;
    std::uint32_t characteristics;
    std::uint32_t rva = 0;
    std::uint32_t rawOffset = 0;
  };
  std::vector<Placed> placed;
  for (const Section& s : sections_) placed.push_back({s.name, s.data, s.characteristics});
  // Counts the debug and resource sections before they exist, because the section table's length
  // decides where the first section starts.
  std::size_t sectionCount = placed.size() + (debug_.empty() ? 0 : 1) + (resources_.empty() ? 0 : 1);

  const std::size_t optionalOffset = headerOffset_ + 4 + kFileHeaderSize;
  const std::size_t sectionTable = optionalOffset + optionalSize;
  // For PE32 with the default header offset the table starts at 128 + 4 + 20 + 224 = 376. One
  // section ends it at 416, rounded up to 512; four end it at 536, rounded up to 1024.
  const std::size_t headersSize = AlignUp(sectionTable + kSectionHeaderSize * sectionCount, kFileAlignment);

  // The first section follows the headers in memory too (they may be longer than one page).
  std::uint32_t rva = static_cast<std::uint32_t>(AlignUp(headersSize, kSectionAlignment));
  std::uint32_t raw = static_cast<std::uint32_t>(headersSize);
  // Advances both cursors past a section, in pages for memory and in 512-byte steps for the file.
  // For 0x1234 bytes rva grows by 0x2000 and raw by 0x1400. An empty section still takes one page,
  // so no two sections share an address, but it takes no file space.
  auto place = [&](Placed& p) {
    p.rva = rva;
    p.rawOffset = raw;
    rva += static_cast<std::uint32_t>(AlignUp(std::max<std::size_t>(p.data.size(), 1), kSectionAlignment));
    raw += static_cast<std::uint32_t>(AlignUp(p.data.size(), kFileAlignment));
  };
  for (Placed& p : placed) place(p);
  // The debug directory and its records, each record 4-byte aligned after the directory.
  std::uint32_t debugRva = 0, debugSize = 0;
  if (!debug_.empty()) {
    Placed dbg{".debug", {}, 0x42000040u};
    // The size covers the directory entries alone; the records after them are not counted.
    debugSize = static_cast<std::uint32_t>(kDebugEntrySize * debug_.size());
    dbg.data.assign(debugSize, 0);
    // The entries hold absolute positions, so the cursors are read before place moves them.
    // Nothing else may be placed between here and place(dbg), or the entries would point
    // elsewhere.
    const std::uint32_t sectionRva = rva, sectionRaw = raw;
    for (std::size_t i = 0; i < debug_.size(); ++i) {
      // Two records need a 56-byte directory. If the first is 30 bytes long it ends at 86, and the
      // second starts at 88.
      dbg.data.resize(AlignUp(dbg.data.size(), 4), 0);
      const std::uint32_t at = static_cast<std::uint32_t>(dbg.data.size());
      const std::size_t e = kDebugEntrySize * i;
      Store32(dbg.data, e + 12, debug_[i].first);
      Store32(dbg.data, e + 16, static_cast<std::uint32_t>(debug_[i].second.size()));
      Store32(dbg.data, e + 20, sectionRva + at);
      Store32(dbg.data, e + 24, sectionRaw + at);
      dbg.data.insert(dbg.data.end(), debug_[i].second.begin(), debug_[i].second.end());
    }
    debugRva = sectionRva;
    place(dbg);
    placed.push_back(std::move(dbg));
  }
  sectionCount = placed.size() + (resources_.empty() ? 0 : 1);
  std::uint32_t resourceRva = 0, resourceSize = 0;
  if (!resources_.empty()) {
    Placed rsrc{".rsrc", {}, kResourceCharacteristics};
    rsrc.rva = rva;
    // The contents depend on the section's address, so they are built with the current rva first.
    // The place call below then assigns that same address.
    rsrc.data = BuildResourceSection(rva);
    resourceRva = rva;
    resourceSize = static_cast<std::uint32_t>(rsrc.data.size());
    place(rsrc);
    placed.push_back(std::move(rsrc));
  }

  Bytes out(headersSize, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Store32(out, kDosHeaderOffsetField, headerOffset_);
  if (marker_) Store32(out, kMarkerOffset, kMarkerValue);
  Store32(out, headerOffset_, 0x00004550);  // "PE\0\0"
  std::size_t fileHeader = headerOffset_ + 4;
  Store16(out, fileHeader, machine_);
  Store16(out, fileHeader + 2, static_cast<std::uint32_t>(sectionCount));
  Store32(out, fileHeader + 4, timeDateStamp_);
  Store16(out, fileHeader + 16, static_cast<std::uint32_t>(optionalSize));
  Store16(out, fileHeader + 18, characteristics_);

  std::size_t o = optionalOffset;
  Store16(out, o, plus ? kMagicPe32Plus : kMagicPe32);
  out[o + 2] = 14;  // linker version
  // ImageBase is 8 bytes wide at offset 24 in PE32+, but 4 bytes wide at offset 28 in PE32, where
  // another field comes before it.
  if (plus) {
    Store64(out, o + 24, imageBase_ != 0 ? imageBase_ : 0x180000000ull);
  } else {
    Store32(out, o + 28, imageBase_ != 0 ? static_cast<std::uint32_t>(imageBase_) : 0x10000000u);
  }
  Store32(out, o + 32, kSectionAlignment);
  Store32(out, o + 36, kFileAlignment);
  Store16(out, o + 40, 6);  // operating system version 6.0
  Store16(out, o + 48, 6);  // subsystem version 6.0
  // After the last section has been placed, the cursor is the page-aligned end of the image. One
  // small section behind 0x200 bytes of headers gives 0x2000.
  Store32(out, o + 56, rva);  // size of image
  Store32(out, o + 60, static_cast<std::uint32_t>(headersSize));
  Store32(out, o + kChecksumField, checksum_);
  Store16(out, o + kSubsystemField, subsystem_);
  const std::size_t sizes = 72;  // stack and heap sizes follow the DLL characteristics
  // The four stack and heap sizes are 8 bytes each in PE32+ and 4 in PE32, which moves the
  // directory count from offset 92 to 108.
  if (plus) {
    Store64(out, o + sizes, 0x100000);
    Store64(out, o + sizes + 8, 0x1000);
    Store64(out, o + sizes + 16, 0x100000);
    Store64(out, o + sizes + 24, 0x1000);
    Store32(out, o + 108, kDirectoryCount);
  } else {
    Store32(out, o + sizes, 0x100000);
    Store32(out, o + sizes + 4, 0x1000);
    Store32(out, o + sizes + 8, 0x100000);
    Store32(out, o + sizes + 12, 0x1000);
    Store32(out, o + 92, kDirectoryCount);
  }
  // Without debug records or resources, the address and size stay 0, which marks the directory
  // entry as absent.
  Store32(out, o + directories + 8 * kDirectoryDebug, debugRva);
  Store32(out, o + directories + 8 * kDirectoryDebug + 4, debugSize);
  Store32(out, o + directories + 8 * kDirectoryResource, resourceRva);
  Store32(out, o + directories + 8 * kDirectoryResource + 4, resourceSize);

  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    std::size_t h = sectionTable + kSectionHeaderSize * i;
    std::copy(p.name.begin(), p.name.end(), out.begin() + static_cast<std::ptrdiff_t>(h));
    // The virtual size is the exact data length, while the raw size below is rounded up to the
    // file alignment. BuildLoaded relies on the difference to drop the padding.
    Store32(out, h + 8, static_cast<std::uint32_t>(p.data.size()));
    Store32(out, h + 12, p.rva);
    Store32(out, h + 16, static_cast<std::uint32_t>(AlignUp(p.data.size(), kFileAlignment)));
    Store32(out, h + 20, p.data.empty() ? 0 : p.rawOffset);
    Store32(out, h + 36, p.characteristics);
    // The output already ends at this offset, because place advanced raw by the same rounding as
    // the padding below. The two must stay in step, or the offsets in the headers would no longer
    // match the contents.
    out.resize(p.rawOffset, 0);
    out.insert(out.end(), p.data.begin(), p.data.end());
    out.resize(AlignUp(out.size(), kFileAlignment), 0);
  }
  out.insert(out.end(), trailing_.begin(), trailing_.end());

  if (!certificates_.empty()) {
    // Starts the table on an 8-byte boundary even when the trailing data has an odd length; 1029
    // bytes are padded to 1032, for example.
    out.resize(AlignUp(out.size(), 8), 0);
    std::size_t table = out.size();
    for (const Bytes& entry : certificates_) {
      out.insert(out.end(), entry.begin(), entry.end());
      out.resize(AlignUp(out.size(), 8), 0);
    }
    // Unlike the other directory entries, this one holds a file offset and not a memory address,
    // as the table is not part of any section. The size includes the padding after each entry.
    Store32(out, o + directories + 8 * kDirectoryCertificate, static_cast<std::uint32_t>(table));
    Store32(out, o + directories + 8 * kDirectoryCertificate + 4,
            static_cast<std::uint32_t>(out.size() - table));
  }
  return out;
}

}  // namespace pellan3::pe
