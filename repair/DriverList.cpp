/*
 * Turns the driver's two binary lists into findings and driver records, and works out where a
 * driver falls in the boot load order. ParseFindingList comes first, because ParseDriverList
 * passes its entries to MarkFindings for each record. ParseDriverList also writes load positions
 * into the service map; ComputeLoadWindow reads them from there, and InLoadWindow tests a position
 * against the resulting bounds. Reads of list data go through BoundedReader, and a record that
 * does not fit ends the parse with false.
 */
#include "repair/DriverList.h"

#include <cstring>

#include "core/BoundedReader.h"
#include "core/FormatBounded.h"
#include "repair/DriverScanTexts.h"

namespace pellan3 {
namespace {

using driverscan::ScrambledText;

constexpr ScrambledText kKind0(u"SsdtHookAddr");
constexpr ScrambledText kKind1(u"ShadowSsdtHk");
constexpr ScrambledText kKind2(u"IdtHookAddrs");
constexpr ScrambledText kKind3(u"InlineHookAddr");
constexpr ScrambledText kKind4(u"IrpHookAddrs");
constexpr ScrambledText kKind5(u"FastIoHookAdr");
constexpr ScrambledText kKind6(u"ObjHookAddr");
constexpr ScrambledText kKind7(u"NotifyCallbk");
constexpr ScrambledText kKind8(u"DpcTimerHit");
constexpr ScrambledText kKind9(u"FilterAttch");
constexpr ScrambledText kKind10(u"HiddenThread");
constexpr ScrambledText kKind11(u"WorkItemQueue");
constexpr ScrambledText kKind12(u"MsrHookAddrs");
constexpr ScrambledText kKind13(u"SysenterHook");
constexpr ScrambledText kFallbackText(u"NoDriverName");
constexpr ScrambledText kNoteFormat(u" | strong-mode note: checker=%u, version=%u, value %u/%u/%u");
// Half the byte size is the number of UTF-16 units, and no terminator is stored: "NoDriverName"
// has exactly 12.
static_assert(sizeof(kFallbackText.units) / 2 == 12 && sizeof(kNoteFormat.units) / 2 == 59);

// The fixed part of a list-2 record up to and including the length of its first text.
struct RecordLayout {
  // Offsets count from the start of the record. The length of the first text is the last 4 bytes
  // of this size.
  std::uint64_t fixedSize;
  std::uint64_t field3, field4, field5, field6, field7, field8, field9, field10, field11, table;
  bool wide;  // addresses are 8 bytes
};
// The fields are packed without alignment gaps, so each 8-byte address moves the later offsets.
// The table's 27 words end at 48 + 27 * 4 = 156 in the 32-bit form and at 68 + 27 * 8 = 284 in the
// 64-bit form; the first text's length is at 160 and 288.
constexpr RecordLayout kLayout32{164, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, false};
constexpr RecordLayout kLayout64{292, 12, 20, 28, 32, 36, 40, 48, 52, 60, 68, true};

// Reads a length-prefixed UTF-16 text at *at; false when the length or the text does not fit
// (a text that ends exactly at the end of the list fits).
bool ReadText(const BoundedReader& in, std::uint64_t* at, std::u16string* text) {
  std::uint32_t length = 0;
  if (!in.U32(*at, &length)) return false;
  const std::uint8_t* bytes = in.At(*at + 4, length);
  if (bytes == nullptr) return false;
  // The length is in bytes. An odd one loses its last byte in the text but is still skipped in
  // full: length 7 gives 3 units and moves the cursor by 11. On failure the cursor stays where it
  // was.
  text->assign(length / 2, u'\0');
  std::memcpy(text->data(), bytes, (length / 2) * 2);
  *at += 4 + static_cast<std::uint64_t>(length);
  return true;
}

// A counted list of texts; empty entries are counted but not stored.
bool ReadTextList(const BoundedReader& in, std::uint64_t* at, std::vector<std::u16string>* texts,
                  std::uint32_t* announced) {
  std::uint32_t count = 0;
  if (!in.U32(*at, &count)) return false;
  *at += 4;
  *announced = count;
  // Each entry has at least its 4-byte length: a count the rest of the list cannot hold fails
  // before anything is read.
  if (!in.Fits(*at, static_cast<std::uint64_t>(count) * 4)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string text;
    if (!ReadText(in, at, &text)) return false;
    // Skipping empty entries makes the stored texts fewer than `announced`; JoinDriverList makes
    // up the difference with separators.
    if (!text.empty()) texts->push_back(std::move(text));
  }
  return true;
}

bool ReadFixedPart(const BoundedReader& in, std::uint64_t at, const RecordLayout& layout, DriverRecord* r) {
  if (!in.Fits(at, layout.fixedSize)) return false;
  const bool w = layout.wide;
  std::uint32_t lengthB = 0, field6 = 0, field7 = 0, lengthA = 0;
  bool ok = in.U32(at + 4, &r->LoadPosition) && in.U32(at + 8, &r->Field2) &&
            in.Word(at + layout.field3, w, &r->BaseAddress) && in.Word(at + layout.field4, w, &r->Address4) &&
            in.U32(at + layout.field5, &lengthB) && in.U32(at + layout.field6, &field6) &&
            in.U32(at + layout.field7, &field7) && in.Word(at + layout.field8, w, &r->Address8) &&
            in.U32(at + layout.field9, &lengthA) && in.Word(at + layout.field10, w, &r->Address10) &&
            in.Word(at + layout.field11, w, &r->Address11);
  // Entry i is i words into the table, so the last one, 26, is at 48 + 26 * 4 = 152 in the 32-bit
  // form. The loop stops at the first failed read.
  for (int i = 0; ok && i < 27; ++i) ok = in.Word(at + layout.table + i * (w ? 8 : 4), w, &r->Table[i]);
  r->LengthB = lengthB;
  r->Field6 = field6;
  r->Field7 = field7;
  r->LengthA = lengthA;
  return ok;
}

}  // namespace

void DriverRecord::ResetFields() {
  // Read as a signed number this is -1, which ParseDriverList takes as "no load position".
  LoadPosition = 0xFFFFFFFFu;
  CheckFlag1 = CheckFlag2 = 0;
  CheckNumber1 = CheckNumber2 = CheckNumber3 = 0;
  CheckNumber4 = CheckNumber5 = 0;
  CheckNumber6 = CheckNumber7 = CheckNumber8 = CheckNumber9 = 1;
  CheckNumber10 = 0;
  // Neither 0 nor 1, the two answers of InLoadWindow, so an untested record can be told apart.
  InLoadWindow = 2;
  ExtraFlag = 1;
}

std::u16string DriverRecord::DisplayText() const { return !CheckText2.empty() ? CheckText2 : CheckText3; }

std::u16string DriverRecord::BestText() const {
  // The order is the preference: the first non-empty text wins, and the fallback is used only when
  // all four are empty.
  for (const std::u16string* text : {&Text3, &Text2, &Text4, &Text1})
    if (!text->empty()) return *text;
  return kFallbackText.Text();
}

std::u16string DriverRecord::FormatNote(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
  // Large enough for any values: the format has 49 fixed units and five numbers of at most 10
  // digits, so at most 99 units and the terminator.
  char16_t note[160] = {};
  FormatBoundedF(note, 160, kNoteFormat.Text().c_str(), CheckNumber5, CheckNumber2, a, b, c);
  return ReportText + note;
}

std::u16string FindingKindName(std::uint32_t kind) {
  switch (kind) {
    case 0: return kKind0.Text();
    case 1: return kKind1.Text();
    case 2: return kKind2.Text();
    case 3: return kKind3.Text();
    case 4: return kKind4.Text();
    case 5: return kKind5.Text();
    case 6: return kKind6.Text();
    case 7: return kKind7.Text();
    case 8: return kKind8.Text();
    case 9: return kKind9.Text();
    case 10: return kKind10.Text();
    case 11: return kKind11.Text();
    case 12: return kKind12.Text();
    case 13: return kKind13.Text();
    default: return {};
  }
}

void ParseFindingList(const std::uint8_t* data, std::uint64_t size, bool layout64, std::vector<FindingEntry>* entries) {
  const BoundedReader in(data, size);
  const std::uint64_t width = layout64 ? 8 : 4;
  // The first 4 bytes of the list are skipped. In the 32-bit form an entry with two addresses has
  // its header at 4 and its addresses at 12 and 16, and the next entry starts at 20.
  for (std::uint64_t at = 4; in.Fits(at, 8);) {
    FindingEntry entry;
    std::uint32_t count = 0;
    in.U32(at, &entry.kind);
    in.U32(at + 4, &count);
    at += 8;
    // The product is taken in 64 bits, so a huge count cannot wrap to a small size. Entries read
    // before a truncated one are kept.
    if (!in.Fits(at, count * width)) return;  // its addresses run past the end: the list ends
    entry.addresses.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i, at += width) {
      std::uint64_t address = 0;
      in.Word(at, layout64, &address);
      entry.addresses.push_back(address);
    }
    if (count != 0) entries->push_back(std::move(entry));
  }
}

