// Version and number texts of settings and file facts. Pure functions: safe from any thread.
#pragma once

#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

// Parses "a.b[.c[.d]]" into one 64-bit version: high 32 bits a << 16 | b, low 32 bits c << 16 | d,
// each part a signed decimal integer (leading '-' allowed, conversion stops at the first non-digit)
// kept as 16 bits; missing parts are 0. Answers S_OK; E_INVALIDARG (0x80070057) for a null or
// empty text, a character other than 0-9, '-' and '.', no dot or more than three dots, a text that
// begins with a dot, or a null `version` (*version is then untouched).
// "10.0.19041" gives 0x000A00004A610000.
HRESULT ParseVersionText(LPCWSTR text, ULONGLONG* version);

// Trims a copy, converts it as a signed decimal 64-bit integer (leading white space and sign
// allowed, stops at the first non-digit, 0 when there is no digit) and stores the value's bits in
// *value; true unless the conversion overflowed (the stored value is then the clamped limit).
bool ParseUInt64Text(std::u16string_view text, ULONGLONG* value);

}  // namespace pellan3
