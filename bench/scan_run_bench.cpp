// Items per second through the whole road of an item: intake of what the list enumerator finds,
// dispatch in Lua, the two answering test engines on the low-priority pool, and finalisation, for
// 100,000 items per scan, with the pool at 1 and at 8 worker threads. The library is driven as a
// host drives it, through its entry-point table, on a fresh machine in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostSession.h"
#include "SuiteLayout.h"
#include "pellan3/ScanResultItem.h"
#include "testengine/testengine_package.h"
#include "winsim/filectl.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

constexpr int kItems = 100000;

// The machine, once per process: the suite, TestEngine.dll, the test scan package, the switches.
bool PrepareOnce(std::string* error) {
  static bool done = false;
  static bool ok = false;
  if (done) return ok;
  done = true;
  char pattern[] = "/tmp/pellan3-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "no temporary folder";
    return false;
  }
  pellan3::host::MachineLayout layout;
  layout.machineRoot = pattern;
  layout.suiteDir = PELLAN3_SUITE_BUILD_DIR;
  layout.fresh = true;
  layout.extraFiles.push_back({"TestEngine.dll", pellan3::suite::kDeepscanFolder});
  if (!pellan3::host::PrepareMachine(layout, nullptr, error)) return false;
  std::string image;
  if (!pellan3::testing::BuildTestScanPackage(&image, error)) return false;
  const std::string packagePath = winsim::test::HostPathOf(pellan3::suite::kDeepscanFolder) + "/bench.sign";
  FILE* out = std::fopen(packagePath.c_str(), "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size()) {
    *error = "cannot write " + packagePath;
    if (out != nullptr) std::fclose(out);
    return false;
  }
  std::fclose(out);
  pellan3::testing::ArmTestScanModules();
  winsim::test::SetMachineSetting("testengine", std::string(pellan3::testing::kEnumerator) + ".count",
                                  std::to_string(kItems));
  ok = true;
  return true;
}

pellan3::host::HostSession& Session(std::string* error) {
  static pellan3::host::HostSession* session = [] { return new pellan3::host::HostSession; }();
  static bool loaded = false;
  if (!loaded) loaded = session->Load(error);
  return *session;
}

void BM_ScanThroughTaskPools(benchmark::State& state) {
  std::string error;
  if (!PrepareOnce(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  pellan3::host::HostSession& session = Session(&error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  pellan3::host::WriteEngSetting("[Msg]\r\nItemFinish=1\r\n[Main]\r\nHighThreadCount=1\r\nLowThreadCount=" +
                                 std::to_string(threads) + "\r\n");
  // Finished items go back to the host, which releases them.
  auto handler = [](uint32_t message, uint32_t, intptr_t lparam) -> uint32_t {
    if (message == ENGLIB_MSG_ITEM_FINISH) reinterpret_cast<pellan3::IDSScanResultItem*>(lparam)->Release();
    return 0;
  };
  const std::u16string package = std::u16string(pellan3::suite::kDeepscanFolder) + u"\\bench.sign";
  if (session.CreateController(package, handler) != 0) {
    state.SkipWithError("the controller did not initialise");
    return;
  }
  pellan3::ScanTargetRecord target{};
  target.size = pellan3::kScanTargetMinimumSize;
  target.enumeratorId = pellan3::testing::kEnumeratorId;
  target.dispatchId = pellan3::testing::kRuleRoute;
  for (auto _ : state) {
    if (session.StartScan({target}) != 0) {
      state.SkipWithError("the scan did not start");
      break;
    }
    if (session.WaitForEnd() != 100) {
      state.SkipWithError("the scan did not finish");
      break;
    }
  }
  session.DestroyController();
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_ScanThroughTaskPools)->ArgName("pool_threads")->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
