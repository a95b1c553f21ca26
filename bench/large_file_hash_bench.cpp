// One large file hashed by the large-file hasher (MD5, SHA-1, SHA-256 and the Authenticode hash
// in one read, through the base-library stand-in) beside `md5sum` and `sha256sum` on the same
// file in the same run. The goal: no slower than `sha256sum` alone. A small driver: each figure
// is one run of a long operation; the file is read once first so that every reader finds it in
// the page cache.
//
//   large_file_hash_bench [MiB]   (default 2048)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "pebuilder/PeBuilder.h"
#include "scan/LargeFileHasher.h"
#include "support/suite_install.h"
#include "winsim/testctl.h"

namespace {

using pellan3::bench::Clock;
using pellan3::bench::Seconds;

double TimeCommand(const std::string& command) {
  const pellan3::bench::RunCost cost = pellan3::bench::RunCommand(command);
  return cost.ran ? cost.wall : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::atol(argv[1]) : 2048;
  char pattern[] = "/tmp/pellan3-hash-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::string root = pattern;
  if (!winsim::test::CreateMachine(root, {})) return 2;
  if (pellan3::testing::InstallSelfModule() == nullptr ||
      pellan3::testing::InstallSuiteFile("zorbase.dll", pellan3::testing::kDeepscanFolder).empty() ||
      pellan3::testing::InstallSuiteFile("zorconf.dll", pellan3::testing::kDeepscanFolder).empty() ||
      pellan3::BaseLibraryLoad() != 1) {
    std::fprintf(stderr, "the base library could not be bound\n");
    return 2;
  }
  const std::string file = root + "/drive_c/big.bin";
  {
    // A PE image's headers first, so that the Authenticode hash is computed too.
    pellan3::pe::PeBuilder builder;
    builder.AddSection(".text", pellan3::pe::Bytes(4096, 0xC3));
    const pellan3::pe::Bytes image = builder.Build();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::vector<char> block(1 << 20);
    for (long i = 0; i < mebibytes; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::printf("file: %ld MiB\n", mebibytes);
  TimeCommand("cat '" + file + "'");

  pellan3::CLargeFileHasher hasher;
  const auto start = Clock::now();
  const bool hashed = hasher.Begin(u"C:\\big.bin") == S_OK && hasher.ReadAndUpdate(u"C:\\big.bin") == S_OK;
  BYTE digest[256];
  DWORD length = 0;
  for (DWORD kind : {pellan3::kHashResultMd5, pellan3::kHashResultSha1, pellan3::kHashResultCatalog,
                     pellan3::kHashResultSha256})
    hasher.GetResult(kind, digest, &length);
  const double ours = Seconds(start);
  const bool fourDigests = hasher.GetCatalogHashAlgorithm(nullptr, nullptr) == S_OK;
  hasher.Reset();
  const double md5 = TimeCommand("md5sum '" + file + "'");
  const double sha256 = TimeCommand("sha256sum '" + file + "'");
  std::printf("hasher (4 digests, one read): %.2f s%s%s\n", ours, hashed ? "" : " (FAILED)",
              fourDigests ? "" : " (no Authenticode hash)");
  std::printf("md5sum:                       %.2f s\n", md5);
  std::printf("sha256sum:                    %.2f s\n", sha256);
  std::printf("hasher / sha256sum:           %.2f (goal: at most 1)\n", sha256 > 0 ? ours / sha256 : 0.0);
  pellan3::BaseLibraryUnload();
  pellan3::SetSelfModule(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return hashed ? 0 : 1;
}