void MarkFindings(const std::vector<FindingEntry>& findings, DriverRecord* record) {
  const std::uint64_t base = record->BaseAddress;
  for (const FindingEntry& entry : findings) {
    bool matched = false;
    for (std::uint64_t a : entry.addresses) {
      // The range ends are computed without wrapping: an end past 2^64 holds every higher address.
      const bool belowA = a - base < record->LengthA;
      const bool belowB = a - base < record->LengthB;
      // An address counts when it lies within either length from the base. With base 0x1000 and
      // lengths 0x200 and 0x300, 0x12FF matches through the second and 0x1300 does not match. The
      // test base <= a rules out a wrapped difference.
      if (base <= a && (belowA || belowB)) {
        record->MatchedAddresses.push_back(a);
        matched = true;
      }
    }
    // Kinds of 14 and above have no name or bit, though their matching addresses are already
    // recorded. Kind 3 sets bit value 8. A second matching entry of the same kind appends the name
    // again but leaves the bits unchanged.
    if (matched && entry.kind < 14) {
      record->Findings |= 1ull << entry.kind;
      record->FindingNames += FindingKindName(entry.kind);
    }
  }
}

std::u16string JoinDriverList(const std::vector<std::u16string>& texts, std::uint32_t announced) {
  std::u16string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += u';';
    joined += texts[i];
  }
  // One separator is added for each announced text that was not stored: "a" and "b" with 3
  // announced give "a;b;".
  if (announced > texts.size()) joined.append(announced - texts.size(), u';');
  return joined;
}

