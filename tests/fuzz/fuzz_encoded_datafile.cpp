// libFuzzer target: every input becomes a file in a simulated machine and goes through the
// encoded data-file reader, once with the header's key and once with a caller key. Each byte that
// a successful load exposes is read, so a buffer overrun shows under AddressSanitizer.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/EncodedDataFile.h"
#include "winsim/testctl.h"

namespace {

class FuzzMachine {
 public:
  FuzzMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellan3-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    if (!winsim::test::CreateMachine(root_)) std::abort();
    hostFile_ = root_ + "/drive_c/input.dat";
  }
  ~FuzzMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) const {
    std::ofstream out(hostFile_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

 private:
  std::string root_;
  std::string hostFile_;
};

const FuzzMachine& Machine() {
  static const FuzzMachine machine;
  return machine;
}

// Reads the data and the zero tail that every loaded buffer carries.
unsigned Touch(const pellan3::EncodedDataFile& file) {
  const BYTE* data = file.GetData();
  if (data == nullptr) return 0;
  unsigned sum = 0;
  const std::size_t size = file.GetDataSize() + pellan3::datafile::kZeroTail;
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine().Write(data, size);
  volatile unsigned sink = 0;
  {
    pellan3::EncodedDataFile file;
    if (file.Load(u"C:\\input.dat", nullptr)) sink = sink + Touch(file);
  }
  {
    pellan3::EncodedDataFile file;
    const BYTE key = size > 0 ? data[size - 1] : 0x5C;
    if (file.Load(u"C:\\input.dat", &key)) sink = sink + Touch(file);
  }
  (void)sink;
  return 0;
}
