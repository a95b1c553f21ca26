/*
 * Lays out a simulated Windows machine on disk and drives the pellan3.dll installed there through
 * its exports and a table of function slots. PrepareMachine comes first, so that the path Load
 * opens exists; then follow CreateController, SetOption, StartScan and WaitForEnd. The slots are
 * called without a check, so Load must have succeeded before a controller is made. The library
 * reports back through the static Callback, which finds its session through the context value.
 * lock_ guards running_ and endState_, which the callback and the waiting thread share.
 */
#include "HostSession.h"

#include <filesystem>

#include "SettingsPack.h"
#include "SuiteLayout.h"
#include "pellan3/Pellan3Exports.h"
#include "winsim/error.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::host {

namespace {

using pellan3::suite::kDeepscanFolder;
using pellan3::suite::kSuiteFolder;

// The default settings: an empty configuration, so every tuning value keeps its default.
constexpr char kDefaultSettingsXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig></dsconfig>\n";
constexpr char kDefaultNetConf[] = "[MAIN]\r\n";

// Joins with "/" because the result is a path on the real host, while `folder` is a Windows path
// inside the machine.
std::string HostPathIn(std::u16string_view folder, const char* name) {
  return winsim::test::HostPathOf(folder) + "/" + name;
}

// The folder of the host executable the machine names (engsetting.ini lies beside it).
std::u16string HostExecutableFolder() {
  const std::u16string hostExe = winsim::Utf8ToUtf16(
      winsim::MachineSettingOr("machine", "hostexe", winsim::Utf16ToUtf8(kSuiteFolder) + "\\ZorHost.exe"));
  // Cuts at the last backslash: "C:\Suite\ZorHost.exe" gives "C:\Suite".
  return hostExe.substr(0, hostExe.rfind(u'\\'));
}

}  // namespace

std::vector<SuiteFile> DefaultSuiteFiles() {
  std::vector<SuiteFile> files;
  for (const char* name : {"pellan3.dll", "zorbase.dll", "zorconf.dll", "fsapi.dll", "scriptenv.dll", "deepscan.dll",
                           "skycomm2.dll", "nagscan.dll", "ZorQuarant.dll", "sysrepairS.dll", "skyprobe.dll",
                           "csp.sign"}) {
    files.push_back({name, kDeepscanFolder});
  }
  // The local scanner's library lives in its engine folder; the stand-in cloud's verdicts in the
  // machine root.
  files.push_back({"RHOI.dll", std::u16string(kDeepscanFolder) + u"\\RHO"});
  files.push_back({"JOL.dll", std::u16string(kDeepscanFolder) + u"\\jol"});
  files.push_back({"zorvyx.dll", std::u16string(kDeepscanFolder) + u"\\VYX"});
  files.push_back({"zoravyx.dll", std::u16string(kDeepscanFolder) + u"\\vyx"});
  files.push_back({"ZorNetBase.dll", kSuiteFolder});
  files.push_back({"urlproc.dll", std::u16string(kSuiteFolder) + u"\\shieldmon"});
  files.push_back({"skycomm2_verdicts.txt", u"C:\\"});
  return files;
}

// The folder is created first because the machine setting may name one that no installed file has
// brought into being.
bool WriteEngSetting(const std::string& text) {
  const std::u16string folder = HostExecutableFolder();
  pellan3::suite::CreateWindowsFolders(folder);
  return pellan3::suite::ReplaceHostFile(HostPathIn(folder, "engsetting.ini"), text);
}

