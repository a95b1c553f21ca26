// libFuzzer target: every input becomes a package file in a simulated machine and goes through
// the package reader (header, signature block, digest). Random inputs never carry a valid
// signature, so the same bytes also go straight to the body decoder (decryption and inflation),
// with a body length taken from the input; each byte of a decoded body is read, so an overrun
// shows under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/DataPackage.h"
#include "fuzz/fuzz_machine.h"
#include "winsim/testctl.h"

namespace {

// Largest body the decoder may inflate here, to keep each run fast.
constexpr std::uint64_t kFuzzBodyLimit = 1 << 20;

const pellan3::fuzz::InputFileMachine& Machine() {
  static const pellan3::fuzz::InputFileMachine machine("csp.sign");
  return machine;
}

unsigned Touch(const BYTE* body, DWORD size) {
  unsigned sum = 0;
  for (DWORD i = 0; body != nullptr && i < size; ++i) sum += body[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine().Write(data, size);
  volatile unsigned sink = 0;
  {
    pellan3::DataPackage package;
    package.Open(u"C:\\csp.sign", nullptr);
    if (package.VerifySafe() == 1) {
      DWORD length = 0;
      sink = sink + Touch(package.ExtractSafe(&length), length);
    }
  }
  // The body as it would follow a verified header: the ciphertext after offset 460 (or the whole
  // input when shorter), its body length cut by the input's first byte within the last block.
  const std::size_t start = size > pellan3::datapackage::kBodyOffset ? pellan3::datapackage::kBodyOffset : 0;
  const std::size_t cipherLength = (size - start) / 16 * 16;
  if (cipherLength != 0) {
    const auto bodyLength = static_cast<std::uint32_t>(cipherLength - (size > 0 ? data[0] % 16 : 0));
    DWORD length = 0;
    auto body = pellan3::DecodePackageBody(data + start, cipherLength, bodyLength, kFuzzBodyLimit,
                                           &length);
    sink = sink + Touch(body.get(), length);
  }
  (void)sink;
  return 0;
}
