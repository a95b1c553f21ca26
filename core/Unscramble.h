// Turns texts that are kept in the module only in scrambled form back into text: a repeating-key
// XOR over 8-bit or 16-bit units. Pure functions: safe from any thread.
#pragma once

#include <string>

#include "winsim/types.h"

namespace pellan3 {

// Fills `out` with n + 1 units: out[i] = input[i] ^ key[i % k] for i < n, then one zero unit that
// is part of the string's length (callers use the result as a zero-terminated text). With n <= 0
// or a null input the result is one zero unit. A key length below 1 (or a null key) leaves the
// units unchanged. Returns `out`.
std::string& UnscrambleStringA(std::string& out, const BYTE* input, int n, const BYTE* key, int k);
std::u16string& UnscrambleStringW(std::u16string& out, const WCHAR* input, int n, const WCHAR* key, int k);

}  // namespace pellan3
