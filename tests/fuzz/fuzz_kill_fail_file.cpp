// libFuzzer target: every input becomes "zorlkl2.dat" in a simulated machine and goes through the
// kill-failure file's reader. The first eight input bytes are also the file time "now" the reader
// compares with, so the expiry rule is reached on both sides. A good header must be accepted and
// give at most its count of digests (and no more than the whole digests present); anything else
// must be refused with nothing read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "report/StatKillFail.h"
#include "winsim/testctl.h"

namespace {

const pellan3::fuzz::InputFileMachine& Machine() {
  static const pellan3::fuzz::InputFileMachine machine("zorlkl2.dat");
  return machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  LONGLONG now = 0;
  std::memcpy(&now, data, sizeof now);
  const std::uint8_t* file = data + 8;
  const std::size_t fileSize = size - 8;
  Machine().Write(file, fileSize);
  pellan3::KillFailDigestSet digests;
  const bool accepted = pellan3::ReadKillFailFile(u"C:\\zorlkl2.dat", now, 2, &digests);
  pellan3::KillFailHeader header{};
  const bool whole = fileSize >= sizeof header;
  if (whole) std::memcpy(&header, file, sizeof header);
  const bool good = whole && std::memcmp(header.magic, pellan3::kKillFailMagic, 6) == 0 &&
                    header.version == pellan3::kKillFailVersion;
  if (accepted != good) std::abort();
  if (!good && !digests.empty()) std::abort();
  if (good) {
    const std::size_t present = (fileSize - sizeof header) / 16;
    if (digests.size() > std::min<std::size_t>(header.count, present)) std::abort();
  }
  return 0;
}
