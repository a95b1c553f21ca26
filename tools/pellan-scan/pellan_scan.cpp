// pellan-scan: the host program. It creates (or reuses) a machine root with pellan3.dll and the
// suite's stand-ins installed in the suite's layout, the engine configuration package, small
// default settings files and "engsetting.ini" beside the host executable; then it loads the
// library as a host does, fills the entry-point table, creates and initialises a controller and
// prints each step's result (with the module error code of a failing step).
//
//   pellan-scan [--machine DIR] [--suite DIR] [--fresh]
//     --machine DIR  the machine root (default ./pellan-machine); made when it has no machine
//     --suite DIR    where the built library, stand-ins and csp.sign are (default: this build's)
//     --fresh        lay the machine out anew even when DIR holds one
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSession.h"
#include "SuiteLayout.h"
#include "pellan3/Pellan3Exports.h"
#include "winsim/error.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using pellan3::suite::kDeepscanFolder;

struct Options {
  std::string machine = "./pellan-machine";
  std::string suite = PELLAN3_SUITE_BUILD_DIR;
  bool fresh = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--machine" || arg == "--suite") && i + 1 < argc) {
      (arg == "--machine" ? options->machine : options->suite) = argv[++i];
    } else if (arg == "--fresh") {
      options->fresh = true;
    } else {
      std::fprintf(stderr, "usage: pellan-scan [--machine DIR] [--suite DIR] [--fresh]\n");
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
  bool reused = false;
  std::string error;
  if (!pellan3::host::PrepareMachine(layout, &reused, &error)) {
    std::fprintf(stderr, "machine: %s\n", error.c_str());
    return false;
  }
  std::printf("machine: %s (%s)\n", winsim::MachineRoot().c_str(), reused ? "reused" : "created");
  std::printf("install: %zu suite files, dscon.dat, netconf.dat, engsetting.ini\n",
              pellan3::host::DefaultSuiteFiles().size());
  return true;
}

void PrintStep(const char* step, uint32_t result) { std::printf("%-28s 0x%08X\n", step, result); }

void PrintModuleError(const pellan3::host::HostSession& session) {
  uint32_t detail = 0;
  const uint32_t code = session.ModuleError(&detail);
  std::printf("%-28s 0x%08X (detail %u)\n", "  GetModErrCode", code, detail);
}

// Drives the library as a host: 0 when every step succeeded, 1 otherwise.
int RunHost() {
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
  const std::u16string package = std::u16string(kDeepscanFolder) + u"\\csp.sign";
  const int32_t initialised = session.CreateController(package, nullptr);
  PrintStep("InitController", static_cast<uint32_t>(initialised));
  if (initialised != 0) PrintModuleError(session);
  session.DestroyController();
  PrintStep("DestroyController", 1);
  return initialised == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!PrepareMachine(options)) return 1;
  return RunHost();
}
