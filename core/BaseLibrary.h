// Numbered functions of the suite's base library ("zorbase.dll"), fetched afresh on every call.
// Until the library is bound every request answers "not available". Safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Numbers of the base library's functions in use.
inline constexpr unsigned kBaseFunctionCompress = 1;
inline constexpr unsigned kBaseFunctionDecompress = 2;
inline constexpr unsigned kBaseFunctionDecompressStream = 4;
inline constexpr unsigned kBaseFunctionTraceWrite = 6;
inline constexpr unsigned kBaseFunctionStreamDigest = 9;
inline constexpr unsigned kBaseFunctionFileTrust = 10;

// Shape of the buffer compression and decompression functions (1, 2 and 4): (destination,
// destination length in/out, source, source length) -> status, 0 on success.
using BaseCodecFunction = int (*)(unsigned char* destination, unsigned long* destinationLength,
                                  const unsigned char* source, unsigned long sourceLength);

// Function `index` of the base library into *function: S_OK with the pointer; E_FAIL (0x80004005)
// with *function null when the library or its function table is missing, `function` is null, the
// index is not below the table's count, or the entry is null.
HRESULT BaseLibraryGetFunction(unsigned index, void** function);

// The same as a plain pointer: null when not available.
inline void* BaseLibraryGetFunction(unsigned index) {
  void* function = nullptr;
  return SUCCEEDED(BaseLibraryGetFunction(index, &function)) ? function : nullptr;
}

}  // namespace pellan3
