/*
 * Parses PE headers through a source object and fills a PeInfoRecord, and separately extracts the
 * first certificate entry for GetSignerNameFromBlob. ReadPeDebugInfo reads a header window, then
 * the section table, then translates the debug directory's RVA and walks its entries, passing
 * CodeView and MISC records to their own readers. Source::kLoaded decides whether positions are
 * RVAs in a mapped image or offsets in a file. Failures in the sections or debug data leave the
 * header facts in place and do not change the answer.
 */
#include "repair/PeDebugInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/SignerName.h"
#include "repair/EngineHost.h"
#include "repair/PeImageWindow.h"
#include "winsim/codepage.h"

namespace pellan3 {
namespace {

// Byte sizes of one section header and one debug directory entry in the PE format, used as strides
// through the raw tables.
constexpr std::size_t kSectionHeader = 40;
constexpr std::size_t kDebugEntry = 28;
// An exclusive bound: a length equal to it is refused.
constexpr DWORD kMaxCertificateEntry = 0xA00000;

// Narrow text (ANSI code page) of at most `length` bytes, up to its first zero, into a field of
// `capacity` characters with a terminator.
void CopyNarrow(const std::uint8_t* text, std::size_t length, char16_t* field, std::size_t capacity) {
  // The scan is bounded because text from an image may have no terminator.
  length = strnlen(reinterpret_cast<const char*>(text), length);
  // Clearing first means that empty text or a failed conversion leaves an empty field, not an
  // older path. It also supplies the terminator, as at most capacity - 1 characters are copied
  // below.
  std::fill(field, field + capacity, u'\0');
  if (length == 0) return;
  std::u16string wide(length, u'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(text), static_cast<int>(length),
                                    reinterpret_cast<LPWSTR>(wide.data()), static_cast<int>(wide.size()));
  if (n <= 0) return;
  std::copy_n(wide.data(), std::min<std::size_t>(static_cast<std::size_t>(n), capacity - 1), field);
}

void CopyAscii(const char* text, char16_t* field, std::size_t capacity) {
  std::size_t i = 0;
  for (; text[i] != 0 && i + 1 < capacity; ++i) field[i] = static_cast<char16_t>(text[i]);
  field[i] = u'\0';
}

// Reads `size` bytes of a debug record at `address` into a zeroed buffer of size + 1.
template <class Source>
bool ReadRecord(Source& source, std::uint64_t address, DWORD size, std::vector<std::uint8_t>* out) {
  // The size comes from the image, so it is checked before it decides an allocation.
  if (size == 0 || size > kMaxDebugDataSize) return false;
  out->assign(std::uint64_t{size} + 1, 0);
  return source.ReadAt(address, size, out->data());
}

// 1 when the record was read; *unrecognised when its signature was not a usable NB10 or RSDS.
template <class Source>
int FormatCodeViewRecord(Source& source, std::uint64_t address, DWORD size, PeInfoRecord* record, bool* unrecognised) {
  *unrecognised = true;
  std::vector<std::uint8_t> bytes;
  if (!ReadRecord(source, address, size, &bytes)) return 0;
  const BoundedReader in(bytes.data(), size);
  char id[80] = {};
  // An NB10 record has its signature at byte 8 and its path from byte 16, so 20 bytes leave at
  // least 4 for the path.
  if (size >= 20 && std::memcmp(bytes.data(), "NB10", 4) == 0) {
    std::uint32_t signature = 0;
    in.U32(8, &signature);
    CopyNarrow(bytes.data() + 16, size - 16, record->DebugPath, 260);
    std::snprintf(id, sizeof id, "%08X", signature);
    *unrecognised = false;
  } else if (size >= 28 && std::memcmp(bytes.data(), "RSDS", 4) == 0) {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0, data3 = 0;
    // The GUID's first three fields are little-endian numbers and its last eight bytes are printed
    // in stored order: bytes 78 56 34 12 at offset 4 show as 12345678. Bytes 20 to 23 are left out
    // of the id, and the path starts at 24.
    in.U32(4, &data1);
    in.U16(8, &data2);
    in.U16(10, &data3);
    const std::uint8_t* d4 = bytes.data() + 12;
    CopyNarrow(bytes.data() + 24, size - 24, record->DebugPath, 260);
    std::snprintf(id, sizeof id, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1, data2, data3, d4[0], d4[1],
                  d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
    *unrecognised = false;
  } else {
    // A record shorter than its four-byte mark shows zeros where it has no bytes.
    std::uint8_t mark[4] = {};
    std::memcpy(mark, bytes.data(), std::min<std::size_t>(size, sizeof mark));
    std::snprintf(id, sizeof id, "other:%02x%02x%02x%02x", mark[0], mark[1], mark[2], mark[3]);
  }
  // An unknown mark also stores its id and counts as read; the caller learns of it only through
  // *unrecognised. The longest id, the braced GUID, has 38 characters and fits the field.
  CopyAscii(id, record->DebugId, 64);
  return 1;
}

template <class Source>
int ReadMiscDebugRecord(Source& source, std::uint64_t address, DWORD size, PeInfoRecord* record) {
  if (size < 16) return 0;
  std::vector<std::uint8_t> bytes;
  if (!ReadRecord(source, address, size, &bytes)) return 0;
  const BoundedReader in(bytes.data(), size);
  std::uint32_t dataType = 0, length = 0;
  in.U32(0, &dataType);
  in.U32(4, &length);
  // The length includes the 12 bytes before the name, so a smaller value would wrap in the
  // subtraction below. With length 272 and size 100, 88 name bytes are used.
  if (dataType != 1 || length < 12) return 0;
  // The name is taken only as far as the record's own bytes reach.
  const std::size_t available = std::min<std::uint64_t>(length - 12, size - 12);
  const std::uint8_t* name = bytes.data() + 12;
  // A non-zero byte 8 marks a UTF-16 name. It is put together byte by byte, an odd last byte is
  // dropped, and stopping at 259 units keeps the terminator.
  if (bytes[8] != 0) {
    std::size_t units = available / 2, n = 0;
    std::fill(record->DebugPath, record->DebugPath + 260, u'\0');
    for (; n < units && n < 259; ++n) {
      const char16_t c = static_cast<char16_t>(name[2 * n] | name[2 * n + 1] << 8);
      if (c == 0) break;
      record->DebugPath[n] = c;
    }
  } else {
    CopyNarrow(name, available, record->DebugPath, 260);
  }
  return 1;
}

// Answers the result of the last CodeView or MISC entry tried, or 0 when there was none. Later
// entries can overwrite the path and id left by earlier ones, until a usable CodeView record ends
// the walk.
template <class Source>
DWORD WalkDebugDirectory(Source& source, std::uint64_t offset, DWORD size, PeInfoRecord* record) {
  if (size < kDebugEntry || size > kMaxDebugDataSize) return 0;
  std::vector<std::uint8_t> directory(size);
  if (!source.ReadAt(offset, size, directory.data())) return 0;
  const BoundedReader in(directory.data(), size);
  DWORD answer = 0;
  // The division drops a partial entry at the end: 60 bytes give two entries.
  for (std::size_t i = 0; i < size / kDebugEntry; ++i) {
    const std::uint64_t e = i * kDebugEntry;
    std::uint32_t type = 0, dataSize = 0, address = 0;
    in.U32(e + 12, &type);
    in.U32(e + 16, &dataSize);
    // An entry holds both the RVA of its data (byte 20) and its file offset (byte 24); the
    // source's kind decides which one ReadAt understands.
    in.U32(e + (Source::kLoaded ? 20 : 24), &address);
    if (type == 2) {
      bool unrecognised = true;
      // An exception here, such as a failed allocation, costs only this entry: unrecognised is
      // still true, so the walk goes on.
      try {
        answer = FormatCodeViewRecord(source, address, dataSize, record, &unrecognised);
      } catch (...) {
        answer = 0;
      }
      if (!unrecognised) break;
    } else if (type == 4) {
      answer = ReadMiscDebugRecord(source, address, dataSize, record);
    }
  }
  return answer;
}

// The file offset of an RVA through the section table; false when no section holds it.
bool RvaToFileOffset(const BoundedReader& table, std::uint32_t count, std::uint32_t rva, std::uint64_t* offset) {
  // The first section that holds the RVA wins. For RVA 0x2010 in a section at 0x2000 with raw data
  // at 0x600, the offset is 0x610.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t h = std::uint64_t{i} * kSectionHeader;
    std::uint32_t virtualSize = 0, virtualAddress = 0, raw = 0;
    if (!table.U32(h + 8, &virtualSize) || !table.U32(h + 12, &virtualAddress) || !table.U32(h + 20, &raw)) return false;
    // In 64 bits: VirtualAddress + VirtualSize never wraps.
    if (virtualAddress <= rva && std::uint64_t{rva} < std::uint64_t{virtualAddress} + virtualSize) {
      *offset = std::uint64_t{rva} - virtualAddress + raw;
      return true;
    }
  }
  return false;
}

}  // namespace

template <class Source>
int ReadPeDebugInfo(Source& source, PeInfoRecord* record, DWORD* debugFlag, DWORD* sectionCount,
                    std::vector<std::uint8_t>* sections) {
  if (record == nullptr) return 0;
  // Cleared before the source is tested, so a refused call does not leave values from an earlier
  // image.
  PeInfoRecord::Clear(record);
  if (!source.Valid()) return 0;
  GrowBuffer buffer(pe_window::kFirstRead);
  std::uint32_t lfanew = 0;
  const bool window = pe_window::Read(source, buffer, &lfanew, [&](const std::uint8_t* bytes, DWORD count) {
    std::memcpy(record->HeaderBytes, bytes, std::min<DWORD>(count, sizeof record->HeaderBytes));
  });
  if (!window) return 0;
  const BoundedReader in(buffer.data(), buffer.used());
  std::uint16_t count = 0, machine = 0, optionalSize = 0, magic = 0;
  in.U16(lfanew + 6, &count);
  // Set before the signature is tested, so a caller can get a count even when the answer is 0.
  if (sectionCount != nullptr) *sectionCount = count;
  std::uint32_t signature = 0;
  in.U32(lfanew, &signature);
  in.U16(lfanew + 4, &machine);
  in.U16(lfanew + 20, &optionalSize);
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const std::uint64_t optional = std::uint64_t{lfanew} + 24;
  in.U16(optional, &magic);
  if (signature != pe_window::kPeSignature) return 0;
  // Machine and magic must agree; an x64 machine with a PE32 magic is refused.
  const bool pe32 = machine == 0x14C && magic == 0x10B;
  const bool pe64 = machine == 0x8664 && magic == 0x20B;
  if (!pe32 && !pe64) return 0;
  // From here only an exception can prevent the answer 1. Refusals above leave *debugFlag
  // untouched, so callers should set it beforehand if they read it regardless.
  if (debugFlag != nullptr) *debugFlag = 0;
  record->IsPe = 1;
  record->Is64 = pe64 ? 1 : 0;
  std::uint32_t debugRva = 0, debugSize = 0;
  in.U32(lfanew + 8, &record->TimeDateStamp);
  in.U32(optional + 64, &record->CheckSum);
  // The debug directory is data directory 6, at 8 bytes each. The directories start at byte 112 of
  // a PE32+ optional header and 96 of a PE32 one, giving 160 and 144.
  in.U32(optional + (pe64 ? 160 : 144), &debugRva);
  in.U32(optional + (pe64 ? 164 : 148), &debugSize);

  // The section table, read in one piece.
  const std::uint64_t tableOffset = optional + optionalSize;
  // Cannot overflow: 65,535 sections of 40 bytes make 2,621,400.
  const DWORD tableSize = static_cast<DWORD>(count * kSectionHeader);
  std::vector<std::uint8_t> table(tableSize);
  bool haveTable = tableSize != 0 && source.ReadAt(tableOffset, tableSize, table.data());
  if (haveTable) {
    if (sections != nullptr) *sections = table;
    std::size_t position = 0;
    // The position carries over from name to name, and the loop ends once only the last character
    // is left.
    for (std::uint16_t i = 0; i < count && position < sizeof record->SectionNames - 1; ++i)
      AppendSectionName(record->SectionNames, &position, table.data() + i * kSectionHeader);
  }

  // A mapped image uses the RVA as it stands. A file needs the section table to translate it, so
  // without a table or a matching section the debug directory is skipped.
  std::uint64_t debugOffset = debugRva;
  bool mapped = Source::kLoaded;
  if (!Source::kLoaded && haveTable) mapped = RvaToFileOffset(BoundedReader(table.data(), tableSize), count, debugRva, &debugOffset);
  if (mapped && debugRva != 0) {
    const DWORD flag = WalkDebugDirectory(source, debugOffset, debugSize, record);
    if (debugFlag != nullptr) *debugFlag = flag;
  }
  return 1;
}

template <class Source>
int ReadPeDebugInfoGuarded(Source& source, PeInfoRecord* record, DWORD* debugFlag, DWORD* sectionCount,
                           std::vector<std::uint8_t>* sections) {
  // The record keeps what was filled before the exception, so IsPe may already be 1; callers must
  // go by the answer.
  try {
    return ReadPeDebugInfo(source, record, debugFlag, sectionCount, sections);
  } catch (...) {
    return 0;
  }
}

template <class Source>
std::vector<std::uint8_t> ReadCertificateEntry(Source& source) {
  if (!source.Valid()) return {};
  GrowBuffer buffer(pe_window::kFirstRead);
  std::uint32_t lfanew = 0;
  if (!pe_window::Read(source, buffer, &lfanew, [](const std::uint8_t*, DWORD) {})) return {};
  const BoundedReader in(buffer.data(), buffer.used());
  std::uint32_t signature = 0, offset = 0, size = 0, length = 0;
  std::uint16_t machine = 0;
  in.U32(lfanew, &signature);
  in.U16(lfanew + 4, &machine);
  if (signature != pe_window::kPeSignature || (machine != 0x14C && machine != 0x8664)) return {};
  // The certificate table is data directory 4: 24 + 96 + 32 gives 152 for PE32, and 24 + 112 + 32
  // gives 168 for PE32+.
  const std::uint64_t directory = std::uint64_t{lfanew} + (machine == 0x14C ? 152 : 168);
  if (!in.U32(directory, &offset) || !in.U32(directory + 4, &size) || offset == 0 || size == 0) return {};
  // Unlike the other directories, this one holds a file offset, so no section lookup is needed.
  // The entry's first four bytes give its own length, which decides how much is read.
  if (!source.ReadAt(offset, 4, &length) || length < 1 || length >= kMaxCertificateEntry) return {};
  std::vector<std::uint8_t> entry(length);
  DWORD got = 0;
  if (!source.ReadSomeAt(offset, length, entry.data(), &got)) return {};
  // A short read is accepted and the entry trimmed to the bytes that arrived.
  entry.resize(got);
  return entry;
}

template <class Source>
bool ReadFileSignerName(Source& source, char16_t* name) {
  // Emptied before anything can fail, so every early refusal leaves an empty name.
  if (name != nullptr) name[0] = u'\0';
  if (name == nullptr) return false;
  const std::vector<std::uint8_t> entry = ReadCertificateEntry(source);
  if (entry.empty() || entry.size() >= kMaxCertificateEntry) return false;
  return GetSignerNameFromBlob(entry.data(), static_cast<DWORD>(entry.size()), name) == S_OK;
}

#define PELLAN3_PE_READERS_FOR(Source)                                                                        \
  template int ReadPeDebugInfo<Source>(Source&, PeInfoRecord*, DWORD*, DWORD*, std::vector<std::uint8_t>*);  \
  template int ReadPeDebugInfoGuarded<Source>(Source&, PeInfoRecord*, DWORD*, DWORD*,                        \
                                              std::vector<std::uint8_t>*);                                   \
  template std::vector<std::uint8_t> ReadCertificateEntry<Source>(Source&);                                  \
  template bool ReadFileSignerName<Source>(Source&, char16_t*);
// The template bodies are visible only in this source file, so a new source class needs its own
// line here or its callers will not link.
PELLAN3_PE_READERS_FOR(KernelImageSource)
PELLAN3_PE_READERS_FOR(FileHandleSource)
PELLAN3_PE_READERS_FOR(EngineHostSource)

}  // namespace pellan3
