// The cost of depth: a scan of one chain of nested folders (one file at the bottom) of 100, 400
// and 1,600 levels through the default configuration, printing the wall time per level count and
// per level. A walk whose cost is linear in the number of entries keeps the time per level
// roughly flat; one that resolves every prefix of every folder again grows it with the depth.
// A small driver: each figure is one run of a long operation.
//
//   deep_walk_bench [LEVELS...]   (default 100 400 1600)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HostSession.h"
#include "SuiteLayout.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "support/deep_tree.h"
#include "winsim/hostnames.h"

namespace {

using Clock = std::chrono::steady_clock;

// One scan of `folder` (a host folder, walked with its sub-folders): the seconds it took, or a
// negative value when it did not finish.
double ScanSeconds(pellan3::host::HostSession& session, const std::string& folder) {
  const std::u16string content = u"Z:" + winsim::HostPathToWindows(folder) + u"\\,1";
  pellan3::ScanTargetRecord target{};
  target.size = pellan3::kScanTargetMinimumSize;
  target.enumeratorId = pellan3::kFilePathEnumeratorId;
  target.dispatchId = pellan3::kDispatchIdFolderScan;
  target.dataSize = static_cast<uint32_t>(content.size() * sizeof(char16_t));
  target.data = content.c_str();
  const auto start = Clock::now();
  if (session.StartScan({target}) != 0 || session.WaitForEnd() != 100) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> levels;
  for (int i = 1; i < argc; ++i) levels.push_back(std::atoi(argv[i]));
  if (levels.empty()) levels = {100, 400, 1600};
  char pattern[] = "/tmp/pellan3-deep-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path work(pattern);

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
      ++finished;
      reinterpret_cast<pellan3::IDSScanResultItem*>(lparam)->Release();
    }
    return 0;
  };
  if (session.CreateController(std::u16string(pellan3::suite::kDeepscanFolder) + u"\\csp.sign", handler) != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 2;
  }
  int failures = 0;
  std::printf("%8s %10s %14s\n", "levels", "seconds", "ms per level");
  for (int depth : levels) {
    const std::filesystem::path chain = work / ("chain" + std::to_string(depth));
    std::filesystem::create_directories(chain);
    if (!pellan3::testing::MakeDeepChain(chain.string(), depth, "f.bin", "bottom\n")) {
      std::fprintf(stderr, "cannot build %d levels\n", depth);
      return 2;
    }
    finished = 0;
    const double seconds = ScanSeconds(session, chain.string());
    if (seconds < 0 || finished != 1) {
      std::printf("%8d %10s\n", depth, "failed");
      ++failures;
      continue;
    }
    std::printf("%8d %10.2f %14.3f\n", depth, seconds, 1000 * seconds / depth);
    std::fflush(stdout);
  }
  session.DestroyController();
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return failures == 0 ? 0 : 1;
}
