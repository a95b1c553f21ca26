// libFuzzer target: every input becomes a file in a simulated machine and goes through the
// encoded data-file reader, once with the header's key and once with a caller key; then once more
// with its CRC field recomputed, so that a mutated header or body passes the check and reaches the
// XOR and the decompression of the installed base library. Each byte that a successful load
// exposes is read, so a buffer overrun shows under AddressSanitizer.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/Crc32.h"
#include "core/EncodedDataFile.h"
#include "fuzz/fuzz_base_library.h"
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
    // Kinds 2 and 3 decompress through the base library.
    pellan3::testing::BindBaseLibraryOrAbort();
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

// Loads the file as it stands, with the header's key and with a caller key.
unsigned LoadBoth(const std::uint8_t* data, std::size_t size) {
  Machine().Write(data, size);
  unsigned sum = 0;
  {
    pellan3::EncodedDataFile file;
    if (file.Load(u"C:\\input.dat", nullptr)) sum += Touch(file);
  }
  {
    pellan3::EncodedDataFile file;
    const BYTE key = size > 0 ? data[size - 1] : 0x5C;
    if (file.Load(u"C:\\input.dat", &key)) sum += Touch(file);
  }
  return sum;
}

std::uint32_t ReadU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellan3::datafile;
  volatile unsigned sink = LoadBoth(data, size);
  if (size >= kHeaderSize) {
    std::string image(reinterpret_cast<const char*>(data), size);
    auto* bytes = reinterpret_cast<std::uint8_t*>(image.data());
    const std::uint32_t kind = ReadU32(bytes + kEncodingKindOffset);
    static const pellan3::CCrc32 crc;
    const std::uint32_t check = ComputeFileCrc(crc, bytes, size, kind);
    for (int i = 0; i < 4; ++i) bytes[kCrcOffset + i] = static_cast<std::uint8_t>(check >> (8 * i));
    sink = sink + LoadBoth(bytes, size);
  }
  (void)sink;
  return 0;
}

