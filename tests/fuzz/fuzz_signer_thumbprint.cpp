// libFuzzer target: the signer thumbprint of a scanned PE file. Every input is a PE image whose
// certificate table and PKCS#7 SignedData are read and parsed (the image is copied into a buffer
// of its own size, so a read past its end shows under AddressSanitizer). The result must be empty
// or 40 hexadecimal digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/SignerThumbprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<BYTE> image(data, data + size);
  std::u16string hex;
  const bool found = pellan3::SignerThumbprintFromImage(image.data(), image.size(), hex);
  if (found ? hex.size() != 40 : !hex.empty()) std::abort();
  for (char16_t digit : hex)
    if (!((digit >= u'0' && digit <= u'9') || (digit >= u'A' && digit <= u'F'))) std::abort();
  return 0;
}
