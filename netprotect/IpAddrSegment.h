// IPv4 address segments: one entry of an address list written as text (a single address, a
// network or a range, each possibly negated) that answers whether an address belongs to it.
// A segment is immutable after parsing; concurrent Contains calls on one segment are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

class IpAddrSegment {
 public:
  IpAddrSegment() = default;
  virtual ~IpAddrSegment() = default;
  IpAddrSegment(const IpAddrSegment&) = delete;
  IpAddrSegment& operator=(const IpAddrSegment&) = delete;

  // True when `text` (zero-terminated, may be null) is a valid segment of the class; the fields
  // are unspecified after a failure.
  virtual bool Parse(const char16_t* text) = 0;
  // True when `address` (network byte order) belongs to the segment; a negated segment answers
  // the opposite.
  virtual bool Contains(ULONG address) const = 0;

  void SetNegated(bool negated) { negated_ = negated ? 1 : 0; }
  bool IsNegated() const { return negated_ != 0; }

 protected:
  bool Answer(bool inside) const { return inside != (negated_ != 0); }

 private:
  std::uint32_t negated_ = 0;
};

// One address. Rejects text `inet_addr` refuses, and so the broadcast address too.
class SingleIP final : public IpAddrSegment {
 public:
  bool Parse(const char16_t* text) override;
  bool Contains(ULONG address) const override;
  ULONG Address() const { return address_; }  // network byte order

 private:
  ULONG address_ = 0;
};

// Every address whose masked bits equal the masked bits of the address. Forms:
// "addr/n" (n from 1 to 31), "addr/mask" (mask dotted, used as given) and "a.b.c.d" where each
// part is "*" (any octet) or a decimal number up to 255.
class IpNetwork final : public IpAddrSegment {
 public:
  bool Parse(const char16_t* text) override;
  bool Contains(ULONG address) const override;
  ULONG Address() const { return address_; }  // network byte order
  ULONG Mask() const { return mask_; }        // network byte order

 private:
  bool ParseWildcard(const std::u16string& text);
  ULONG address_ = 0;
  ULONG mask_ = 0;
};

// Every address from first to last inclusive, written "first-last" (either order).
class IpRange final : public IpAddrSegment {
 public:
  bool Parse(const char16_t* text) override;
  bool Contains(ULONG address) const override;
  ULONG First() const { return first_; }  // host byte order, First() <= Last()
  ULONG Last() const { return last_; }    // host byte order

 private:
  ULONG first_ = 0;
  ULONG last_ = 0;
};

// Converts zero-terminated wide `text` to the code page into `buffer` of `size` bytes.
// Success: `buffer`, holding the zero-terminated narrow text. Null when either pointer is null,
// `size` is not positive or the conversion fails (text too long for the buffer, invalid page);
// whenever the buffer is given and has room, it starts with a terminating zero on failure.
char* WideToMultiByteBuf(char* buffer, const char16_t* text, int size, UINT codePage);

// `inet_addr` of wide text converted with the thread's ANSI code page: INADDR_NONE for null,
// empty or unconvertible text.
ULONG WideInetAddr(const char16_t* text);

// One entry of an address list: the class is chosen by the first match of "/" after the first
// character (network), "-" after the first character (range), "*" after the first character
// (network by parts), else a single address. With a "!" the segment is negated and only the text
// after the "!" is parsed. Null when the text does not parse (or is null).
std::unique_ptr<IpAddrSegment> CreateIpSegmentFromText(const char16_t* text);

}  // namespace pellan3
