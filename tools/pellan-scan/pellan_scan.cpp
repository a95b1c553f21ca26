// pellan-scan: the host program. It creates (or reuses) a machine root with pellan3.dll and the
// suite's stand-ins installed in the suite's layout, the engine configuration package, small
// default settings files and "engsetting.ini" beside the host executable; then it loads the
// library as a host does, fills the entry-point table, creates and initialises a controller and
// scans the folders and files it is given, printing progress, each finding and a summary.
// Without paths it prints each step of the start-up (with the module error code of a failing one).
//
// Exit code: 0 nothing found, 1 findings, 2 an error (bad arguments, a missing path, a machine or
// engine that does not start, or something that could not be read when nothing was found).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HostSession.h"
#include "PassedOverLog.h"
#include "SuiteLayout.h"
#include "pellan3/EngineResult.h"
#include "pellan3/FileInfo.h"
#include "pellan3/PassedOver.h"
#include "pellan3/ProgressRecord.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "testengine/testengine_package.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/hostnames.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

using pellan3::suite::kDeepscanFolder;

constexpr char kUsage[] =
    "usage: pellan-scan [options] [PATH...]\n"
    "\n"
    "Scans the folders and files named (sub-folders included) and reports what it finds.\n"
    "A PATH is a host path (the machine sees the host's files through drive Z:) or a Windows\n"
    "path of the machine (\"C:\\\\Windows\"). Without PATH it starts the engine and prints each step.\n"
    "\n"
    "  --repair       repair or quarantine what is found\n"
    "  --machine DIR  the machine root (default ./pellan-machine); made when it holds no machine\n"
    "  --fresh        lay the machine out anew even when DIR holds one\n"
    "  --suite DIR    where the built library, stand-ins and csp.sign are (default: this build's)\n"
    "  --list         scan with the test engine module (its list enumerator and answering engines,\n"
    "                 which judge files with \"infected\" in their paths) and the decision engine\n"
    "  --help         this text\n"
    "\n"
    "Exit code: 0 nothing found, 1 findings, 2 an error (or something could not be read and\n"
    "nothing was found).\n";

// The test engine module's package, installed beside csp.sign for --list.
constexpr char kListPackage[] = "testscan.sign";
constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
constexpr int kExitError = 2;
// A file the cloud rates at this level or above is malicious.
constexpr LONG kJudgedLevel = 70;

