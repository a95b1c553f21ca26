// Small wide-text helpers shared by the text, path and settings code: white-space trimming and the
// system's comparison of wide texts without regard to case. Pure functions: safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "winsim/strings.h"

namespace pellan3 {

// Whether the unit is white space as the wide C runtime classifies it: tab, line feed, vertical
// tab, form feed, carriage return, space, and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWideSpace(char16_t unit);

// The text without white space at either end.
std::u16string_view TrimWide(std::u16string_view text);
// The text without white space at its end.
std::u16string_view TrimWideRight(std::u16string_view text);

// Comparison without case as the system does it.
using winsim::CompareNoCase;
using winsim::EndsWithNoCase;
using winsim::EqualsNoCase;
using winsim::FindNoCase;
using winsim::StartsWithNoCase;

// An ordered set of wide texts compared without case.
using NoCaseStringSet = std::set<std::u16string, winsim::LessNoCase>;

}  // namespace pellan3
