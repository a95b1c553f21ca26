/*
 * Converts between bytes and Base64 text. Decoding skips leading white space, takes the run of
 * alphabet characters up to the first other byte and ignores the rest, padding included; it works
 * in groups of four and puts a zero byte behind the result. Encoding takes three bytes at a time
 * and fills a short last group with '='.
 */
#include "core/Base64.h"

#include <cstddef>

namespace pellan3 {
namespace {

// Value of a Base64 alphabet byte, or -1 for any other byte ('=' included).
int AlphabetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The range from '\t' to '\r' also covers line feed, vertical tab and form feed.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int Base64Decode(const char* text, BYTE* out, int textLength, int bufferSize) {
  if (text == nullptr || out == nullptr || textLength < 0 || bufferSize < 0) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const std::size_t length = static_cast<std::size_t>(textLength);
  std::size_t start = 0;
  while (start < length && IsAsciiSpace(p[start])) ++start;
  std::size_t n = 0;
  while (start + n < length && AlphabetValue(p[start + n]) >= 0) ++n;

  const std::size_t groups = (n + 3) / 4;
  const std::size_t full = groups * 3;
  // Room is required for whole groups plus the terminator, even if the result is shorter, because
  // the loop below writes all three bytes of each group. "TQ==" decodes to one byte but needs a
  // buffer of 4.
  if (full + 1 > static_cast<std::size_t>(bufferSize)) return -1;

  // Each group of four characters gives three bytes; a last group that is short counts its missing
  // characters as zero bits.
  const unsigned char* alpha = p + start;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at = g * 4 + i;
      bits = (bits << 6) | (at < n ? static_cast<std::uint32_t>(AlphabetValue(alpha[at])) : 0u);
    }
    out[g * 3] = static_cast<BYTE>(bits >> 16);
    out[g * 3 + 1] = static_cast<BYTE>(bits >> 8);
    out[g * 3 + 2] = static_cast<BYTE>(bits);
  }
  std::size_t result = full;
  // Removes the bytes that came only from missing characters: three leftover characters give two
  // bytes, two give one. A single one carries just six bits but still counts as one byte.
  switch (n % 4) {
    case 3:
      result -= 1;
      break;
    case 1:
    case 2:
      result -= 2;
      break;
    default:
      break;
  }
  // `result` is at most `full`, so the size check above covers this write; empty input gives 0 and
  // an empty string.
  out[result] = 0;
  return static_cast<int>(result);
}

std::string Base64Encode(const BYTE* bytes, std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((count + 2) / 3 * 4);
  for (std::size_t i = 0; i < count; i += 3) {
    const DWORD chunk = DWORD{bytes[i]} << 16 | (i + 1 < count ? DWORD{bytes[i + 1]} << 8 : 0) |
                        (i + 2 < count ? DWORD{bytes[i + 2]} : 0);
    text += kAlphabet[(chunk >> 18) & 63];
    text += kAlphabet[(chunk >> 12) & 63];
    // The single byte 0x4D fills only the first two characters, giving "TQ==".
    text += i + 1 < count ? kAlphabet[(chunk >> 6) & 63] : '=';
    text += i + 2 < count ? kAlphabet[chunk & 63] : '=';
  }
  return text;
}

}  // namespace pellan3
