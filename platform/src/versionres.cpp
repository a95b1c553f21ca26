// VS_VERSIONINFO and string-table blocks as Windows lays them out: each node is
// wLength, wValueLength, wType, a terminated UTF-16 key, padding to 4 bytes, the value, padding,
// then its children.
#include "winsim/versionres.h"

#include <cstring>

#include "winsim/resource.h"

namespace winsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Pad4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
void AppendText(Bytes& b, std::u16string_view text) {
  for (char16_t c : text) Append16(b, c);
  Append16(b, 0);
}

// One node; `valueLength` is in the unit Windows uses for it (bytes for binary, units for text).
Bytes Node(std::u16string_view key, const Bytes& value, std::uint16_t valueLength, bool text,
           const std::vector<Bytes>& children) {
  // Leaves room for the three header words, which are filled in at the end, when the node's size
  // is known.
  Bytes b(6, 0);
  AppendText(b, key);
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    // Padding counts from this node's own start. It stays right after nesting because each child
    // is placed at a multiple of 4 in its parent.
    Pad4(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  // The length covers the children and the padding between them, but not the padding that a parent
  // adds after this node. It is a 16-bit field, so the whole node must stay below 65536 bytes.
  Put16(b, 0, static_cast<std::uint16_t>(b.size()));
  Put16(b, 2, valueLength);
  Put16(b, 4, text ? 1 : 0);
  return b;
}

std::u16string Hex8(DWORD v) {
  static const char16_t* digits = u"0123456789ABCDEF";
  std::u16string s(8, u'0');
  // Fills from the last digit backwards, taking the low four bits each time, so leading zeros
  // remain.
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 15];
  return s;
}

}  // namespace

std::vector<std::uint8_t> BuildVersionResource(const VersionFacts& facts) {
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = 0x00010000;
  fixed.dwFileVersionMS = facts.fileVersionMS;
  fixed.dwFileVersionLS = facts.fileVersionLS;
  fixed.dwProductVersionMS = facts.productVersionMS;
  fixed.dwProductVersionLS = facts.productVersionLS;
  fixed.dwFileFlagsMask = 0x3F;
  fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  fixed.dwFileType = facts.fileType;
  Bytes fixedBytes(sizeof fixed);
  std::memcpy(fixedBytes.data(), &fixed, sizeof fixed);

  std::vector<Bytes> top;
  if (!facts.strings.empty()) {
    std::vector<Bytes> strings;
    for (const auto& [name, value] : facts.strings) {
      Bytes text;
      AppendText(text, value);
      // The value length counts UTF-16 units including the terminator, hence the + 1.
      strings.push_back(Node(name, text, static_cast<std::uint16_t>(value.size() + 1), true, {}));
    }
    // The table's key is the language followed by the code page in hex: 0x0409 and 1200 give
    // "040904B0".
    const Bytes table = Node(Hex8(static_cast<DWORD>(facts.language) << 16 | facts.codePage), {}, 0, true, strings);
    top.push_back(Node(u"StringFileInfo", {}, 0, true, {table}));
  }
  Bytes translation;
  Append16(translation, facts.language);
  Append16(translation, facts.codePage);
  // The value is binary, so its length of 4 is in bytes: two 16-bit words, the same pair that
  // forms the string table's key.
  const Bytes var = Node(u"Translation", translation, 4, false, {});
  top.push_back(Node(u"VarFileInfo", {}, 0, true, {var}));
  return Node(u"VS_VERSION_INFO", fixedBytes, sizeof fixed, false, top);
}

std::vector<std::uint8_t> BuildStringTableBlock(const std::u16string (&texts)[16]) {
  Bytes b;
  for (const std::u16string& text : texts) {
    // Each text has its length in front and no terminator. An empty one still writes a zero
    // length, which keeps the later texts at their index among the 16.
    Append16(b, static_cast<std::uint16_t>(text.size()));
    for (char16_t c : text) Append16(b, c);
  }
  return b;
}

}  // namespace winsim
