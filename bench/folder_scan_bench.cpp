// A scan of a tree of 100,000 small files with the default configuration (the file-path
// enumerator's walk, the cloud hash engine against the stand-in cloud answering at once, the
// decision engine), beside two peers on the same tree: `find -type f | wc -l` (walk only) and
// `hashdeep -r -c md5` (walk plus MD5) when it is installed. Prints the wall times, their ratios,
// the scan's items per second and the process's peak memory. A small driver: each figure is one
// run of a long operation.
//
//   folder_scan_bench [FILES]   (default 100000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "HostSession.h"
#include "SuiteLayout.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "winsim/utf.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// 100 folders of FILES / 100 files, each file a few distinct bytes.
void BuildTree(const std::filesystem::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path folder = root / ("d" + std::to_string(i % 100));
    if (i < 100) std::filesystem::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << "file " << i << "\n";
  }
}

double TimeCommand(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  char pattern[] = "/tmp/pellan3-walk-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path work(pattern);
  const std::filesystem::path tree = work / "tree";
  std::printf("building %d files under %s\n", files, tree.c_str());
  BuildTree(tree, files);

  const double find = TimeCommand("find '" + tree.string() + "' -type f | wc -l >/dev/null");
  const bool haveHashdeep = std::system("command -v hashdeep >/dev/null 2>&1") == 0;
  const double hashdeep = haveHashdeep ? TimeCommand("hashdeep -r -c md5 '" + tree.string() + "' >/dev/null") : -1;

  pellan3::host::MachineLayout layout;
  layout.machineRoot = (work / "machine").string();
  layout.suiteDir = PELLAN3_SUITE_BUILD_DIR;
  layout.fresh = true;
  std::string error;
  pellan3::host::HostSession session;
  if (!pellan3::host::PrepareMachine(layout, nullptr, &error) || !session.Load(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  unsigned finished = 0;
  auto handler = [&finished](uint32_t message, uint32_t, intptr_t lparam) -> uint32_t {
    if (message == ENGLIB_MSG_ITEM_FINISH) {
      ++finished;  // message 30 comes under the callback lock, one at a time
      reinterpret_cast<pellan3::IDSScanResultItem*>(lparam)->Release();
    }
    return 0;
  };
  if (session.CreateController(std::u16string(pellan3::suite::kDeepscanFolder) + u"\\csp.sign", handler) != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 2;
  }
  std::string windows = "Z:" + tree.string() + "/,1";
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  const std::u16string content = winsim::Utf8ToUtf16(windows);
  pellan3::ScanTargetRecord target{};
  target.size = pellan3::kScanTargetMinimumSize;
  target.enumeratorId = pellan3::kFilePathEnumeratorId;
  target.dispatchId = pellan3::kDispatchIdFolderScan;
  target.dataSize = static_cast<uint32_t>(content.size() * sizeof(char16_t));
  target.data = content.c_str();
  const auto start = Clock::now();
  if (session.StartScan({target}) != 0 || session.WaitForEnd() != 100) {
    std::fprintf(stderr, "the scan did not finish\n");
    return 2;
  }
  const double scan = Seconds(start);
  session.DestroyController();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("%-34s %9.2f s\n", "find -type f | wc -l", find);
  if (haveHashdeep) {
    std::printf("%-34s %9.2f s\n", "hashdeep -r -c md5", hashdeep);
  } else {
    std::printf("%-34s %9s\n", "hashdeep -r -c md5", "not installed");
  }
  std::printf("%-34s %9.2f s  (%u items, %.0f items/s)\n", "pellan3 scan (walk, MD5, verdicts)", scan, finished,
              finished / scan);
  std::printf("%-34s %9.1f x find%s", "ratio", scan / find, haveHashdeep ? "" : "\n");
  if (haveHashdeep) std::printf(", %.1f x hashdeep\n", scan / hashdeep);
  std::printf("%-34s %9.1f MiB\n", "peak memory (this process)", usage.ru_maxrss / 1024.0);
  std::filesystem::remove_all(work);
  return finished == static_cast<unsigned>(files) ? 0 : 1;
}
