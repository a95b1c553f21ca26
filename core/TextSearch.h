// Searches in texts shared across the engine: case-insensitive and last-occurrence finds, tagged
// sections and a character test. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

// First occurrence of "UTF-8" in a narrow zero-terminated text, letters compared without case;
// null when absent or for a null text.
const char* FindUtf8Tag(const char* text);

// First occurrence of `part` in `text`, each unit lowered with the wide C runtime's lowering
// before comparing; `text` itself for an empty part; null when absent or either is null.
const char16_t* WcsStrNoCase(const char16_t* text, const char16_t* part);

// Last occurrence of "=>" (exact); null when absent or for a null text.
const char16_t* FindLastArrow(const char16_t* text);

// Last occurrence of ".apk" without case; null when absent or for a null text.
const char16_t* FindLastApkExt(const char16_t* text);

// Finds "<tag>" (without case) and after it "</tag>" (without case); when both exist, `out`
// receives the text from the start of the opening tag up to, not including, the closing tag and
// the answer is true. `out` is cleared first.
bool ExtractTaggedSection(std::u16string_view text, std::u16string_view tag, std::u16string& out);

// Whether `unit` occurs in the zero-terminated text; false for a null text.
bool StrChrBool(LPCWSTR text, char16_t unit);

}  // namespace pellan3
