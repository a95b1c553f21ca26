// pellan-scan: the host program. It creates (or reuses) a machine root with pellan3.dll and the
// suite's stand-ins installed in the suite's layout, the engine configuration package, small
// default settings files and "engsetting.ini" beside the host executable; then it loads the
// library as a host does, fills the entry-point table, creates and initialises a controller and
// scans the folders and files it is given. Each finding is one line "PATH: THREAT FOUND" on
// standard output, flushed as it is printed (host files by their host path, files of the
// machine's own drives by their Windows path); progress, messages and the summary go to standard
// error. Ctrl+C or SIGTERM stops the scan through the library and still prints the summary.
// Without paths it prints each step of the start-up (with the module error code of a failing one).
//
// Exit code: 0 nothing found, 1 findings, 2 an error (bad arguments, a path that does not exist
// or something that could not be read, a package member left unread by the package caps
// included, when nothing was found, a finding that could not be repaired, a machine or engine
// that does not start), 130 or 143 when interrupted by SIGINT or SIGTERM.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSession.h"
#include "PassedOverLog.h"
#include "ShownPath.h"
#include "StrongModeLines.h"
#include "SuiteLayout.h"
#include "pellan3/EngineResult.h"
#include "pellan3/FileInfo.h"
#include "pellan3/PassedOver.h"
#include "pellan3/ProgressRecord.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "pellan3/StrongModeHost.h"
#include "testengine/testengine_package.h"
#include "winsim/console.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

using pellan3::suite::kDeepscanFolder;

constexpr char kUsage[] =
    "usage: pellan-scan [options] [PATH...]\n"
    "\n"
    "Scans the folders and files named (sub-folders included): each finding is one line\n"
    "\"PATH: THREAT FOUND\" on standard output; progress, messages and the summary go to standard\n"
    "error. A PATH is a host path (the machine sees the host's files through drive Z:) or a Windows\n"
    "path of the machine (\"C:\\\\Windows\"). Without PATH it starts the engine and prints each step.\n"
    "\n"
    "Paths and names are printed exactly, one line each: control characters and bytes that are not\n"
    "UTF-8 as \\xNN (a newline is \\x0a), and a backslash as \\\\ only when what is printed after it\n"
    "begins with \\ or x (C:\\Windows\\temp stays as it is, C:\\xyz is shown C:\\\\xyz).\n"
    "\n"
    "  --repair       repair or quarantine what is found (only files unchanged since their scan)\n"
    "  --machine DIR  the machine root (default ./pellan-machine), laid out when it holds no machine\n"
    "  --fresh        lay the machine out anew even when DIR holds one\n"
    "  --suite DIR    where the built library, stand-ins and csp.sign are (default: this build's)\n"
    "  --list         scan with the test engine module, which judges paths holding \"infected\"\n"
    "  --version      print the build's version and the library's interface version\n"
    "  --help         this text\n"
    "\n"
    "Exit code: 0 nothing found, 1 findings, 2 an error (a missing path or something that could\n"
    "not be read, and nothing found; a finding not repaired), 130 or 143 when stopped by SIGINT or\n"
    "SIGTERM.\n";

// The test engine module's package, installed beside csp.sign for --list.
constexpr char kListPackage[] = "testscan.sign";
constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
constexpr int kExitError = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT
constexpr int kExitTerminated = 143;   // 128 + SIGTERM
// A file the cloud rates at this level or above is malicious.
constexpr LONG kJudgedLevel = 70;
// The initialisation's answer when the engine configuration package cannot be used.
constexpr uint32_t kEngineConfigRejected = 0xE0840197u;
constexpr int32_t kScanFinished = 100;

struct Options {
  std::string machine = "./pellan-machine";
  std::string suite = PELLAN3_SUITE_BUILD_DIR;
  bool fresh = false;
  bool list = false;
  bool repair = false;
  bool help = false;
  bool version = false;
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
    } else if (arg == "--version") {
      options->version = true;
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
  return winsim::test::WindowsPathOfHostFile(path);
}

std::string Text(LPCWSTR text) { return text != nullptr ? winsim::Utf16ToUtf8(text) : std::string(); }
// An outside text (a threat name from an answer) in the one-line printed form.
std::string LineText(LPCWSTR text) { return text != nullptr ? pellan3::host::LineText(std::u16string_view(text)) : std::string(); }

