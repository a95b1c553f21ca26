/*
 * Classifies and trims white space without copying; the trimmed views still point into the
 * caller's text.
 */
#include "core/WideText.h"

namespace pellan3 {

bool IsWideSpace(char16_t c) {
  if (c == u' ' || (c >= u'\t' && c <= u'\r')) return true;
  // Leaves early for the remaining units below the first non-ASCII space.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u16string_view TrimWide(std::u16string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsWideSpace(text[start])) ++start;
  return TrimWideRight(text.substr(start));
}

std::u16string_view TrimWideRight(std::u16string_view text) {
  // A text of only spaces brings `end` to 0 and gives an empty view.
  std::size_t end = text.size();
  while (end > 0 && IsWideSpace(text[end - 1])) --end;
  return text.substr(0, end);
}

}  // namespace pellan3
