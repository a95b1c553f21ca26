// Builds the scan driver's two lists byte by byte in either layout, for the driver-list tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellan3::testing {

// Turns plain field values into the byte stream that the list parsers read. A test fills a
// WireDriver and passes it to a DriverListWriter, which appends to one buffer; calls chain, and
// their order is the order in the list. The layout chosen at construction changes the width of
// addresses and table entries only.
struct WireDriver {
  std::uint32_t loadPosition = 0, field2 = 0;
  std::uint64_t base = 0, address4 = 0;
  std::uint32_t lengthB = 0, field6 = 0, field7 = 0;
  std::uint64_t address8 = 0;
  std::uint32_t lengthA = 0;
  std::uint64_t address10 = 0, address11 = 0;
  std::uint64_t table[27] = {};
  std::u16string text1, text2, text3, text4, service;
  std::vector<std::u16string> listA, listB;  // empty strings are written with length 0
};

class DriverListWriter {
 public:
  explicit DriverListWriter(bool layout64) : wide_(layout64) {}

  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The 32-bit layout keeps the low four bytes and drops the rest, so a test that compares
  // addresses must start from values that fit.
  void Word(std::uint64_t v) {
    for (int i = 0; i < (wide_ ? 8 : 4); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The length counts bytes, not characters, and no terminator follows: "drv" is written as 6 and
  // then six bytes.
  void Text(const std::u16string& t) {
    U32(static_cast<std::uint32_t>(t.size() * 2));
    for (char16_t c : t) {
      bytes_.push_back(static_cast<std::uint8_t>(c));
      bytes_.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  }
  void List(const std::vector<std::u16string>& texts) {
    U32(static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) Text(t);
  }
  // The parser finds fields by position, so this order is the format. Length B comes well before
  // length A.
  DriverListWriter& Driver(const WireDriver& d) {
    U32(0);
    U32(d.loadPosition);
    U32(d.field2);
    Word(d.base);
    Word(d.address4);
    U32(d.lengthB);
    U32(d.field6);
    U32(d.field7);
    Word(d.address8);
    U32(d.lengthA);
    Word(d.address10);
    Word(d.address11);
    for (std::uint64_t v : d.table) Word(v);
    U32(0);
    for (const auto* t : {&d.text1, &d.text2, &d.text3, &d.text4, &d.service}) Text(*t);
    List(d.listA);
    List(d.listB);
    return *this;
  }
  // List 1: the header, then one entry per kind.
  DriverListWriter& Findings(std::uint32_t kind, const std::vector<std::uint64_t>& addresses) {
    // The header goes in once, before the first entry, so chained calls extend the same list.
    if (bytes_.empty()) U32(0);
    U32(kind);
    U32(static_cast<std::uint32_t>(addresses.size()));
    for (std::uint64_t a : addresses) Word(a);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& mutable_bytes() { return bytes_; }

 private:
  bool wide_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pellan3::testing