// Whether `path` lies in the host folder `folder` (or is it).
bool InsideHostFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The named targets: the scan content of the file-path enumerator (a folder is walked with its
// sub-folders, "X:\\dir\\,1"; a file is named with a count of 0, "X:\\f,0", so that a ',' in its
// name is never read as one; a special file is passed over) and where each one really lies on
// the host.
struct Targets {
  std::u16string content;
  std::vector<std::string> hostFolders;  // every link resolved
  bool missing = false;                   // a named path did not exist (and was named)
};

Targets BuildTargets(const Options& options, pellan3::host::PassedOverLog& passedOver) {
  Targets targets;
  for (const std::string& path : options.paths) {
    std::u16string target = MachinePath(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    winsim::test::FileIdentity identity;
    if (attributes == INVALID_FILE_ATTRIBUTES || !winsim::test::QueryFileIdentity(target, &identity)) {
      std::fprintf(stderr, "pellan-scan: no such file or folder: %s\n", pellan3::host::LineText(path).c_str());
      targets.missing = true;
      continue;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == FILE_ATTRIBUTE_DEVICE) {
      passedOver.Record(pellan3::host::PassedOverLog::Reason::kSpecialFile, pellan3::host::LineText(path), "");
      continue;
    }
    targets.hostFolders.push_back(identity.finalHostPath);
    if (!options.list && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (target.back() != u'\\') target += u'\\';
      target += u",1";
    } else if (!options.list) {
      target += u",0";
    }
    if (!targets.content.empty()) targets.content += u'|';
    targets.content += target;
  }
  return targets;
}

// The cloud hash engine's batches run on the high-priority pool and share their look-ups (each
// reads and digests a file) with helpers on the idle workers of both pools: the two pools together
// get one worker per core (each within its ten, the low one keeping at least its default three),
// so large files are digested on every core.
std::string PoolSettings() {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned high = std::clamp(cores, 3u, 10u);
  const unsigned low = std::clamp(cores > high ? cores - high : 0u, 3u, 10u);
  return "[Main]\r\nHighThreadCount=" + std::to_string(high) + "\r\nLowThreadCount=" + std::to_string(low) + "\r\n";
}

// The machine with the suite installed; false (with a message) on the first failure.
bool PrepareMachine(const Options& options, bool verbose) {
  pellan3::host::MachineLayout layout;
  layout.machineRoot = options.machine;
  layout.suiteDir = options.suite;
  layout.fresh = options.fresh;
  layout.engSetting += PoolSettings();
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
    if (!pellan3::suite::ReplaceHostFile(winsim::test::HostPathOf(kDeepscanFolder) + "/" + kListPackage, image)) {
      std::fprintf(stderr, "pellan-scan: cannot write %s\n", kListPackage);
      return false;
    }
    pellan3::testing::ArmTestScanModules();
  }
  return true;
}

// One finished item the scan judged malicious.
struct Finding {
  pellan3::IDSScanResultItem* item;  // a reference of the host's, kept for the repair
  std::u16string path;               // exactly as the library names it; what the repair acts on
  std::string shown;                 // as it is printed (ShownPath.h)
  std::string name;                  // printed form
  std::string category;  // the verdict's localised category text, empty for a cloud-only verdict
  std::string action;    // the localised repair action text
  LONG level;
  bool identified;       // `identity` holds the judged file's identity
  winsim::test::FileIdentity identity;
};

// The closing lines of a scan on standard error: what was scanned and found, then any further
// lines (what was passed over and why, with counts).
struct Summary {
  unsigned scanned = 0;
  std::size_t findings = 0;
  double seconds = 0;
  const char* ending = "";  // why the scan did not run to its end; empty when it did
  std::vector<std::string> extraLines;
};

void PrintSummary(const Summary& summary) {
  std::fprintf(stderr, "scanned %u item(s) in %.1f s: %zu finding(s)%s\n", summary.scanned, summary.seconds,
               summary.findings, summary.ending);
  for (const std::string& line : summary.extraLines) std::fprintf(stderr, "%s\n", line.c_str());
}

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
    } else if (message == pellan3::kHostMessageStrongModeVerdict) {
      std::lock_guard<std::mutex> hold(lock_);
      ClearBar();
      const char16_t* value = lparam != 0 ? reinterpret_cast<const char16_t*>(lparam) : u"";
      std::fprintf(stderr, "%s\n", pellan3::host::StrongModeVerdictLine(wparam, value).c_str());
    } else if (message == ENGLIB_MSG_LARGE_FILE_PASS_START || message == ENGLIB_MSG_PACKAGE_PASS_START) {
      return 1;  // yes: hash the large files and open the packages that were set aside
    }
    return 0;
  }
  void EndProgress() {
    std::lock_guard<std::mutex> hold(lock_);
    ClearBar();
  }
  unsigned Scanned() {
    std::lock_guard<std::mutex> hold(lock_);
    return scanned_;
  }
  std::vector<Finding>& Findings() { return findings_; }

 private:
  // Call with the lock held.
  void ClearBar() {
    if (terminal_ && shown_) std::fprintf(stderr, "\r%-79s\r", "");
    shown_ = false;
  }
  void ShowProgress(const pellan3::ProgressRecord& record) {
    std::lock_guard<std::mutex> hold(lock_);
    const unsigned percent = record.overall > 100 ? 100 : record.overall;
    if (terminal_) {
      const unsigned filled = percent / 5;
      std::string path = record.path != nullptr ? pellan3::host::ShownPath(record.path) : std::string();
      if (path.size() > 48) path = "..." + path.substr(path.size() - 45);
      std::fprintf(stderr, "\r[%s%s] %3u%%  %-48s", std::string(filled, '#').c_str(),
                   std::string(20 - filled, '.').c_str(), percent, path.c_str());
      shown_ = true;
    } else if (percent >= lastPercent_ + 10) {
      lastPercent_ = percent - percent % 10;
      std::fprintf(stderr, "progress %u%%\n", lastPercent_);
    }
  }
  void Finish(pellan3::IDSScanResultItem* item) {
    pellan3::IFileInfo* info = item->GetFileInfo();
    const LONG cloudLevel = info != nullptr ? info->GetSecLevel() : -1;
    const bool verdict = item->GetThreatLevel() != 0;
    if (!verdict && cloudLevel < kJudgedLevel) {
      std::lock_guard<std::mutex> hold(lock_);
      ++scanned_;
      item->Release();
      return;
    }
    const std::u16string path = item->GetPath() != nullptr ? std::u16string(item->GetPath()) : std::u16string();
    Finding finding{item, path, pellan3::host::ShownPath(path), LineText(item->GetThreatName()), {}, {}, cloudLevel, false, {}};
    // What the repair must find again: the file as it was judged.
    finding.identified = winsim::test::QueryFileIdentity(path, &finding.identity);
    if (finding.name.empty()) {
      // The cloud's answer names a file the cloud alone judged.
      pellan3::EngineResultRecord* record = nullptr;
      if (item->FindEngineResult(2, &record) == S_OK && record != nullptr) finding.name = LineText(record->threatName);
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
    std::lock_guard<std::mutex> hold(lock_);
    ++scanned_;
    ClearBar();
    // The finding line reaches its file or pipe at once, so an interrupted scan keeps it.
    std::printf("%s: %s FOUND\n", finding.shown.c_str(), finding.name.c_str());
    std::fflush(stdout);
    if (!finding.category.empty()) {
      std::fprintf(stderr, "  %s: %s; %s\n", finding.name.c_str(), finding.category.c_str(), finding.action.c_str());
    } else {
      std::fprintf(stderr, "  %s: cloud level %ld\n", finding.name.c_str(), static_cast<long>(cloudLevel));
    }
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

// Ctrl+C and SIGTERM: the first one stops the running scan through the library (the summary and
// the exit code follow when it has ended); a second one ends the process at once.
class Interruption {
 public:
  static void Listen() { SetConsoleCtrlHandler(&Interruption::OnEvent, TRUE); }
  // The session whose scan a signal stops, while it runs (null: none runs).
  static void SetScanning(pellan3::host::HostSession* session) {
    std::lock_guard<std::mutex> hold(lock_);
    scanning_ = session;
  }
  // 0 when no signal came, else the exit code it asks for.
  static int ExitCode() { return exitCode_.load(); }

 private:
  static BOOL OnEvent(DWORD event) {
    int expected = 0;
    if (!exitCode_.compare_exchange_strong(expected, event == CTRL_C_EVENT ? kExitInterrupted : kExitTerminated)) {
      return FALSE;
    }
    std::fprintf(stderr, "\npellan-scan: %s, stopping the scan\n", event == CTRL_C_EVENT ? "interrupted" : "terminated");
    std::lock_guard<std::mutex> hold(lock_);
    if (scanning_ != nullptr) scanning_->Stop();
    return TRUE;
  }

  static inline std::mutex lock_;
  static inline pellan3::host::HostSession* scanning_ = nullptr;
  static inline std::atomic<int> exitCode_{0};
};

void PrintStep(const char* step, uint32_t result) { std::printf("%-28s 0x%08X\n", step, result); }

void PrintModuleError(const pellan3::host::HostSession& session) {
  uint32_t detail = 0;
  const uint32_t code = session.ModuleError(&detail);
  std::printf("%-28s 0x%08X (detail %u)\n", "  GetModErrCode", code, detail);
}

uint32_t InterfaceVersion(const pellan3::host::HostSession& session) {
  uint32_t version = 0;
  reinterpret_cast<EngLibGetVersionFn>(session.Table().slots[ENGLIB_SLOT_GET_VERSION])(&version);
  return version;
}

// Without paths: starts the engine and prints each step.
int ShowStartUp(pellan3::host::HostSession& session) {
  std::printf("%-28s ok\n", "LoadLibraryW(pellan3.dll)");
  PrintStep("DSEngLib_Init", 1);
  std::printf("%-28s %u\n", "  interface version", InterfaceVersion(session));
  const int32_t initialised = session.CreateController(std::u16string(kDeepscanFolder) + u"\\csp.sign", nullptr);
  PrintStep("InitController", static_cast<uint32_t>(initialised));
  if (initialised != 0) PrintModuleError(session);
  session.DestroyController();
  PrintStep("DestroyController", 1);
  return initialised == 0 ? kExitClean : kExitError;
}

// Why a finding may not be repaired now; empty when it may. The repair must act on the file that
// was judged and on nothing outside the named targets.
std::string RepairRefusal(const Finding& finding, const Targets& targets) {
  winsim::test::FileIdentity now;
  if (!finding.identified) return "its identity could not be taken when it was scanned";
  if (!winsim::test::QueryFileIdentity(finding.path, &now)) return "it is no longer there";
  if (!now.SameFile(finding.identity)) return "it was changed or replaced after it was scanned";
  for (const std::string& folder : targets.hostFolders) {
    if (InsideHostFolder(now.finalHostPath, folder)) return {};
  }
  return "it leads out of the named paths, to " + pellan3::host::LineText(now.finalHostPath);
}

// Hands every finding that is still the file that was judged to the decision engine's batch
// repair and says what became of each. False when a finding was not repaired.
bool Repair(pellan3::host::HostSession& session, std::vector<Finding>& findings, const Targets& targets) {
  std::vector<void*> items;
  std::vector<const Finding*> handed;
  bool allRepaired = true;
  for (Finding& finding : findings) {
    const std::string refusal = RepairRefusal(finding, targets);
    if (!refusal.empty()) {
      std::fprintf(stderr, "not repaired: %s: %s\n", finding.shown.c_str(), refusal.c_str());
      allRepaired = false;
      continue;
    }
    items.push_back(finding.item);
    handed.push_back(&finding);
  }
  if (items.empty()) return allRepaired;
  auto direct = reinterpret_cast<EngLibUseEngineDirectFn>(session.Table().slots[ENGLIB_SLOT_USE_ENGINE_DIRECT]);
  // Flag 1: the removal engine quarantines first.
  const int32_t result = direct(session.Controller(), items.data(), static_cast<uint32_t>(items.size()), 1);
  std::fprintf(stderr, "repair: %zu item(s) handed to the repair, result %d\n", items.size(), result);
  for (const Finding* finding : handed) {
    if (GetFileAttributesW(finding->path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "not repaired: %s: still there\n", finding->shown.c_str());
      allRepaired = false;
    } else if (finding->identity.linked) {
      // Removing a link leaves the file it led to as it was.
      std::fprintf(stderr, "removed the link %s\n", finding->shown.c_str());
      if (std::filesystem::exists(finding->identity.finalHostPath)) {
        std::fprintf(stderr, "not repaired: %s: the file the link led to still holds %s\n",
                     pellan3::host::LineText(finding->identity.finalHostPath).c_str(), finding->name.c_str());
        allRepaired = false;
      }
    } else {
      std::fprintf(stderr, "removed %s\n", finding->shown.c_str());
    }
  }
  return allRepaired;
}

// The message of an initialisation that failed.
void ReportStartFailure(pellan3::host::HostSession& session, const Options& options, const std::u16string& package,
                        int32_t initialised) {
  uint32_t detail = 0;
  const uint32_t code = session.ModuleError(&detail);
  if (static_cast<uint32_t>(initialised) == kEngineConfigRejected) {
    std::fprintf(stderr,
                 "pellan-scan: the engine did not start: the engine configuration package %s (installed from %s) "
                 "failed its signature or format check (0x%08X, detail %u)\n",
                 pellan3::host::ShownPath(package).c_str(),
                 pellan3::host::LineText(options.suite + "/" + (options.list ? kListPackage : "csp.sign")).c_str(), code, detail);
    return;
  }
  std::fprintf(stderr, "pellan-scan: the engine did not start: 0x%08X (module error 0x%08X, detail %u)\n",
               static_cast<uint32_t>(initialised), code, detail);
}

int ScanPaths(pellan3::host::HostSession& session, const Options& options) {
  pellan3::host::PassedOverLog passedOver;
  const Targets targets = BuildTargets(options, passedOver);
  ScanReport report(session.Table(), isatty(STDERR_FILENO) != 0, passedOver);
  const std::u16string package =
      std::u16string(kDeepscanFolder) + u"\\" + winsim::Utf8ToUtf16(options.list ? kListPackage : "csp.sign");
  const int32_t initialised = session.CreateController(
      package, [&report](uint32_t message, uint32_t wparam, intptr_t lparam) { return report.OnMessage(message, wparam, lparam); });
  if (initialised != 0) {
    ReportStartFailure(session, options, package, initialised);
    return kExitError;
  }
  // Packages and files too large for the cloud look-up are handled by the passes after the walk.
  session.SetOption(u"generic.scan.zip", u"1");
  session.SetOption(u"generic.scan.largefile", u"1");
  Summary summary;
  int32_t end = kScanFinished;
  const auto start = std::chrono::steady_clock::now();
  if (!targets.content.empty()) {
    pellan3::ScanTargetRecord target{};
    target.size = pellan3::kScanTargetMinimumSize;
    target.enumeratorId = options.list ? pellan3::testing::kEnumeratorId : pellan3::kFilePathEnumeratorId;
    target.dispatchId = options.list ? pellan3::testing::kRuleRouteToDecision : pellan3::kDispatchIdFolderScan;
    target.dataSize = static_cast<uint32_t>(targets.content.size() * sizeof(char16_t));
    target.data = targets.content.c_str();
    Interruption::SetScanning(&session);
    if (Interruption::ExitCode() == 0) {
      const int32_t started = session.StartScan({target});
      if (started != 0) {
        Interruption::SetScanning(nullptr);
        std::fprintf(stderr, "pellan-scan: the scan did not start: 0x%08X\n", static_cast<uint32_t>(started));
        return kExitError;
      }
      // A signal that came while the scan was starting found nothing to stop yet.
      if (Interruption::ExitCode() != 0) session.Stop();
      end = session.WaitForEnd();
    }
    Interruption::SetScanning(nullptr);
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.EndProgress();
  summary.scanned = report.Scanned();
  summary.findings = report.Findings().size();
  if (Interruption::ExitCode() != 0) {
    summary.ending = " (stopped before its end)";
  } else if (end != kScanFinished) {
    summary.ending = " (the scan did not finish)";
  }
  summary.extraLines = passedOver.SummaryLines();
  for (std::string& line : pellan3::host::RecordedNameLines(session.RecordedImageFiles()))
    summary.extraLines.push_back(std::move(line));
  PrintSummary(summary);
  const bool repaired = !options.repair || Interruption::ExitCode() != 0 || Repair(session, report.Findings(), targets);
  const bool found = !report.Findings().empty();
  report.ReleaseItems();
  session.DestroyController();
  if (Interruption::ExitCode() != 0) return Interruption::ExitCode();
  if (end != kScanFinished || !repaired) return kExitError;
  if (found) return kExitFindings;
  // A scan that could not read something and found nothing cannot say the files are clean; nor
  // can one that left a package or a member of one unread.
  const bool unread = targets.missing || passedOver.Count(pellan3::host::PassedOverLog::Reason::kUnreadable) != 0 ||
                      passedOver.PackagesNotReadWhole() != 0;
  return unread ? kExitError : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kExitError;
  if (options.help) {
    std::printf("%s", kUsage);
    return kExitClean;
  }
  const bool startUpOnly = options.paths.empty() && !options.version;
  if (!PrepareMachine(options, startUpOnly)) return kExitError;
  pellan3::host::HostSession session;
  std::string error;
  if (!session.Load(&error)) {
    std::fprintf(stderr, "pellan-scan: %s\n", error.c_str());
    return kExitError;
  }
  if (options.version) {
    std::printf("pellan-scan %s\npellan3.dll interface version %u\n", PELLAN3_BUILD_VERSION, InterfaceVersion(session));
    return kExitClean;
  }
  if (startUpOnly) return ShowStartUp(session);
  Interruption::Listen();
  return ScanPaths(session, options);
}