struct Options {
  std::string machine = "./pellan-machine";
  std::string suite = PELLAN3_SUITE_BUILD_DIR;
  bool fresh = false;
  bool list = false;
  bool repair = false;
  bool help = false;
  std::vector<std::string> paths;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--machine" || arg == "--suite") && i + 1 < argc) {
      (arg == "--machine" ? options->machine : options->suite) = argv[++i];
    } else if (arg == "--fresh") {
      options->fresh = true;
    } else if (arg == "--list") {
      options->list = true;
    } else if (arg == "--repair") {
      options->repair = true;
    } else if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (!arg.empty() && arg[0] != '-') {
      options->paths.push_back(arg);
    } else {
      std::fprintf(stderr, "pellan-scan: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

// A path as the machine sees it: Windows paths stay; a host path is seen through drive Z:
// (which maps the host's root).
std::u16string MachinePath(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return winsim::Utf8ToUtf16(path);
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return u"Z:" + winsim::HostPathToWindows(absolute);
}

// The scan content of the file-path enumerator: a folder is walked with its sub-folders
// ("X:\\dir\\,1"), a file is named with a count of 0 ("X:\\f,0") so that a ',' in its name is
// never read as one; a special file is passed over. False with *missing when a path does not exist.
bool BuildTargets(const Options& options, std::u16string* content, std::string* missing,
                  pellan3::host::PassedOverLog& passedOver) {
  for (const std::string& path : options.paths) {
    std::u16string target = MachinePath(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      *missing = path;
      return false;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == FILE_ATTRIBUTE_DEVICE) {
      passedOver.Record(pellan3::host::PassedOverLog::Reason::kSpecialFile, path, "");
      continue;
    }
    if (!options.list && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (target.back() != u'\\') target += u'\\';
      target += u",1";
    } else if (!options.list) {
      target += u",0";
    }
    if (!content->empty()) *content += u'|';
    *content += target;
  }
  return true;
}

// The machine with the suite installed; false (with a message) on the first failure.
bool PrepareMachine(const Options& options, bool verbose) {
  pellan3::host::MachineLayout layout;
  layout.machineRoot = options.machine;
  layout.suiteDir = options.suite;
  layout.fresh = options.fresh;
  if (options.list) layout.extraFiles.push_back({"TestEngine.dll", kDeepscanFolder});
  bool reused = false;
  std::string error;
  if (!pellan3::host::PrepareMachine(layout, &reused, &error)) {
    std::fprintf(stderr, "pellan-scan: the machine could not be laid out: %s\n", error.c_str());
    return false;
  }
  if (verbose) {
    std::printf("machine: %s (%s)\n", winsim::MachineRoot().c_str(), reused ? "reused" : "created");
    std::printf("install: %zu suite files, dscon.dat, netconf.dat, engsetting.ini\n",
                pellan3::host::DefaultSuiteFiles().size() + layout.extraFiles.size());
  }
  if (options.list) {
    std::string image;
    if (!pellan3::testing::BuildTestScanPackage(&image, &error)) {
      std::fprintf(stderr, "pellan-scan: test package: %s\n", error.c_str());
      return false;
    }
    std::ofstream out(winsim::test::HostPathOf(kDeepscanFolder) + "/" + kListPackage, std::ios::binary | std::ios::trunc);
    out << image;
    if (!out) {
      std::fprintf(stderr, "pellan-scan: cannot write %s\n", kListPackage);
      return false;
    }
    pellan3::testing::ArmTestScanModules();
  }
  return true;
}

std::string Text(LPCWSTR text) { return text != nullptr ? winsim::Utf16ToUtf8(text) : std::string(); }

// One finished item the scan judged malicious.
struct Finding {
  pellan3::IDSScanResultItem* item;  // a reference of the host's, kept for the repair
  std::string path;
  std::string name;
  std::string category;  // the verdict's localised category text, empty for a cloud-only verdict
  std::string action;    // the localised repair action text
  LONG level;
};

// What the callback collects during a scan (called on the library's threads).
class ScanReport {
 public:
  ScanReport(const EngLibFunctionTable& table, bool terminal, pellan3::host::PassedOverLog& passedOver)
      : table_(table), terminal_(terminal), passedOver_(passedOver) {}
  ~ScanReport() { ReleaseItems(); }
  // Gives the kept items back. They must go before their controller does: an item holds the
  // enumeration item of a plug-in that the controller unloads.
  void ReleaseItems() {
    for (Finding& finding : findings_) {
      if (finding.item != nullptr) finding.item->Release();
      finding.item = nullptr;
    }
  }

  uint32_t OnMessage(uint32_t message, uint32_t wparam, intptr_t lparam) {
    if (message == ENGLIB_MSG_ENUMERATOR && wparam == pellan3::kLeftOutPassedOver && lparam != 0) {
      passedOver_.RecordNotice(*reinterpret_cast<const pellan3::PassedOverNotice*>(lparam));
    } else if (message == ENGLIB_MSG_PROGRESS) {
      ShowProgress(*reinterpret_cast<const pellan3::ProgressRecord*>(lparam));
    } else if (message == ENGLIB_MSG_ITEM_FINISH) {
      // The finished item's reference is the host's.
      Finish(reinterpret_cast<pellan3::IDSScanResultItem*>(lparam));
    }
    return 0;
  }
  void EndProgress() {
    std::lock_guard<std::mutex> hold(lock_);
    if (terminal_ && shown_) std::printf("\r%-79s\r", "");
    std::fflush(stdout);
  }
  unsigned Scanned() {
    std::lock_guard<std::mutex> hold(lock_);
    return scanned_;
  }
  std::vector<Finding>& Findings() { return findings_; }

 private:
  void ShowProgress(const pellan3::ProgressRecord& record) {
    std::lock_guard<std::mutex> hold(lock_);
    const unsigned percent = record.overall > 100 ? 100 : record.overall;
    if (terminal_) {
      const unsigned filled = percent / 5;
      std::string path = Text(record.path);
      if (path.size() > 48) path = "..." + path.substr(path.size() - 45);
      std::printf("\r[%s%s] %3u%%  %-48s", std::string(filled, '#').c_str(), std::string(20 - filled, '.').c_str(),
                  percent, path.c_str());
      std::fflush(stdout);
      shown_ = true;
    } else if (percent >= lastPercent_ + 10) {
      lastPercent_ = percent - percent % 10;
      std::printf("progress %u%%\n", lastPercent_);
    }
  }
  void Finish(pellan3::IDSScanResultItem* item) {
    pellan3::IFileInfo* info = item->GetFileInfo();
    const LONG cloudLevel = info != nullptr ? info->GetSecLevel() : -1;
    const bool verdict = item->GetThreatLevel() != 0;
    std::lock_guard<std::mutex> hold(lock_);
    ++scanned_;
    if (!verdict && cloudLevel < kJudgedLevel) {
      item->Release();
      return;
    }
    Finding finding{item, Text(item->GetPath()), Text(item->GetThreatName()), {}, {}, cloudLevel};
    if (finding.name.empty()) {
      // The cloud's answer names a file the cloud alone judged.
      pellan3::EngineResultRecord* record = nullptr;
      if (item->FindEngineResult(2, &record) == S_OK && record != nullptr) finding.name = Text(record->threatName);
    }
    if (finding.name.empty()) finding.name = "unnamed threat";
    if (verdict) {
      const char16_t* text = nullptr;
      const char16_t* action = nullptr;
      const char16_t* text2 = nullptr;
      auto strings = reinterpret_cast<EngLibGetCategoryDisplayStringsFn>(table_.slots[ENGLIB_SLOT_GET_CATEGORY_DISPLAY_STRINGS]);
      if (strings(item, 0, 0, &text, &action, &text2) != 0) {
        finding.category = Text(text);
        finding.action = Text(action);
      }
    }
    if (terminal_ && shown_) std::printf("\r%-79s\r", "");
    std::printf("FOUND %s: %s", finding.path.c_str(), finding.name.c_str());
    if (!finding.category.empty()) std::printf(" [%s; %s]", finding.category.c_str(), finding.action.c_str());
    if (finding.category.empty()) std::printf(" [cloud level %ld]", static_cast<long>(cloudLevel));
    std::printf("\n");
    findings_.push_back(std::move(finding));
  }

  const EngLibFunctionTable& table_;
  const bool terminal_;
  pellan3::host::PassedOverLog& passedOver_;
  std::mutex lock_;
  unsigned scanned_ = 0;
  unsigned lastPercent_ = 0;
  bool shown_ = false;
  std::vector<Finding> findings_;
};

void PrintStep(const char* step, uint32_t result) { std::printf("%-28s 0x%08X\n", step, result); }

void PrintModuleError(const pellan3::host::HostSession& session) {
  uint32_t detail = 0;
  const uint32_t code = session.ModuleError(&detail);
  std::printf("%-28s 0x%08X (detail %u)\n", "  GetModErrCode", code, detail);
}

// Without paths: starts the engine and prints each step.
int ShowStartUp(pellan3::host::HostSession& session) {
  std::printf("%-28s ok\n", "LoadLibraryW(pellan3.dll)");
  PrintStep("DSEngLib_Init", 1);
  uint32_t version = 0;
  reinterpret_cast<EngLibGetVersionFn>(session.Table().slots[ENGLIB_SLOT_GET_VERSION])(&version);
  std::printf("%-28s %u\n", "  interface version", version);
  const int32_t initialised = session.CreateController(std::u16string(kDeepscanFolder) + u"\\csp.sign", nullptr);
  PrintStep("InitController", static_cast<uint32_t>(initialised));
  if (initialised != 0) PrintModuleError(session);
  session.DestroyController();
  PrintStep("DestroyController", 1);
  return initialised == 0 ? kExitClean : kExitError;
}

// Hands every finding to the decision engine's batch repair; prints the outcome.
void Repair(pellan3::host::HostSession& session, std::vector<Finding>& findings) {
  if (findings.empty()) return;
  std::vector<void*> items;
  for (Finding& finding : findings) items.push_back(finding.item);
  auto direct = reinterpret_cast<EngLibUseEngineDirectFn>(session.Table().slots[ENGLIB_SLOT_USE_ENGINE_DIRECT]);
  // Flag 1: the removal engine quarantines first.
  const int32_t result = direct(session.Controller(), items.data(), static_cast<uint32_t>(items.size()), 1);
  std::printf("repair: %zu item(s) handed to the repair, result %d\n", items.size(), result);
  for (const Finding& finding : findings) {
    const bool gone = GetFileAttributesW(winsim::Utf8ToUtf16(finding.path).c_str()) == INVALID_FILE_ATTRIBUTES;
    std::printf("  %s %s\n", gone ? "removed" : "still there:", finding.path.c_str());
  }
}

int ScanPaths(pellan3::host::HostSession& session, const Options& options) {
  std::u16string content;
  std::string missing;
  pellan3::host::PassedOverLog passedOver;
  if (!BuildTargets(options, &content, &missing, passedOver)) {
    std::fprintf(stderr, "pellan-scan: no such file or folder: %s\n", missing.c_str());
    return kExitError;
  }
  ScanReport report(session.Table(), isatty(STDOUT_FILENO) != 0, passedOver);
  const std::u16string package =
      std::u16string(kDeepscanFolder) + u"\\" + winsim::Utf8ToUtf16(options.list ? kListPackage : "csp.sign");
  const int32_t initialised = session.CreateController(
      package, [&report](uint32_t message, uint32_t wparam, intptr_t lparam) { return report.OnMessage(message, wparam, lparam); });
  if (initialised != 0) {
    uint32_t detail = 0;
    const uint32_t code = session.ModuleError(&detail);
    std::fprintf(stderr, "pellan-scan: the engine did not start: 0x%08X (module error 0x%08X, detail %u)\n",
                 static_cast<uint32_t>(initialised), code, detail);
    return kExitError;
  }
  pellan3::ScanTargetRecord target{};
  target.size = pellan3::kScanTargetMinimumSize;
  target.enumeratorId = options.list ? pellan3::testing::kEnumeratorId : pellan3::kFilePathEnumeratorId;
  target.dispatchId = options.list ? pellan3::testing::kRuleRouteToDecision : pellan3::kDispatchIdFolderScan;
  target.dataSize = static_cast<uint32_t>(content.size() * sizeof(char16_t));
  target.data = content.c_str();
  const auto start = std::chrono::steady_clock::now();
  const int32_t started = session.StartScan({target});
  if (started != 0) {
    std::fprintf(stderr, "pellan-scan: the scan did not start: 0x%08X\n", static_cast<uint32_t>(started));
    return kExitError;
  }
  const int32_t end = session.WaitForEnd();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.EndProgress();
  std::printf("scanned %u item(s) in %.1f s: %zu finding(s)%s\n", report.Scanned(), seconds, report.Findings().size(),
              end == 100 ? "" : " (the scan did not finish)");
  for (const std::string& line : passedOver.SummaryLines()) std::printf("%s\n", line.c_str());
  if (options.repair) Repair(session, report.Findings());
  const bool found = !report.Findings().empty();
  report.ReleaseItems();
  session.DestroyController();
  if (end != 100) return kExitError;
  // A scan that could not read something and found nothing cannot say the files are clean.
  if (!found && passedOver.Count(pellan3::host::PassedOverLog::Reason::kUnreadable) != 0) return kExitError;
  return found ? kExitFindings : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kExitError;
  if (options.help) {
    std::printf("%s", kUsage);
    return kExitClean;
  }
  const bool startUpOnly = options.paths.empty();
  if (!PrepareMachine(options, startUpOnly)) return kExitError;
  pellan3::host::HostSession session;
  std::string error;
  if (!session.Load(&error)) {
    std::fprintf(stderr, "pellan-scan: %s\n", error.c_str());
    return kExitError;
  }
  return startUpOnly ? ShowStartUp(session) : ScanPaths(session, options);
}
