/*
 * Forwards compression and decompression requests to codec functions that the base library hands
 * out by number. The public routines differ in the number they pass to CallCodec, and the stream
 * form also refuses short input first; the codec's own status comes back unchanged.
 */
#include "core/BaseCompression.h"

#include "core/BaseLibrary.h"

namespace pellan3 {
namespace {

// The data-file decompression needs at least its 13-byte stream header.
constexpr unsigned long kMinStreamInput = 13;

int CallCodec(unsigned index, BYTE* destination, unsigned long* destinationLength, const BYTE* source,
              unsigned long sourceLength) {
  auto codec = reinterpret_cast<BaseCodecFunction>(BaseLibraryGetFunction(index));
  if (codec == nullptr) return kBaseFunctionMissing;
  return codec(destination, destinationLength, source, sourceLength);
}

}  // namespace

int BaseCompress(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                 unsigned long sourceLength) {
  return CallCodec(kBaseFunctionCompress, destination, destinationLength, source, sourceLength);
}

int BaseDecompress(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                   unsigned long sourceLength) {
  return CallCodec(kBaseFunctionDecompress, destination, destinationLength, source, sourceLength);
}

int BaseDecompressStream(BYTE* destination, unsigned long* destinationLength, const BYTE* source,
                         unsigned long sourceLength) {
  // The length is tested before the library is asked, so 12 bytes answer kBaseInputTooShort even
  // when the function is missing, while 13 go on to CallCodec.
  if (sourceLength < kMinStreamInput) return kBaseInputTooShort;
  return CallCodec(kBaseFunctionDecompressStream, destination, destinationLength, source, sourceLength);
}

}  // namespace pellan3
