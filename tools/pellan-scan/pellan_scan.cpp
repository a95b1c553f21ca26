// pellan-scan: the host program. It creates (or reuses) a machine root with pellan3.dll and the
// suite's stand-ins installed in the suite's layout, the engine configuration package, small
// default settings files and "engsetting.ini" beside the host executable; then it loads the
// library as a host does, fills the entry-point table, creates and initialises a controller and
// prints each step's result (with the module error code of a failing step). Given paths, it then
// scans them and prints what the scan found.
//
//   pellan-scan [--machine DIR] [--suite DIR] [--fresh] [--list] [PATH...]
//     --machine DIR  the machine root (default ./pellan-machine); made when it has no machine
//     --suite DIR    where the built library, stand-ins and csp.sign are (default: this build's)
//     --fresh        lay the machine out anew even when DIR holds one
//     --list         scan the paths with the test engine module's list enumerator and its two
//                    answering engines instead of the default configuration
//     PATH           a Windows path ("C:\\x") or a host path (seen through drive Z:)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HostSession.h"
#include "SuiteLayout.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "testengine/testengine_package.h"
#include "pellan3/Pellan3Exports.h"
#include "winsim/error.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using pellan3::suite::kDeepscanFolder;

// The test engine module's package, installed beside csp.sign for --list.
constexpr char kListPackage[] = "testscan.sign";

struct Options {
  std::string machine = "./pellan-machine";
  std::string suite = PELLAN3_SUITE_BUILD_DIR;
  bool fresh = false;
  bool list = false;
  std::vector<std::string> paths;
};

// A path as the machine sees it: Windows paths stay; a host path is seen through drive Z:
// (which maps the host's root).
std::u16string MachinePath(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return winsim::Utf8ToUtf16(path);
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  for (char& c : absolute) {
    if (c == '/') c = '\\';
  }
  return u"Z:" + winsim::Utf8ToUtf16(absolute);
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--machine" || arg == "--suite") && i + 1 < argc) {
      (arg == "--machine" ? options->machine : options->suite) = argv[++i];
    } else if (arg == "--fresh") {
      options->fresh = true;
    } else if (arg == "--list") {
      options->list = true;
    } else if (!arg.empty() && arg[0] != '-') {
      options->paths.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: pellan-scan [--machine DIR] [--suite DIR] [--fresh] [--list] [PATH...]\n");
      return false;
    }
  }
  return true;
}

// The machine with the suite installed; false (with a message) on the first failure.
bool PrepareMachine(const Options& options) {
  pellan3::host::MachineLayout layout;
  layout.machineRoot = options.machine;
  layout.suiteDir = options.suite;
  layout.fresh = options.fresh;
  if (options.list) layout.extraFiles.push_back({"TestEngine.dll", kDeepscanFolder});
  bool reused = false;
  std::string error;
  if (!pellan3::host::PrepareMachine(layout, &reused, &error)) {
    std::fprintf(stderr, "machine: %s\n", error.c_str());
    return false;
  }
  std::printf("machine: %s (%s)\n", winsim::MachineRoot().c_str(), reused ? "reused" : "created");
  std::printf("install: %zu suite files, dscon.dat, netconf.dat, engsetting.ini\n",
              pellan3::host::DefaultSuiteFiles().size() + layout.extraFiles.size());
  if (options.list) {
    std::string image;
    if (!pellan3::testing::BuildTestScanPackage(&image, &error)) {
      std::fprintf(stderr, "install: test package: %s\n", error.c_str());
      return false;
    }
    std::ofstream out(winsim::test::HostPathOf(kDeepscanFolder) + "/" + kListPackage, std::ios::binary | std::ios::trunc);
    out << image;
    if (!out) {
      std::fprintf(stderr, "install: cannot write %s\n", kListPackage);
      return false;
    }
    pellan3::testing::ArmTestScanModules();
  }
  return true;
}

void PrintStep(const char* step, uint32_t result) { std::printf("%-28s 0x%08X\n", step, result); }

