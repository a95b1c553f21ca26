// Address texts and byte order: inet_addr, inet_ntoa, htonl and friends.
#include "winsim/winsock.h"

#include <cstdint>
#include <cstdio>

#include "fault.h"
#include "winsim/error.h"
#include "winsock_internal.h"

namespace {

// Reads one number part at `p` in C notation (0x hex, 0 octal, else decimal). Success: true with
// *value set and `p` advanced past the digits; false on no digits, a bad digit or overflow.
bool ReadPart(const char*& p, std::uint64_t* value) {
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  std::uint64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return false;
  }
  if (digits == 0) return false;
  *value = v;
  return true;
}

}  // namespace

namespace winsim::internal {

std::optional<ULONG> ParseIpv4Text(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t parts[4] = {};
  int count = 0;
  const char* p = text;
  for (;;) {
    if (count == 4) return std::nullopt;
    if (!ReadPart(p, &parts[count])) return std::nullopt;
    ++count;
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p == '\0' || *p == ' ') break;
    return std::nullopt;
  }
  // Every part but the last is one octet; the last fills the remaining low-order bytes.
  std::uint64_t host = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    host |= parts[i] << (24 - 8 * i);
  }
  const int lastBits = 32 - 8 * (count - 1);
  const std::uint64_t last = parts[count - 1];
  if (lastBits < 32 && last >= (std::uint64_t{1} << lastBits)) return std::nullopt;
  host |= last;
  return htonl(static_cast<ULONG>(host));
}

}  // namespace winsim::internal

ULONG inet_addr(const char* text) {
  if (auto e = winsim::internal::TakeFault("inet_addr")) {
    SetLastError(*e);
    return INADDR_NONE;
  }
  return winsim::internal::ParseIpv4Text(text).value_or(INADDR_NONE);
}

char* inet_ntoa(in_addr address) {
  thread_local char text[16];
  const BYTE* b = reinterpret_cast<const BYTE*>(&address.S_un.S_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

ULONG htonl(ULONG value) {
  const std::uint32_t v = value;
  unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  ULONG out;
  static_assert(sizeof(out) == 4);
  __builtin_memcpy(&out, bytes, 4);
  return out;
}

ULONG ntohl(ULONG value) { return htonl(value); }

USHORT htons(USHORT value) {
  unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  USHORT out;
  __builtin_memcpy(&out, bytes, 2);
  return out;
}

USHORT ntohs(USHORT value) { return htons(value); }
