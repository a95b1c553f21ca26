/*
 * Formats wide text through StringCchVPrintfW behind an argument check; the variadic form only
 * packs its arguments into a va_list and hands them on.
 */
#include "core/FormatBounded.h"

#include "winsim/format.h"

namespace pellan3 {

namespace {
constexpr std::size_t kMaxUnits = 0x7FFFFFFF;
}

HRESULT FormatBounded(char16_t* buffer, std::size_t units, const char16_t* format, va_list args) {
  // Refusing 0 units here also keeps units - 1 below from wrapping round.
  if (buffer == nullptr || format == nullptr || units == 0 || units > kMaxUnits) return E_INVALIDARG;
  const HRESULT hr = StringCchVPrintfW(buffer, units, format, args);
  if (FAILED(hr)) buffer[units - 1] = 0;  // a cut text always ends in the last unit
  return hr;
}

HRESULT FormatBoundedF(char16_t* buffer, std::size_t units, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = FormatBounded(buffer, units, format, args);
  va_end(args);
  return hr;
}

}  // namespace pellan3