// What the host callback counts during a scan. Called on the library's threads.
struct ScanReport {
  std::mutex lock;
  unsigned found = 0;
  unsigned finished = 0;
  std::vector<std::string> lines;
};

// Scans `paths` as one target ('|'-separated scan content); prints each finished item and a
// summary. The scan's final state (100 finished).
int32_t ScanPaths(pellan3::host::HostSession& session, const Options& options, ScanReport& report) {
  std::u16string content;
  for (const std::string& path : options.paths) {
    if (!content.empty()) content += u'|';
    content += MachinePath(path);
  }
  pellan3::ScanTargetRecord target{};
  target.size = pellan3::kScanTargetMinimumSize;
  target.enumeratorId = options.list ? pellan3::testing::kEnumeratorId : pellan3::kFilePathEnumeratorId;
  target.dispatchId = options.list ? pellan3::testing::kRuleRoute : pellan3::kDispatchIdFolderScan;
  target.dataSize = static_cast<uint32_t>(content.size() * sizeof(char16_t));
  target.data = content.c_str();
  const int32_t started = session.StartScan({target});
  PrintStep("StartScanWithTargets", static_cast<uint32_t>(started));
  if (started != 0) return -1;
  return session.WaitForEnd();
}


void PrintModuleError(const pellan3::host::HostSession& session) {
  uint32_t detail = 0;
  const uint32_t code = session.ModuleError(&detail);
  std::printf("%-28s 0x%08X (detail %u)\n", "  GetModErrCode", code, detail);
}

// Drives the library as a host: 0 when every step succeeded, 1 otherwise.
int RunHost(const Options& options) {
  pellan3::host::HostSession session;
  std::string error;
  if (!session.Load(&error)) {
    std::printf("%s\n", error.c_str());
    PrintModuleError(session);
    return 1;
  }
  std::printf("%-28s ok\n", "LoadLibraryW(pellan3.dll)");
  PrintStep("DSEngLib_Init", 1);
  uint32_t version = 0;
  reinterpret_cast<EngLibGetVersionFn>(session.Table().slots[ENGLIB_SLOT_GET_VERSION])(&version);
  std::printf("%-28s %u\n", "  interface version", version);
  const std::u16string package =
      std::u16string(kDeepscanFolder) + u"\\" + winsim::Utf8ToUtf16(options.list ? kListPackage : "csp.sign");
  ScanReport report;
  auto handler = [&report](uint32_t message, uint32_t, intptr_t lparam) -> uint32_t {
    if (message == ENGLIB_MSG_FIND_ITEM) {
      std::lock_guard<std::mutex> hold(report.lock);
      ++report.found;
    } else if (message == ENGLIB_MSG_ITEM_FINISH) {
      // The finished item's reference is the host's.
      auto* item = reinterpret_cast<pellan3::IDSScanResultItem*>(lparam);
      std::lock_guard<std::mutex> hold(report.lock);
      ++report.finished;
      report.lines.push_back(winsim::Utf16ToUtf8(item->GetPath() != nullptr ? item->GetPath() : u""));
      item->Release();
    }
    return 0;
  };
  const int32_t initialised = session.CreateController(package, handler);
  PrintStep("InitController", static_cast<uint32_t>(initialised));
  if (initialised != 0) PrintModuleError(session);
  int status = initialised == 0 ? 0 : 1;
  if (initialised == 0 && !options.paths.empty()) {
    const int32_t end = ScanPaths(session, options, report);
    std::lock_guard<std::mutex> hold(report.lock);
    for (const std::string& line : report.lines) std::printf("  scanned %s\n", line.c_str());
    std::printf("%-28s %d (found %u, finished %u)\n", "scan ended in state", end, report.found, report.finished);
    if (end != 100) status = 1;
  }
  session.DestroyController();
  PrintStep("DestroyController", 1);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!PrepareMachine(options)) return 1;
  return RunHost(options);
}