bool PrepareMachine(const MachineLayout& layout, bool* reused, std::string* error) {
  std::error_code ec;
  const std::string root = std::filesystem::absolute(layout.machineRoot, ec).string();
  // The presence of machine.ini is what marks a folder as an existing machine; `fresh` overrides
  // it.
  const bool reuse = !layout.fresh && std::filesystem::exists(std::filesystem::path(root) / "machine.ini");
  if (reused != nullptr) *reused = reuse;
  if (reuse ? !winsim::UseMachine(root) : !winsim::test::CreateMachine(root)) {
    *error = std::string("cannot ") + (reuse ? "open" : "create") + " the machine " + root;
    return false;
  }
  std::vector<SuiteFile> files = DefaultSuiteFiles();
  // The extra files go in after the defaults, so one with the same name and folder is installed
  // last.
  files.insert(files.end(), layout.extraFiles.begin(), layout.extraFiles.end());
  for (const SuiteFile& file : files) {
    const std::string built = layout.suiteDir + "/" + file.name;
    // An empty result means failure. The loop stops there, and files installed before it stay in
    // place.
    if (pellan3::suite::InstallHostFile(built, file.folder).empty()) {
      *error = "cannot install " + built;
      return false;
    }
  }
  // An empty result means the settings could not be built, and it is caught before anything is
  // written to dscon.dat.
  const std::vector<std::uint8_t> settings = pellan3::settingspack::BuildSettingsFile(kDefaultSettingsXml, {});
  if (settings.empty() ||
      !pellan3::suite::ReplaceHostFile(HostPathIn(kDeepscanFolder, "dscon.dat"),
                                       std::string_view(reinterpret_cast<const char*>(settings.data()), settings.size()))) {
    *error = "cannot write dscon.dat";
    return false;
  }
  if (!pellan3::suite::ReplaceHostFile(HostPathIn(kDeepscanFolder, "netconf.dat"), kDefaultNetConf) ||
      !WriteEngSetting(layout.engSetting)) {
    *error = "cannot write netconf.dat or engsetting.ini";
    return false;
  }
  return true;
}

// The library stays loaded for the rest of the process, as a host keeps it: its process-wide
// objects live as long as it does.
HostSession::~HostSession() { DestroyController(); }

bool HostSession::Load(std::string* error) {
  const std::u16string path = std::u16string(kDeepscanFolder) + u"\\pellan3.dll";
  HMODULE library = LoadLibraryW(path.c_str());
  if (library == nullptr) {
    *error = "LoadLibraryW(pellan3.dll) failed, error " + std::to_string(GetLastError());
    return false;
  }
  // Kept before the exports are checked, so ModuleError can still ask the library for its code
  // when a later step of Load fails.
  library_ = library;
  auto init = reinterpret_cast<DSEngLibInitFn>(GetProcAddress(library, PELLAN3_EXPORT_INIT));
  if (init == nullptr) {
    *error = "the library has no entry-point table export";
    return false;
  }
  table_ = {};
  // The version goes in before the call, so the library can see which table layout the caller was
  // built with.
  table_.slots[ENGLIB_SLOT_VERSION] = ENGLIB_TABLE_VERSION;
  if (init(&table_) != 1) {
    *error = "the entry-point table was not filled";
    return false;
  }
  return true;
}

std::u16string HostSession::RecordedImageFiles() const {
  auto get = reinterpret_cast<LTDWSHQDFn>(
      library_ != nullptr ? GetProcAddress(static_cast<HMODULE>(library_), PELLAN3_EXPORT_LTDWS_HQD) : nullptr);
  if (get == nullptr) return {};
  // The first call only asks for the size, which counts the closing zero: a result of 5 means 4
  // characters, and the resize below drops the fifth. A size of 0 gives an empty text.
  const uint32_t size = get(nullptr, 0);
  std::u16string text(size, u'\0');
  get(text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);
  return text;
}

uint32_t HostSession::ModuleError(uint32_t* detail) const {
  auto get = reinterpret_cast<GetModErrCodeFn>(
      library_ != nullptr ? GetProcAddress(static_cast<HMODULE>(library_), PELLAN3_EXPORT_GET_MOD_ERR_CODE) : nullptr);
  uint32_t ignored = 0;
  // `ignored` stands in when the caller wants no detail, so the library gets a valid pointer
  // either way. A result of 0 also covers a library that is not loaded or lacks the export.
  return get != nullptr ? get(detail != nullptr ? detail : &ignored) : 0;
}

