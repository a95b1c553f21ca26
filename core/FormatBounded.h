// printf-style formatting of wide text into a bounded buffer, with Windows format semantics
// (%s is a wide text). Safe from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

// Formats into at most units - 1 characters and always terminates. Answers S_OK when the whole
// text fitted; STRSAFE_E_INSUFFICIENT_BUFFER (0x8007007A) when it was cut (the buffer then holds
// the cut text, terminated in its last unit); E_INVALIDARG (0x80070057) when units is 0 or above
// 0x7FFFFFFF, or buffer or format is null (the buffer is then untouched).
HRESULT FormatBounded(char16_t* buffer, std::size_t units, const char16_t* format, va_list args);
// The same with the arguments inline.
HRESULT FormatBoundedF(char16_t* buffer, std::size_t units, const char16_t* format, ...);

}  // namespace pellan3
