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

#include "SettingsPack.h"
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
using pellan3::suite::kSuiteFolder;

struct Options {
  std::string machine = "./pellan-machine";
  std::string suite = PELLAN3_SUITE_BUILD_DIR;
  bool fresh = false;
};

// Built files and the folder each goes to.
struct SuiteFile {
  const char* name;
  const char16_t* folder;
};
constexpr SuiteFile kSuiteFiles[] = {
    {"pellan3.dll", kDeepscanFolder},  {"zorbase.dll", kDeepscanFolder},  {"zorconf.dll", kDeepscanFolder},
    {"fsapi.dll", kDeepscanFolder},    {"scriptenv.dll", kDeepscanFolder}, {"deepscan.dll", kDeepscanFolder},
    {"skycomm2.dll", kDeepscanFolder}, {"csp.sign", kDeepscanFolder},
};

// The default settings: an empty configuration, so every tuning value keeps its default.
constexpr char kDefaultSettingsXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig></dsconfig>\n";
constexpr char kDefaultNetConf[] = "[MAIN]\r\n";
constexpr char kDefaultEngSetting[] =
    "[Msg]\r\nProgressInterval=100\r\nFindItem=0\r\nOneEngFinish=0\r\nItemFinish=1\r\n";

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

bool WriteHostText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string HostPathIn(std::u16string_view folder, const char* name) {
  return winsim::test::HostPathOf(folder) + "/" + name;
}

// The machine with the suite installed; false (with a message) on the first failure.
bool PrepareMachine(const Options& options) {
  std::error_code ec;
  const std::string root = std::filesystem::absolute(options.machine, ec).string();
  const bool reuse = !options.fresh && std::filesystem::exists(std::filesystem::path(root) / "machine.ini");
  if (reuse ? !winsim::UseMachine(root) : !winsim::test::CreateMachine(root)) {
    std::fprintf(stderr, "machine: cannot %s %s\n", reuse ? "open" : "create", root.c_str());
    return false;
  }
  std::printf("machine: %s (%s)\n", root.c_str(), reuse ? "reused" : "created");
  for (const SuiteFile& file : kSuiteFiles) {
    const std::string built = options.suite + "/" + file.name;
    if (pellan3::suite::InstallHostFile(built, file.folder).empty()) {
      std::fprintf(stderr, "install: cannot copy %s\n", built.c_str());
      return false;
    }
  }
  std::string error;
  if (!pellan3::settingspack::WriteSettingsFile(HostPathIn(kDeepscanFolder, "dscon.dat"), kDefaultSettingsXml, {},
                                                &error)) {
    std::fprintf(stderr, "install: dscon.dat: %s\n", error.c_str());
    return false;
  }
  // engsetting.ini lies beside the host executable the machine names.
  const std::u16string hostExe = winsim::Utf8ToUtf16(
      winsim::MachineSettingOr("machine", "hostexe", winsim::Utf16ToUtf8(kSuiteFolder) + "\\ZorHost.exe"));
  const std::u16string hostFolder = hostExe.substr(0, hostExe.rfind(u'\\'));
  pellan3::suite::CreateWindowsFolders(hostFolder);
  if (!WriteHostText(HostPathIn(kDeepscanFolder, "netconf.dat"), kDefaultNetConf) ||
      !WriteHostText(HostPathIn(hostFolder, "engsetting.ini"), kDefaultEngSetting)) {
    std::fprintf(stderr, "install: cannot write netconf.dat or engsetting.ini\n");
    return false;
  }
  std::printf("install: %zu suite files, dscon.dat, netconf.dat, engsetting.ini\n", std::size(kSuiteFiles));
  return true;
}

void PrintStep(const char* step, uint32_t result) { std::printf("%-28s 0x%08X\n", step, result); }

void PrintModuleError(GetModErrCodeFn getModErrCode) {
  uint32_t detail = 0;
  const uint32_t code = getModErrCode(&detail);
  std::printf("%-28s 0x%08X (detail %u)\n", "  GetModErrCode", code, detail);
}

// Drives the library as a host: 0 when every step succeeded, 1 otherwise.
int RunHost() {
  const std::u16string libraryPath = std::u16string(kDeepscanFolder) + u"\\pellan3.dll";
  HMODULE library = LoadLibraryW(libraryPath.c_str());
  if (library == nullptr) {
    std::printf("%-28s failed, error %u\n", "LoadLibraryW(pellan3.dll)", GetLastError());
    return 1;
  }
  std::printf("%-28s ok\n", "LoadLibraryW(pellan3.dll)");
  auto init = reinterpret_cast<DSEngLibInitFn>(GetProcAddress(library, PELLAN3_EXPORT_INIT));
  auto getModErrCode = reinterpret_cast<GetModErrCodeFn>(GetProcAddress(library, PELLAN3_EXPORT_GET_MOD_ERR_CODE));
  if (init == nullptr || getModErrCode == nullptr) {
    std::printf("exports missing\n");
    FreeLibrary(library);
    return 1;
  }

  int status = 1;
  EngLibFunctionTable table{};
  table.slots[ENGLIB_SLOT_VERSION] = ENGLIB_TABLE_VERSION;
  const uint32_t filled = init(&table);
  PrintStep("DSEngLib_Init", filled);
  if (filled != 1) {
    PrintModuleError(getModErrCode);
  } else {
    uint32_t version = 0;
    reinterpret_cast<EngLibGetVersionFn>(table.slots[ENGLIB_SLOT_GET_VERSION])(&version);
    std::printf("%-28s %u\n", "  interface version", version);
    EngLibController* ctrl = nullptr;
    const int32_t created =
        reinterpret_cast<EngLibCreateMainControllerFn>(table.slots[ENGLIB_SLOT_CREATE_MAIN_CONTROLLER])(&ctrl);
    PrintStep("CreateMainController", static_cast<uint32_t>(created));
    if (created != 0 || ctrl == nullptr) {
      PrintModuleError(getModErrCode);
    } else {
      const std::u16string package = std::u16string(kDeepscanFolder) + u"\\csp.sign";
      const EngLibInitRecord record{0, package.c_str()};
      const int32_t initialised =
          reinterpret_cast<EngLibInitControllerFn>(table.slots[ENGLIB_SLOT_INIT_CONTROLLER])(ctrl, &record);
      PrintStep("InitController", static_cast<uint32_t>(initialised));
      if (initialised != 0) PrintModuleError(getModErrCode);
      status = initialised == 0 ? 0 : 1;
      const uint32_t destroyed =
          reinterpret_cast<EngLibDestroyControllerFn>(table.slots[ENGLIB_SLOT_DESTROY_CONTROLLER])(ctrl);
      PrintStep("DestroyController", destroyed);
    }
  }
  FreeLibrary(library);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (!PrepareMachine(options)) return 1;
  return RunHost();
}
