// libFuzzer target: every input is one certificate-table entry (WIN_CERTIFICATE) handed to the
// signer-name reader; the name it writes is read to its terminator.
#include <cstddef>
#include <cstdint>

#include "config/SignerName.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char16_t name[pellan3::kSignerNameCapacity];
  pellan3::GetSignerNameFromBlob(data, static_cast<DWORD>(size), name);
  std::size_t total = 0;
  for (const char16_t* c = name; *c; ++c) total += *c;
  return total == 1 ? 0 : 0;
}
