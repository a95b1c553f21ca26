// UTF-8 <-> UTF-16 conversion used throughout the simulated machine (host paths are UTF-8).
// Invalid input units are replaced by U+FFFD. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace winsim {
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Length of a zero-terminated wide text; 0 for null.
std::size_t WideLength(const char16_t* text);
}  // namespace winsim
