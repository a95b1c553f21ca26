/*
 * Converts between bytes and hexadecimal digits with plain arithmetic and a digit table, keeping
 * no state between calls.
 */
#include "core/HexText.h"

namespace pellan3 {
namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::size_t HexToBytesW(BYTE* out, LPCWSTR text, std::size_t length) {
  if (out == nullptr || text == nullptr) return 0;
  std::size_t written = 0;
  // An odd last unit is ignored: length 5 gives two pairs.
  for (std::size_t pair = 0; pair < length / 2; ++pair) {
    const int high = HexValue(text[pair * 2]);
    if (high < 0) break;  // also stops at a terminating zero before the second unit is read
    const int low = HexValue(text[pair * 2 + 1]);
    if (low < 0) break;
    // For "3F" this is 3 * 16 + 15 = 63.
    out[written++] = static_cast<BYTE>((high << 4) | low);
  }
  return written;
}

void BytesToHexW(char16_t* out, const BYTE* bytes, std::size_t count) {
  if (out == nullptr) return;
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Null `bytes` ends the loop at once, leaving the empty text whatever the count.
  for (std::size_t i = 0; i < count && bytes != nullptr; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
  *out = 0;
}

}  // namespace pellan3
