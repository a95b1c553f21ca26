// libFuzzer target: the package body's inflation (CMyZip) driven directly, past the decryption
// that random inputs never get through: every input is inflated as it is, and also compressed
// with zlib and then damaged at a place and with a value the input chooses, so that the inflater
// meets streams that are valid up to a point. Each written byte is read back, so an overrun shows
// under AddressSanitizer.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/MyZip.h"
#include "winsim/stream.h"

namespace {

// Largest output a run may produce, to keep each run fast.
constexpr std::uint64_t kOutputLimit = 1 << 20;

unsigned Inflate(const std::uint8_t* data, std::size_t size) {
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK || stream == nullptr) return 0;
  pellan3::CMyZip::Uncompress(data, size, stream, kOutputLimit);
  unsigned sum = 0;
  LARGE_INTEGER start{};
  if (stream->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK) {
    std::uint8_t chunk[4096];
    ULONG read = 0;
    while (stream->Read(chunk, sizeof chunk, &read) == S_OK && read > 0)
      for (ULONG i = 0; i < read; ++i) sum += chunk[i];
  }
  stream->Release();
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  volatile unsigned sink = Inflate(data, size);
  if (size >= 2) {
    uLongf length = compressBound(size);
    std::vector<std::uint8_t> packed(length);
    if (compress2(packed.data(), &length, data, size, data[0] % 10) == Z_OK && length > 0) {
      packed.resize(length);
      packed[(static_cast<std::size_t>(data[1]) * 7919u) % length] ^= data[size - 1] | 1u;
      sink = sink + Inflate(packed.data(), packed.size());
    }
  }
  (void)sink;
  return 0;
}
