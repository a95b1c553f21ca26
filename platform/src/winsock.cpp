#include "winsim/winsock.h"

#include <cstdint>

#include "fault.h"
#include "winsim/error.h"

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

ULONG inet_addr(const char* text) {
  if (auto e = winsim::internal::TakeFault("inet_addr")) {
    SetLastError(*e);
    return INADDR_NONE;
  }
  if (text == nullptr || *text == '\0') return INADDR_NONE;
  std::uint64_t parts[4] = {};
  int count = 0;
  const char* p = text;
  for (;;) {
    if (count == 4) return INADDR_NONE;
    if (!ReadPart(p, &parts[count])) return INADDR_NONE;
    ++count;
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p == '\0' || *p == ' ') break;
    return INADDR_NONE;
  }
  // Every part but the last is one octet; the last fills the remaining low-order bytes.
  std::uint64_t host = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return INADDR_NONE;
    host |= parts[i] << (24 - 8 * i);
  }
  const int lastBits = 32 - 8 * (count - 1);
  const std::uint64_t last = parts[count - 1];
  if (lastBits < 32 && last >= (std::uint64_t{1} << lastBits)) return INADDR_NONE;
  host |= last;
  return htonl(static_cast<ULONG>(host));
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