uint32_t HostSession::Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
  auto* self = reinterpret_cast<HostSession*>(context);
  // The handler runs outside lock_ and before the end is recorded, so it has finished with message
  // 40 by the time WaitForEnd returns. It must not call WaitForEnd itself, as running_ is still
  // true here.
  const uint32_t answer = self->handler_ ? self->handler_(message, wparam, lparam) : 0;
  if (message == ENGLIB_MSG_SCAN_FINISHED) {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->running_ = false;
    self->endState_ = static_cast<int32_t>(wparam);
    // Notified while the lock is held: a waiter cannot return, and its owner cannot destroy the
    // session, until this thread is done with ended_.
    self->ended_.notify_all();
  }
  return answer;
}

int32_t HostSession::CreateController(const std::u16string& package, MessageHandler handler) {
  DestroyController();
  const int32_t created = Slot<EngLibCreateMainControllerFn>(ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(&controller_);
  if (created != 0 || controller_ == nullptr) {
    controller_ = nullptr;
    // Success without a controller is turned into 0x8007000E, the HRESULT for out of memory, so
    // callers need to test only the result.
    return created != 0 ? created : static_cast<int32_t>(0x8007000Eu);
  }
  // Stored before the callback is registered, so a message sent during initialisation already
  // finds it.
  handler_ = std::move(handler);
  Slot<EngLibSetCallbackFn>(ENGLIB_SLOT_SET_CALLBACK)(controller_, &HostSession::Callback,
                                                      reinterpret_cast<uintptr_t>(this));
  const EngLibInitRecord record{0, package.c_str()};
  // When initialisation fails the controller is kept; the next CreateController, DestroyController
  // or the destructor releases it.
  return Slot<EngLibInitControllerFn>(ENGLIB_SLOT_INIT_CONTROLLER)(controller_, &record);
}

int32_t HostSession::SetOption(const std::u16string& key, const std::u16string& value) {
  return Slot<EngLibSetOptionFn>(ENGLIB_SLOT_SET_OPTION)(controller_, key.c_str(), value.c_str());
}

int32_t HostSession::StartScan(const std::vector<ScanTargetRecord>& targets) {
  std::vector<const void*> records;
  // Only pointers are collected, so the library reads the caller's own records.
  for (const ScanTargetRecord& target : targets) records.push_back(&target);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set before the start call because message 40 may arrive on another thread before that call
    // returns. Set afterwards, it would wipe out the recorded end and WaitForEnd would block for
    // good.
    running_ = true;
  }
  const int32_t started = Slot<EngLibStartScanWithTargetsFn>(ENGLIB_SLOT_START_SCAN_WITH_TARGETS)(
      controller_, records.data(), static_cast<uint32_t>(records.size()));
  if (started != 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // No end message is expected after a refused start, so the flag is taken back to keep
    // WaitForEnd from blocking. endState_ still holds the value of an earlier scan, or 0.
    running_ = false;
  }
  return started;
}

// Returns without waiting for the scan to end; WaitForEnd does that. controller_ is read without
// the lock, so this must not overlap with making or destroying the controller.
void HostSession::Stop() {
  if (controller_ != nullptr) Slot<EngLibStopScanFn>(ENGLIB_SLOT_STOP_SCAN)(controller_, 0);
}

int32_t HostSession::WaitForEnd() {
  std::unique_lock<std::mutex> hold(lock_);
  // The condition covers spurious wake-ups and an end that came before the wait; with no scan
  // started it returns at once.
  ended_.wait(hold, [this] { return !running_; });
  return endState_;
}

void HostSession::DestroyController() {
  if (controller_ == nullptr) return;
  Slot<EngLibDestroyControllerFn>(ENGLIB_SLOT_DESTROY_CONTROLLER)(controller_);
  // Cleared so that a second call, such as the destructor's after an explicit one, does nothing.
  controller_ = nullptr;
}

}  // namespace pellan3::host
