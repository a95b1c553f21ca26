// Compression and decompression through the base library's numbered functions; each call fetches its function
// afresh. Safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Status answered when the base library's function is not available.
inline constexpr int kBaseFunctionMissing = -6;
// Status answered when the input is too short for the data-file decompression.
inline constexpr int kBaseInputTooShort = -5;

// Buffer compression (function 1): its status (0 success); kBaseFunctionMissing when absent.
int BaseCompress(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                 unsigned long sourceLength);

// Buffer decompression (function 2): its status (0 success); kBaseFunctionMissing when absent.
int BaseDecompress(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                   unsigned long sourceLength);

// Data-file decompression (function 4): its status (0 success); kBaseInputTooShort for fewer than
// 13 source bytes (the function is not asked); kBaseFunctionMissing when absent.
int BaseDecompressStream(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                         unsigned long sourceLength);

}  // namespace pellan3
