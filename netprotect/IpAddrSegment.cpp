/*
 * Turns one text entry of an IPv4 address list into an object that tests addresses for membership.
 * CreateIpSegmentFromText picks the class from the separators it finds, sets the negation flag,
 * then calls that class's Parse, which must succeed before Contains means anything. Text addresses
 * pass through WideInetAddr, which narrows them for inet_addr. Each Contains takes a network-order
 * address and hands its plain result to the base class's Answer, which applies the negation.
 */
#include "netprotect/IpAddrSegment.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/codepage.h"
#include "winsim/utf.h"
#include "winsim/winsock.h"

namespace pellan3 {
namespace {

std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text, winsim::WideLength(text)) : std::u16string_view();
}

// Position of `c` after the first character, or npos.
std::size_t FindAfterFirst(std::u16string_view text, char16_t c) {
  return text.size() > 1 ? text.find(c, 1) : std::u16string_view::npos;
}

// Leading-number reading: optional blanks and sign, then decimal digits; no digits reads as 0.
// Saturates far beyond any valid value so a long digit run cannot overflow.
long long LeadingNumber(std::u16string_view text) {
  // Reading stops at the first non-digit and ignores what follows, so "24abc" gives 24 and an
  // empty text gives 0. Callers do the range check.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    if (value < 1000000000LL) value = value * 10 + (text[i] - u'0');
  }
  return negative ? -value : value;
}

ULONG InetAddrOf(std::u16string_view text) { return WideInetAddr(std::u16string(text).c_str()); }

}  // namespace

char* WideToMultiByteBuf(char* buffer, const char16_t* text, int size, UINT codePage) {
  if (buffer == nullptr || text == nullptr || size <= 0) return nullptr;
  buffer[0] = '\0';
  // Length -1 converts the terminator too, so a successful result is already zero-terminated.
  if (WideCharToMultiByte(codePage, 0, text, -1, buffer, size, nullptr, nullptr) == 0) {
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}

ULONG WideInetAddr(const char16_t* text) {
  const std::size_t length = winsim::WideLength(text);
  if (length == 0) return inet_addr(nullptr);
  // Twice the length plus two bytes: enough for any double-byte page; longer results fail.
  std::vector<char> buffer(length * 2 + 2);
  const char* narrow =
      WideToMultiByteBuf(buffer.data(), text, static_cast<int>(buffer.size()), CP_THREAD_ACP);
  return inet_addr(narrow);
}

bool SingleIP::Parse(const char16_t* text) {
  address_ = WideInetAddr(text);
  return address_ != INADDR_NONE;
}

bool SingleIP::Contains(ULONG address) const { return Answer(address == address_); }

bool IpNetwork::Parse(const char16_t* text) {
  const std::u16string_view all = View(text);
  const std::size_t slash = all.find(u'/');
  if (slash == std::u16string_view::npos) return ParseWildcard(std::u16string(all));
  if (slash == 0) return false;
  address_ = InetAddrOf(all.substr(0, slash));
  if (address_ == INADDR_NONE) return false;
  const std::u16string_view rest = all.substr(slash + 1);
  if (rest.find(u'.') != std::u16string_view::npos) {
    mask_ = InetAddrOf(rest);  // a dotted mask is taken as written
    return true;
  }
  const long long bits = LeadingNumber(rest);
  if (bits < 1 || bits > 31) return false;
  mask_ = htonl(static_cast<ULONG>(0xFFFFFFFFull << (32 - bits)));
  return true;
}

// Builds address and mask in host order, first part in the top octet, and converts both at the
// end. "192.168.*.7" gives address 0xC0A80007 and mask 0xFFFF00FF, so the mask need not be
// contiguous.
bool IpNetwork::ParseWildcard(const std::u16string& text) {
  std::vector<std::u16string_view> parts;
  std::u16string_view rest = text;
  for (;;) {
    const std::size_t dot = rest.find(u'.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::u16string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 4) return false;
  ULONG hostAddress = 0;
  ULONG hostMask = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int shift = 24 - 8 * static_cast<int>(i);
    if (parts[i] == u"*") continue;  // any octet: contributes 0 to address and mask
    const long long octet = LeadingNumber(parts[i]);
    if (octet < 0 || octet > 255) return false;
    hostAddress |= static_cast<ULONG>(octet) << shift;
    hostMask |= ULONG{0xFF} << shift;
  }
  address_ = htonl(hostAddress);
  mask_ = htonl(hostMask);
  return true;
}

bool IpNetwork::Contains(ULONG address) const {
  return Answer((address & mask_) == (address_ & mask_));
}

bool IpRange::Parse(const char16_t* text) {
  const std::u16string_view all = View(text);
  const std::size_t dash = all.find(u'-');
  if (dash == std::u16string_view::npos || dash == 0) return false;
  const ULONG first = InetAddrOf(all.substr(0, dash));
  const ULONG last = InetAddrOf(all.substr(dash + 1));
  if (first == INADDR_NONE || last == INADDR_NONE) return false;
  // Bounds are kept in host order because Contains compares them by size, which needs the first
  // octet to be the most significant.
  first_ = ntohl(first);
  last_ = ntohl(last);
  if (first_ > last_) std::swap(first_, last_);
  return true;
}

bool IpRange::Contains(ULONG address) const {
  const ULONG host = ntohl(address);
  return Answer(host >= first_ && host <= last_);
}

std::unique_ptr<IpAddrSegment> CreateIpSegmentFromText(const char16_t* text) {
  if (text == nullptr) return nullptr;
  const std::u16string_view all = View(text);
  std::unique_ptr<IpAddrSegment> segment;
  if (FindAfterFirst(all, u'/') != std::u16string_view::npos) {
    segment = std::make_unique<IpNetwork>();
  } else if (FindAfterFirst(all, u'-') != std::u16string_view::npos) {
    segment = std::make_unique<IpRange>();
  } else if (FindAfterFirst(all, u'*') != std::u16string_view::npos) {
    segment = std::make_unique<IpNetwork>();
  } else {
    segment = std::make_unique<SingleIP>();
  }
  const std::size_t bang = all.find(u'!');
  std::u16string parsed(bang == std::u16string_view::npos ? all : all.substr(bang + 1));
  segment->SetNegated(bang != std::u16string_view::npos);
  if (!segment->Parse(parsed.c_str())) return nullptr;
  return segment;
}

}  // namespace pellan3
