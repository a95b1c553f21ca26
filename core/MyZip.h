// Inflation of zlib streams (RFC 1950) into a COM stream, in windows of 16,384 bytes.
// Pure function over caller-owned objects: safe from any thread for distinct streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/stream.h"

namespace pellan3 {

class CMyZip {
 public:
  // Bytes handed to one inflate call, and the size of its output window.
  static constexpr std::size_t kWindow = 16384;

  // Inflates the `length` bytes at `data` and writes everything they produce to `stream` with
  // IStream::Write. True only when the zlib stream ended and all its output (at most
  // `outputLimit` bytes) was written; false for a corrupt or truncated stream, output beyond the
  // limit, a null argument, or a write that failed or wrote fewer bytes than asked. What was
  // written before a failure stays in the stream.
  static bool Uncompress(const std::uint8_t* data, std::size_t length, IStream* stream,
                         std::uint64_t outputLimit = UINT64_MAX);
};

}  // namespace pellan3
