// Decoder and encoder of standard Base64 text (RFC 4648 alphabet). Pure function: safe from any thread.
#pragma once

#include <string>

#include "winsim/types.h"

namespace pellan3 {

// Decodes the first `textLength` bytes of `text` into `out` (`bufferSize` bytes).
// Leading white space is skipped; decoding stops at the first byte outside the alphabet ('='
// included). With n alphabet characters, the buffer must hold ((n + 3) / 4) * 3 bytes plus a
// terminating zero byte. Answers the decoded length: ((n + 3) / 4) * 3, less 1 when n % 4 is 3
// and less 2 when n % 4 is 1 or 2; the byte after it is set to 0.
// Answers -1 for a buffer that is too small, a null text or buffer, or a negative length.
int Base64Decode(const char* text, BYTE* out, int textLength, int bufferSize);

// Encodes `count` bytes with the same alphabet and "=" padding, without line breaks; empty for
// no bytes.
std::string Base64Encode(const BYTE* bytes, std::size_t count);

}  // namespace pellan3
