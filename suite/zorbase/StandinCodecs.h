// The stand-in's buffer codecs (functions 1, 2 and 4); shapes and statuses as BaseCodecFunction.
#pragma once

#include "StandinState.h"

namespace zorbase {

// The LZMA "alone" header: 5 property bytes and the 8-byte decoded size.
inline constexpr unsigned long kLzmaAloneHeaderSize = 13;

int Compress(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
             unsigned long sourceLength);
int Uncompress(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
               unsigned long sourceLength);
int LzmaAloneDecode(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
                    unsigned long sourceLength);

}  // namespace zorbase
