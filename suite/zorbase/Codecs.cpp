// Functions 1, 2 and 4: zlib compress2/uncompress, and the LZMA "alone" decoder of liblzma.
#include <lzma.h>
#include <zlib.h>

#include "StandinCodecs.h"

namespace zorbase {

// destinationLength carries the buffer's capacity in and the compressed size out. The status is
// zlib's own code.
int Compress(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
             unsigned long sourceLength) {
  CountCall("Function1");
  // A null source is accepted only together with a zero length.
  if (destination == nullptr || destinationLength == nullptr || (source == nullptr && sourceLength != 0))
    return Z_STREAM_ERROR;
  uLongf length = *destinationLength;
  const int status = compress2(destination, &length, source, sourceLength, 6);
  *destinationLength = length;
  return status;
}

int Uncompress(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
               unsigned long sourceLength) {
  CountCall("Function2");
  // Unlike Compress, this refuses a null source even when its length is zero.
  if (destination == nullptr || destinationLength == nullptr || source == nullptr) return Z_STREAM_ERROR;
  uLongf length = *destinationLength;
  const int status = uncompress(destination, &length, source, sourceLength);
  *destinationLength = length;
  return status;
}

// The most the LZMA decoder may allocate (dictionary and state).
constexpr uint64_t kLzmaMemoryLimit = 64ull << 20;

int LzmaAloneDecode(unsigned char* destination, unsigned long* destinationLength, const unsigned char* source,
                    unsigned long sourceLength) {
  CountCall("Function4");
  if (destination == nullptr || destinationLength == nullptr || source == nullptr) return Z_STREAM_ERROR;
  // Input shorter than the header is refused before a decoder is set up.
  if (sourceLength < kLzmaAloneHeaderSize) return Z_BUF_ERROR;
  lzma_stream stream = LZMA_STREAM_INIT;
  // The stream's header names the dictionary size the decoder allocates: a data file must not
  // make it take gigabytes.
  if (lzma_alone_decoder(&stream, kLzmaMemoryLimit) != LZMA_OK) return Z_MEM_ERROR;
  stream.next_in = source;
  stream.avail_in = sourceLength;
  stream.next_out = destination;
  stream.avail_out = *destinationLength;
  // One call is enough because the whole input and the whole output buffer are supplied at once.
  // The dictionary size is read from the header here, so exceeding the memory limit shows up in
  // this result. The output length is then updated even if decoding failed.
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  *destinationLength = static_cast<unsigned long>(stream.total_out);
  const bool outputFull = stream.avail_out == 0;
  lzma_end(&stream);
  switch (ret) {
    case LZMA_STREAM_END: return Z_OK;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return Z_MEM_ERROR;
    case LZMA_DATA_ERROR:
    case LZMA_FORMAT_ERROR: return Z_DATA_ERROR;
    // The decoder stopped before the end of the stream. If 100 bytes of room are all used, the
    // buffer was too small; if only 50 of them are filled, the input ended early and counts as
    // damaged.
    case LZMA_OK:
    case LZMA_BUF_ERROR: return outputFull ? Z_BUF_ERROR : Z_DATA_ERROR;
    default: return Z_DATA_ERROR;
  }
}

}  // namespace zorbase
