/*
 * Feeds the compressed input to zlib chunk by chunk and passes each inflated window on to the
 * stream, succeeding only once zlib has reported the end of its data.
 */
#include "core/MyZip.h"

#include <zlib.h>

#include <algorithm>

namespace pellan3 {

bool CMyZip::Uncompress(const std::uint8_t* data, std::size_t length, IStream* stream,
                        std::uint64_t outputLimit) {
  if (data == nullptr || stream == nullptr) return false;
  z_stream z{};
  if (inflateInit_(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;

  std::uint8_t window[kWindow];
  std::uint64_t produced = 0;
  bool ended = false;
  bool failed = false;
  std::size_t offset = 0;
  while (!ended && !failed && offset < length) {
    std::size_t chunk = std::min(kWindow, length - offset);
    z.next_in = const_cast<Bytef*>(data + offset);
    z.avail_in = static_cast<uInt>(chunk);
    offset += chunk;
    // Inflate this chunk while it fills whole output windows.
    do {
      z.next_out = window;
      z.avail_out = static_cast<uInt>(kWindow);
      int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is not fatal: it comes up when the previous call filled the window exactly
      // while using up the chunk, so no progress is possible until more input arrives.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        failed = true;
        break;
      }
      ULONG have = static_cast<ULONG>(kWindow - z.avail_out);
      produced += have;
      // Tested before the write, so a window that passes the limit is not written. With a limit of
      // 20,000, one full window of 16,384 is written and a second full one fails at 32,768.
      if (produced > outputLimit) {
        failed = true;
        break;
      }
      if (have != 0) {
        ULONG written = 0;
        if (FAILED(stream->Write(window, have, &written)) || written != have) {
          failed = true;
          break;
        }
      }
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      // No progress with room left: this chunk is used up.
      if (rc == Z_BUF_ERROR) break;
    } while (z.avail_out == 0);
  }
  inflateEnd(&z);
  return ended && !failed;
}

}  // namespace pellan3
