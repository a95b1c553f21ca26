// libFuzzer target: every input becomes a PE file in a simulated machine and goes through the
// module signature check three ways: as the loaders call it (2,048-byte buffer), without an
// information block, and without a verdict. The texts a check hands out are read to their
// terminators, so a pointer outside the record shows under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/ModuleSignature.h"
#include "support/machine_fixture.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/testctl.h"

namespace {

class FuzzMachine {
 public:
  FuzzMachine() : hostFile_(dir_.path() + "/drive_c/input.dll") {
    if (!winsim::test::CreateMachine(dir_.path())) std::abort();
  }

  HANDLE OpenInput(const std::uint8_t* data, std::size_t size) const {
    {
      std::ofstream out(hostFile_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    return CreateFileW(u"C:\\input.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

 private:
  pellan3::testing::TempDir dir_;
  std::string hostFile_;
};

const FuzzMachine& Machine() {
  static const FuzzMachine machine;
  return machine;
}

unsigned TouchTexts(const pellan3::SignatureInfo& info) {
  unsigned sum = 0;
  for (const BYTE* text : info.texts) {
    if (text == nullptr) continue;
    for (std::size_t at = 0; text[at] != 0 || text[at + 1] != 0; at += 2) sum += text[at] + text[at + 1];
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HANDLE file = Machine().OpenInput(data, size);
  if (file == INVALID_HANDLE_VALUE) std::abort();
  volatile unsigned sink = 0;

  std::vector<BYTE> buffer(2048);
  pellan3::SignatureInfo info{};
  info.buffer = buffer.data();
  info.bufferSize = static_cast<DWORD>(buffer.size());
  DWORD verdict = 0;
  if (pellan3::ModuleSignature::VerifyFileSignature(file, &verdict, &info) == 1) {
    if (verdict > pellan3::kSignatureVerdictValid) std::abort();
    sink = sink + TouchTexts(info);
  }
  pellan3::ModuleSignature::VerifyFileSignature(file, &verdict, nullptr);

  pellan3::SignatureInfo infoOnly{};
  infoOnly.buffer = buffer.data();
  infoOnly.bufferSize = static_cast<DWORD>(buffer.size());
  if (pellan3::ModuleSignature::VerifyFileSignature(file, nullptr, &infoOnly) == 1) {
    sink = sink + TouchTexts(infoOnly);
  }
  CloseHandle(file);
  (void)sink;
  return 0;
}