bool ParseDriverList(const std::uint8_t* data, std::uint64_t size, bool layout64,
                     const std::vector<FindingEntry>& findings, DriverServiceMap* services,
                     std::vector<DriverRecord>* records) {
  if (data == nullptr || size == 0) return false;
  const BoundedReader in(data, size);
  const RecordLayout& layout = layout64 ? kLayout64 : kLayout32;
  std::uint64_t at = 0;
  while (at < size) {
    DriverRecord record;
    if (!ReadFixedPart(in, at, layout, &record)) return false;
    // Needs the base address and both lengths, so it must follow ReadFixedPart.
    MarkFindings(findings, &record);
    std::uint64_t cursor = at + layout.fixedSize - 4;  // the length of Text1
    // The texts are stored one after another with no offsets, so they must be read in exactly this
    // order.
    for (std::u16string* text : {&record.Text1, &record.Text2, &record.Text3, &record.Text4, &record.ServiceName})
      if (!ReadText(in, &cursor, text)) return false;
    if (!ReadTextList(in, &cursor, &record.ListA, &record.ListACount) ||
        !ReadTextList(in, &cursor, &record.ListB, &record.ListBCount))
      return false;
    record.ListAText = JoinDriverList(record.ListA, record.ListACount);
    record.ListBText = JoinDriverList(record.ListB, record.ListBCount);
    // Only a named service that is already in the map gets its position; no entry is added here.
    if (!record.ServiceName.empty() && static_cast<std::int32_t>(record.LoadPosition) >= 0 && services != nullptr) {
      auto it = services->find(record.ServiceName);
      if (it != services->end()) it->second.loadPosition = record.LoadPosition;
    }
    records->push_back(std::move(record));
    // A record carries no total size; the next one starts where its second list ended. Records
    // stored before a later failure stay in `*records`.
    at = cursor;
  }
  return true;
}

LoadWindowBounds ComputeLoadWindow(const std::vector<std::u16string>& groupOrder,
                                   const std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase>& groups,
                                   const DriverServiceMap& services, const std::u16string& windowGroup) {
  LoadWindowBounds bounds;
  // The list's size stands for "not found"; the bounds are then returned as constructed.
  std::size_t window = groupOrder.size();
  for (std::size_t i = 0; i < groupOrder.size(); ++i)
    if (winsim::EqualsNoCase(groupOrder[i], windowGroup)) {
      window = i;
      break;
    }
  if (window == groupOrder.size()) return bounds;
  // The usable positions of one group, in tag order.
  auto positions = [&](const std::u16string& group) {
    std::vector<std::int32_t> out;
    auto g = groups.find(group);
    if (g == groups.end()) return out;
    for (const std::u16string& name : g->second) {
      auto s = services.find(name);
      // A position above the number of services is left out, which also drops an unset 0xFFFFFFFF.
      if (s != services.end() && s->second.loadPosition <= services.size())
        out.push_back(static_cast<std::int32_t>(s->second.loadPosition));
    }
    return out;
  };
  // Walks back from the group before the window to index 0; the decrement inside the test keeps
  // the unsigned index from wrapping. Groups without usable positions are passed over.
  for (std::size_t i = window; i-- > 0;) {
    const auto usable = positions(groupOrder[i]);
    if (!usable.empty()) {
      bounds.low = usable.back();
      break;
    }
  }
  for (std::size_t i = window + 1; i < groupOrder.size(); ++i) {
    const auto usable = positions(groupOrder[i]);
    if (!usable.empty()) {
      // Each bound comes from the nearest group with usable positions: its last one before the
      // window, its first one after. With 3 and 5 before and 9 and 12 after, the bounds are 5 and
      // 9.
      bounds.high = usable.front();
      break;
    }
  }
  return bounds;
}

// Both bounds are exclusive, and -1 means that side is open: with 5 and 9, positions 6 to 8 are
// inside. With neither bound known the answer is 0.
std::int32_t InLoadWindow(std::int32_t v, const LoadWindowBounds& b) {
  if (b.low == -1 && b.high == -1) return 0;
  if (b.low == -1) return v < b.high ? 1 : 0;
  if (b.high == -1) return v > b.low ? 1 : 0;
  return b.low < v && v < b.high ? 1 : 0;
}

}  // namespace pellan3
