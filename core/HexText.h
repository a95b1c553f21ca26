// Hexadecimal text of byte strings, in both directions. Pure functions: safe from any thread.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

// Reads up to length / 2 pairs of hexadecimal digits (0-9, a-f, A-F; first digit the high nibble)
// and writes one byte per pair into `out`; stops at the first pair holding another character.
// Answers the number of bytes written (0 for a null text).
std::size_t HexToBytesW(BYTE* out, LPCWSTR text, std::size_t length);

// Writes two lower-case hexadecimal digits per byte, high nibble first, then a zero unit;
// `out` must hold 2 * count + 1 units. Count 0 gives the empty text.
void BytesToHexW(char16_t* out, const BYTE* bytes, std::size_t count);

}  // namespace pellan3
