#include "core/VersionText.h"

#include <climits>
#include <cstdint>
#include <string>

#include "core/WideText.h"

namespace pellan3 {
namespace {

// Signed decimal conversion as the C runtime does it: optional leading white space and sign, then
// digits up to the first non-digit. *overflow tells whether the value had to be clamped.
std::int64_t ConvertDecimal(std::u16string_view text, bool* overflow) {
  std::size_t i = 0;
  while (i < text.size() && IsWideSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Accumulate the magnitude as unsigned; the limit is one more for a negative value.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  std::uint64_t magnitude = 0;
  *overflow = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - u'0');
    if (*overflow || magnitude > (limit - digit) / 10) {
      *overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (*overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// One version part: converted like a 32-bit integer, kept as its low 16 bits.
std::uint64_t VersionPart(std::u16string_view part) {
  bool overflow = false;
  std::int64_t value = ConvertDecimal(part, &overflow);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<std::uint64_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

HRESULT ParseVersionText(LPCWSTR text, ULONGLONG* version) {
  if (version == nullptr || text == nullptr || text[0] == 0 || text[0] == u'.') return E_INVALIDARG;
  std::u16string_view view(text);
  int dots = 0;
  for (char16_t c : view) {
    if (c == u'.') {
      ++dots;
    } else if (!(c >= u'0' && c <= u'9') && c != u'-') {
      return E_INVALIDARG;
    }
  }
  if (dots < 1 || dots > 3) return E_INVALIDARG;

  std::uint64_t parts[4] = {0, 0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= view.size(); ++i) {
    if (i == view.size() || view[i] == u'.') {
      parts[index++] = VersionPart(view.substr(start, i - start));
      start = i + 1;
    }
  }
  *version = (parts[0] << 48) | (parts[1] << 32) | (parts[2] << 16) | parts[3];
  return S_OK;
}

bool ParseUInt64Text(std::u16string_view text, ULONGLONG* value) {
  bool overflow = false;
  const std::int64_t converted = ConvertDecimal(TrimWide(text), &overflow);
  if (value != nullptr) *value = static_cast<ULONGLONG>(converted);
  return !overflow;
}

}  // namespace pellan3
