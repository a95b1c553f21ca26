/*
 * Runs one driver check on its own thread: a script package is loaded, drivers are scanned and
 * filtered, a cloud query rates them, and the host gets a verdict after the log and statistics are
 * written. Attach has to come before Start, which does nothing without a host. Start claims the
 * shared running flag and holds the host; the thread undoes both at its end, clearing the flag
 * last. Stop raises two flags that the run looks at between its phases. Within Run and Judge,
 * drivers[i] and records[i] describe the same driver, so neither vector may be reordered or
 * filtered alone.
 */
#include "strongmode/StrongModeChecker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "config/BlackWhiteRuleTypes.h"
#include "config/RuleFunc.h"
#include "core/CheckerLibrary.h"
#include "core/FormatBounded.h"
#include "core/FsapiBinding.h"
#include "core/HexText.h"
#include "core/OsVersion.h"
#include "core/RegistryUtils.h"
#include "core/SelfModule.h"
#include "core/StatReporter.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "pellan3/FileInfo.h"
#include "report/SpyQuery.h"
#include "repair/EngineHost.h"
#include "repair/ServiceValues.h"
#include "strongmode/EncipheredTexts.h"
#include "strongmode/RecordedPaths.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/sysdir.h"
#include "winsim/thread.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// The host checker library's "ProcessDS" as last looked up.
std::atomic<FARPROC> g_processDsEntry{nullptr};

constexpr char16_t kTextKey[] = u"Vk3Rq9Zt";
// Used for the product and component names of the smart cache; the other texts here use kTextKey.
// A text has to be deciphered with the key it was enciphered with, so moving one between the
// groups means changing both ends.
constexpr char16_t kCacheTextKey[] = u"Pm7X";

constexpr auto kPackageFailLine = Encipher(u"package not read", kTextKey);
constexpr auto kScanFailLine = Encipher(u"driver scan fail", kTextKey);
constexpr auto kScanStoppedLine = Encipher(u"driver scan: stopping", kTextKey);
constexpr auto kResultsFailLine = Encipher(u"driver results fail.", kTextKey);
constexpr auto kCacheFailLine = Encipher(u"no smart cache", kTextKey);
constexpr auto kNothingFoundLine = Encipher(u"nothing flagged found.", kTextKey);
constexpr auto kStopBeforeQueryLine = Encipher(u"stop: before query.", kTextKey);
constexpr auto kStopAfterQueryLine = Encipher(u"stop: after query.", kTextKey);
constexpr auto kStopAtVerdictLine = Encipher(u"stop: at verdict.", kTextKey);
constexpr auto kClosingLine = Encipher(u"check done", kTextKey);
constexpr auto kReportHeaderFormat = Encipher(u"strong-mode report over %u kept drivers follows.", kTextKey);
// The twelve conversions are matched by position with the arguments in Run. The order is not that
// of the field numbers: answer field 5 comes right after field 1, and fields 2, 3, 4 and 6 close
// the line.
constexpr auto kReportLineFormat =
    Encipher(u"%u %s lv=%d r=%d kind=%u or=%u flag=%u ans=%s img=%u svc=%u log=%u one=%u", kTextKey);
// Thirteen conversions, matched by position with the StatReporterSend call in Run. The last two
// are empty strings when the process is not under WOW64 or the host's setting was zero, so the
// number of separators stays the same.
constexpr auto kStatFormat = Encipher(u"%s|%s|%s|%u|%u|%u|%u|%u|%s|%u|%d|%s|%s", kTextKey);
constexpr auto kSecondVerdictFormat = Encipher(u"%u;strongmode", kTextKey);
constexpr auto kWow64StatText = Encipher(u"wow64=1", kTextKey);
constexpr auto kArkStatText = Encipher(u"activeark", kTextKey);
constexpr auto kCacheProductText = Encipher(u"pellan3", kCacheTextKey);
constexpr auto kCacheComponentText = Encipher(u"strongmd", kCacheTextKey);
constexpr auto kOpenMarkerFormat = Encipher(u"<%s>", kTextKey);
constexpr auto kCloseMarkerFormat = Encipher(u"</%s>", kTextKey);
constexpr auto kField1Tag = Encipher(u"judgement_kind", kTextKey);
constexpr auto kField2Tag = Encipher(u"rec_image", kTextKey);
constexpr auto kField3Tag = Encipher(u"rec_service", kTextKey);
constexpr auto kField4Tag = Encipher(u"log_only_value", kTextKey);
constexpr auto kField5Tag = Encipher(u"or_value", kTextKey);
constexpr auto kField6Tag = Encipher(u"summary_one_text", kTextKey);
constexpr auto kField7Tag = Encipher(u"alt_format", kTextKey);

// The package's file and entry names: 16 wide characters each, restored by adding the key.
constexpr char kPackageNameKey[] = "pellan3Zrz1";
using PackageSlot = ScrambledSlot<char16_t, 16>;
// RunPackage picks these by index: slot 0 is the path relative to this module, slot 1 the entry
// name inside the package. RestoreOnce has to run before either is read.
ScrambledGroup<char16_t, 16, 2> g_packageNames{
    PackageSlot::FromPlain(u"..\\strong.sign", kPackageNameKey, kNameRestoreAdd),
    PackageSlot::FromPlain(u"strong.sign", kPackageNameKey, kNameRestoreAdd)};

void Log(const std::u16string& line) { CheckerScanLogOp1(line.c_str()); }
template <std::size_t N>
void LogLine(const EncipheredText<char16_t, N>& line) {
  Log(Decipher(line, kTextKey));
}

std::u16string Trim(std::u16string text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!text.empty() && blank(text.front())) text.erase(text.begin());
  while (!text.empty() && blank(text.back())) text.pop_back();
  return text;
}

// A null BSTR is by convention an empty string, so a record without text reads as one without
// tags.
const char16_t* TextOr(BSTR text) { return text != nullptr ? text : u""; }

}  // namespace

// ---- free functions ----

std::u16string AnswerFieldTag(int field) {
  // These numbers are the field arguments used throughout Run and Judge. Any other number gives an
  // empty tag rather than an error.
  switch (field) {
    case 1: return Decipher(kField1Tag, kTextKey);
    case 2: return Decipher(kField2Tag, kTextKey);
    case 3: return Decipher(kField3Tag, kTextKey);
    case 4: return Decipher(kField4Tag, kTextKey);
    case 5: return Decipher(kField5Tag, kTextKey);
    case 6: return Decipher(kField6Tag, kTextKey);
    case 7: return Decipher(kField7Tag, kTextKey);
    default: return {};
  }
}

namespace {
std::u16string Marker(bool closing, const std::u16string& tag) {
  std::u16string format = closing ? Decipher(kCloseMarkerFormat, kTextKey) : Decipher(kOpenMarkerFormat, kTextKey);
  // The tag replaces the placeholder directly, so its length is not bounded by a buffer. Both
  // formats must keep their %s: without it find gives npos and replace throws.
  format.replace(format.find(u"%s"), 2, tag);
  return format;
}
}  // namespace

// The inverse of GetAnswerField for one field: field 5 with value 12 gives the or_value opening
// marker, the digits 12 and the closing marker, which ExtractTaggedNumber reads back as 12.
std::u16string AnswerFieldText(int field, std::uint32_t value) {
  const std::u16string tag = AnswerFieldTag(field);
  std::u16string number;
  for (char c : std::to_string(value)) number += static_cast<char16_t>(c);
  return Marker(false, tag) + number + Marker(true, tag);
}

// Reads the number between the first opening marker and the first closing marker after it. A
// missing text, tag or marker gives 0, so a caller cannot tell an absent field from one that holds
// zero.
std::uint32_t ExtractTaggedNumber(const char16_t* text, const char16_t* tag) {
  if (text == nullptr || tag == nullptr) return 0;
  const std::u16string_view all(text);
  const std::u16string open = Marker(false, tag);
  const std::size_t start = all.find(open);
  if (start == std::u16string_view::npos) return 0;
  const std::size_t from = start + open.size();
  const std::size_t end = all.find(Marker(true, tag), from);
  if (end == std::u16string_view::npos) return 0;
  // Optional blanks and a sign, then the leading decimal digits (0 when there are none).
  std::u16string_view number = all.substr(from, end - from);
  while (!number.empty() && (number.front() == u' ' || number.front() == u'\t')) number.remove_prefix(1);
  bool negative = false;
  if (!number.empty() && (number.front() == u'-' || number.front() == u'+')) {
    negative = number.front() == u'-';
    number.remove_prefix(1);
  }
  // Unsigned arithmetic wraps modulo 2^32, so 4294967296 reads as 0. The first character that is
  // not a digit ends the number: "12x4" gives 12.
  std::uint32_t value = 0;
  for (char16_t c : number) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  // A minus sign gives the two's complement: "-5" becomes 4294967291.
  return negative ? 0u - value : value;
}

std::uint32_t GetAnswerField(const FileRecord* record, int field) {
  if (record == nullptr) return 0;
  return ExtractTaggedNumber(TextOr(record->answerText), AnswerFieldTag(field).c_str());
}

// Accepts a drive path or a double-backslash path, with or without one leading quote. "C:\a.sys"
// passes by its colon and "\\srv\a" by its two backslashes, while "\SystemRoot\a.sys" and
// "system32\a.sys" fail, which is why callers resolve the text first.
bool IsFullImagePath(const std::u16string& path) {
  if (path.size() < 2) return false;
  std::u16string_view p(path);
  if (p.front() == u'"') p.remove_prefix(1);
  if (p.size() >= 2 && p[1] == u':') return true;
  return p.size() >= 3 && p[0] == u'\\' && p[1] == u'\\';
}

// Creates one randomly named subkey under each listed service key that opens for writing, and
// leaves it there. A service that is missing or cannot be opened is passed over without stopping
// the loop.
void TouchServiceKeys(const std::vector<std::u16string>& serviceNames) {
  for (std::u16string name : serviceNames) {
    std::replace(name.begin(), name.end(), u'/', u'\\');
    // A name with a separator would address a key below some other service, so it is skipped.
    // Slashes are turned into backslashes first so that one test covers both.
    if (name.find(u'\\') != std::u16string::npos) continue;
    name = Trim(name);
    if (name.empty()) continue;
    const std::u16string keyPath = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, 0x2001F, &key) != ERROR_SUCCESS) continue;
    std::srand(GetTickCount());
    const int r1 = std::rand();
    const int r2 = std::rand();
    char16_t subKey[32] = {};
    // The second random number in hexadecimal is followed by the first in decimal: 255 and 7 give
    // "ff7".
    FormatBoundedF(subKey, 32, u"%x%d", r2, r1);
    HKEY created = nullptr;
    if (RegCreateKeyReadWrite(key, subKey, 0, &created) == ERROR_SUCCESS && created != nullptr) RegCloseKey(created);
    RegCloseKey(key);
  }
}

namespace {
void CallDeepScanClear() {
  const std::u16string path = SelfModuleRelativePath(u"..\\deepscan.dll");
  // GetModuleHandleW neither loads the module nor adds a reference, so the call is made just when
  // the module is already in the process, and there is nothing to free afterwards.
  HMODULE deepScan = GetModuleHandleW(path.c_str());
  if (deepScan == nullptr) return;
  using ClearFn = void (*)();
  if (auto clear = reinterpret_cast<ClearFn>(GetProcAddress(deepScan, "ClearTDHQD"))) clear();
}
}  // namespace

namespace testing {
// The running flag is not reset here, so a run still in progress keeps its claim.
void ResetStrongModeState() {
  g_processDsEntry.store(nullptr);
  StrongModeState::stop.store(0);
  StrongModeState::alreadyRunDiffScan.store(0);
  CRecordedPaths::Instance().Clear();
}
}  // namespace testing

// ---- the checker ----

CStrongModeChecker::CStrongModeChecker() {
  char16_t folder[260] = {};
  const UINT length = GetSystemWindowsDirectoryW(folder, 260);
  // The call returns the length without the terminator, or the size needed when the buffer is too
  // small. The range test rejects that second case and failure (0), leaving windowsFolder_ empty.
  if (length > 0 && length < 260) windowsFolder_.assign(folder, length);
  wow64_ = CWow64Helper::Instance().isWow64 ? 1 : 0;
}

CStrongModeChecker::~CStrongModeChecker() {
  scriptHost_.FreeScript();
  // The thread holds its controller, so it has ended when the controller (and this) goes.
  if (HANDLE thread = thread_.exchange(nullptr)) CloseHandle(thread);
}

// The host's setting is read once, here. A later change does not reach the statistics until Attach
// is called again.
void CStrongModeChecker::Attach(IStrongModeHost* host) {
  host_.store(host);
  activeArk_ = host != nullptr ? host->ActiveArkSetting() : 0;
}

void CStrongModeChecker::Start(DWORD forced) {
  IStrongModeHost* host = host_.load();
  if (StrongModeState::alreadyRunDiffScan.load() != 0 || host == nullptr) return;
  // If the query leaves this untouched, the all-ones value fails the test below, so an unforced
  // run needs an explicit scan type of 0 or 1.
  DWORD scanType = 0xFFFFFFFFu;
  host->QueryOption(u"ds.engineOptions.scantype", nullptr, &scanType);
  if (scanType != 0 && scanType != 1 && forced == 0) return;
  const std::u16string checkerPath = SelfModuleRelativePath(u"..\\..\\Utils\\ZorSafeChecker.dll");
  // When the module is not loaded, an entry found by an earlier Start stays in place; when it is
  // loaded, the lookup result replaces it, null included.
  if (HMODULE checker = GetModuleHandleW(checkerPath.c_str()))
    g_processDsEntry.store(GetProcAddress(checker, kProcessDsExport));
  if (noCheckerNeeded_.load() == 0 && forced == 0 && g_processDsEntry.load() == nullptr) return;
  // The running claim comes before anything a running thread reads is touched: a second Start
  // while a run is in progress changes nothing.
  LONG idle = 0;
  if (!StrongModeState::running.compare_exchange_strong(idle, 1)) return;
  // From here each failure path has to close the run state and then clear running, in that order:
  // once the flag is 0 another Start may set up the same members.
  if (driverScan_.Init() == 0) {
    CloseRunState();
    StrongModeState::running.store(0);
    return;
  }
  driverScan_.SetFlag(static_cast<int>(forced));
  driverScan_.SetOwner(this);
  stopRequest_.store(0);
  StrongModeState::stop.store(0);
  forced_ = forced;
  // Paired with one ReleaseForStrongMode: at the end of ThreadProc, or below when the thread
  // cannot be created.
  host->HoldForStrongMode();
  // Created suspended, so the handle is recorded before the thread can run: a Stop the thread's
  // first message provokes finds it.
  HANDLE thread = CreateThread(nullptr, 0, &CStrongModeChecker::ThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) {
    host->ReleaseForStrongMode();
    CloseRunState();
    StrongModeState::running.store(0);
    return;
  }
  // The recorded handle is a copy: a Stop from another thread may close it at any time, the
  // handle resumed here stays valid.
  HANDLE recorded = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &recorded, 0, FALSE, DUPLICATE_SAME_ACCESS))
    recorded = nullptr;
  // The handle of an earlier, finished run may still be recorded if nobody called Stop; it is
  // swapped out and closed here.
  HANDLE previous = thread_.exchange(recorded);
  if (previous != nullptr) CloseHandle(previous);
  ResumeThread(thread);
  CloseHandle(thread);
}

// The exchange makes this call the sole owner of the handle, so two Stops cannot close it twice;
// with no handle recorded the flags are left alone. After a timeout the script is told to abort,
// but there is no second wait, so the thread may still be running on return.
void CStrongModeChecker::Stop(DWORD timeoutMs) {
  HANDLE thread = thread_.exchange(nullptr);
  if (thread == nullptr) return;
  stopRequest_.store(1);
  StrongModeState::stop.store(1);
  if (WaitForSingleObject(thread, timeoutMs) == WAIT_TIMEOUT) scriptHost_.Abort();
  CloseHandle(thread);
}

// Leaves the handle recorded, so a later Stop or the destructor still closes it. With nothing
// recorded it returns at once.
void CStrongModeChecker::Wait() {
  HANDLE thread = thread_.load();
  if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
}

DWORD CStrongModeChecker::ThreadProc(void* self) {
  auto* checker = static_cast<CStrongModeChecker*>(self);
  checker->Prepare();
  checker->Run();
  checker->ReleaseRuleFunc();
  checker->CloseRunState();
  // The release ends the hold taken in Start, so it follows the last use of the checker's members;
  // the running flag below is static and does not depend on the object.
  if (IStrongModeHost* host = checker->host_.load()) host->ReleaseForStrongMode();
  StrongModeState::running.store(0);
  return 0;
}

// Failure is not fatal: ruleFunc_ stays null, the run continues, and QueryTrust and IsPathTrusted
// then give 0 and false. On success the reference from AddRef passes to ruleFunc_ until
// ReleaseRuleFunc drops it.
void CStrongModeChecker::Prepare() {
  auto* ruleFunc = new (std::nothrow) CRuleFuncImp();
  if (ruleFunc == nullptr) return;
  ruleFunc->AddRef();
  const std::u16string cloud = SelfModuleRelativePath(u"..\\skycomm2.dll");
  const std::u16string cache = SelfModuleRelativePath(u"..\\fastcache2.hg");
  if (ruleFunc->LoadLibraries(cloud.c_str(), cache.c_str()) == 0) {
    ruleFunc->Release();
    return;
  }
  ruleFunc_ = ruleFunc;
}

void CStrongModeChecker::ReleaseRuleFunc() {
  if (ruleFunc_ != nullptr) ruleFunc_->Release();
  ruleFunc_ = nullptr;
}

void CStrongModeChecker::CloseRunState() {
  scriptHost_.Close();
  driverScan_.Close();
}

// The summary runs after a filter that returned S_OK. Its answer is not returned here;
// IsSummaryClean asks the script host for it when Judge needs it.
int CStrongModeChecker::TakeDrivers(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results,
                                    DSDriverScan* scan, std::vector<FindingEntry>* findings) {
  (void)scan;
  if (scriptHost_.RunFilter(records, results, this, findings) != S_OK) return 0;
  scriptHost_.RunSummary();
  return 1;
}

// The poll message gives the host a chance to call Stop, so stopRequest_ is read after it, not
// before.
int CStrongModeChecker::IsStopRequested() {
  if (StrongModeState::stop.load() != 0) return 1;
  PostStopPoll();
  return stopRequest_.load() != 0 ? 1 : 0;
}

// Turns the convention round: QueryCloudB reports success with 0, this method with 1. Without the
// rule object *result is not written.
int CStrongModeChecker::QueryTrust(const char16_t* path, DWORD level, DWORD flags, DWORD* result) {
  if (ruleFunc_ == nullptr) return 0;
  return ruleFunc_->QueryCloudB(path, level, flags, 0, result) == 0 ? 1 : 0;
}

int CStrongModeChecker::PostStopPoll() {
  IStrongModeHost* host = host_.load();
  if (StrongModeState::stop.load() == 0 && host != nullptr) host->PostHostMessage(kHostMessageStrongModePoll, 0, 0, TRUE);
  return 1;
}

// The host receives a bare pointer into text. Judge passes temporaries, so the pointer is dead
// once the calling statement ends.
void CStrongModeChecker::PostVerdict(DWORD code, const std::u16string& text) {
  if (IStrongModeHost* host = host_.load())
    host->PostHostMessage(kHostMessageStrongModeVerdict, code, reinterpret_cast<LONG_PTR>(text.c_str()), TRUE);
}

// The script's summary answer decides when there is one; without it the result is true except on a
// server system.
bool CStrongModeChecker::IsSummaryClean() {
  if (scriptHost_.SummaryPresent()) return scriptHost_.SummaryAnswer();
  return !IsOsServer();
}

std::u16string CStrongModeChecker::ResolveImagePath(const std::u16string& text) const {
  std::u16string resolved;
  ResolveDriverImagePath(windowsFolder_.c_str(), text.c_str(), resolved);
  return resolved;
}

bool CStrongModeChecker::IsPathTrusted(const std::u16string& path) {
  DWORD result = 0;
  return ruleFunc_ != nullptr && ruleFunc_->QueryCloudB(path.c_str(), 70, 3, 0, &result) == 0;
}

// Without the rule object IsPathTrusted is false, so each non-empty path is then recorded.
void CStrongModeChecker::RecordPath(const std::u16string& path) {
  if (path.empty() || IsPathTrusted(path)) return;
  CRecordedPaths::Instance().Add(path);
}

bool CStrongModeChecker::RunPackage() {
  g_packageNames.RestoreOnce(kPackageNameKey, kNameRestoreAdd);
  const std::u16string path = AppendRelativeAndCanonicalize(SelfModuleFileName(), g_packageNames.slots[0].c_str());
  return scriptHost_.LoadPackage(path.c_str(), g_packageNames.slots[1].c_str()) == 1;
}

// Tests the shared flag first, then polls the host and tests this object's own flag;
// PostStopPoll's constant 1 just lets the poll sit inside the condition. The line argument picks
// the log text: 0 before the query, 1 after it, anything else at the verdict.
bool CStrongModeChecker::StopCheck(int line) {
  if (StrongModeState::stop.load() == 0 && !(PostStopPoll() != 0 && stopRequest_.load() != 0)) return false;
  if (line == 0) LogLine(kStopBeforeQueryLine);
  else if (line == 1) LogLine(kStopAfterQueryLine);
  else LogLine(kStopAtVerdictLine);
  CheckerScanLogOp2();
  return true;
}

// True when the query itself returned 1. A missing library or cache is logged, while a query that
// fails on an open cache gives false without a line; Run treats both alike and falls back to the
// script's answers.
bool CStrongModeChecker::QueryCloud(const std::vector<FileRecord*>& records) {
  IStrongModeHost* host = host_.load();
  char16_t folder[260] = {};
  DWORD size = 260;
  std::u16string cloudPath;
  if (host->QueryOption(u"zor.dspath", folder, &size) == S_OK) {
    folder[259] = 0;
    cloudPath = std::u16string(folder) + u"skycomm2.dll";
  }
  CSpyQuery spy;
  bool queried = false;
  bool cached = false;
  if (spy.Load(cloudPath.c_str()) != 0) {
    for (DWORD option : {1u, 32u, 33u}) {
      const void* value = nullptr;
      DWORD length = 0;
      if (host->HostComOption(option, &value, &length)) spy.SetComOption(option, value);
    }
    auto block = std::make_unique<SmartCacheCreateBlock>();
    std::memset(block.get(), 0, sizeof(*block));
    block->size = kSmartCacheCreateBlockSize;
    const std::u16string product = Decipher(kCacheProductText, kCacheTextKey);
    const std::u16string component = Decipher(kCacheComponentText, kCacheTextKey);
    // std::u16string::copy writes no terminator; the zeroed block provides it.
    product.copy(block->product, 29);
    component.copy(block->component, 29);
    block->mode = 0;
    block->maxPeSize = host->GetOptionDword(u"zor.maxpesize", 0);
    block->cacheExpirySeconds = host->GetOptionDword(u"zor.cacheexpiresec", 0);
    block->netTimeout = host->GetOptionDword(u"zor.nettimeout", 0);
    const std::pair<LPCWSTR, WCHAR*> paths[] = {{u"zor.cachepath", block->cachePath},
                                               {u"zor.whitelibpath", block->whiteListPath},
                                               {u"zor.poptorjanlibpath", block->popupListPath}};
    for (const auto& [key, target] : paths) {
      DWORD units = 260;
      host->QueryOption(key, target, &units);
      // Terminates the path whatever the host wrote, and leaves it empty when the option wrote
      // nothing, since the block starts as zeros.
      target[259] = 0;
    }
    DWORD inOut = 0;
    if (SmartCacheHandle cache = spy.SmartCacheCreate(block.get(), &inOut)) {
      cached = true;
      queried = spy.SmartNetQueryEx2(cache, const_cast<FileRecord**>(records.data()), static_cast<DWORD>(records.size())) == 1;
      spy.SmartCacheClose(cache);
    }
  }
  if (!cached) LogLine(kCacheFailLine);
  return queried;
}

void CStrongModeChecker::Run() {
  if (forced_ != 0) {
    DWORD expected = 0;
    // A forced run claims the flag up front, so it takes place once until the flag is reset. An
    // unforced run sets it at its end, which lets a stopped run be started again.
    if (!StrongModeState::alreadyRunDiffScan.compare_exchange_strong(expected, 1)) return;
  }
  // The package has to be loaded before the scan, because TakeDrivers passes the records through
  // the script host's filter.
  if (!RunPackage()) {
    LogLine(kPackageFailLine);
    CheckerScanLogOp2();
    return;
  }
  LoadAccessLibraryOnce();
  EngineHost_EnsureLoaded();
  if (driverScan_.Scan() == 0) {
    if (StrongModeState::stop.load() != 0)
      LogLine(kScanStoppedLine);
    else
      LogLine(kScanFailLine);
    LogLine(kClosingLine);
    CheckerScanLogOp2();
    return;
  }
  IStrongModeHost* host = host_.load();
  const DWORD accessMode2 = host->AccessLibraryWorkingMode() == 2 ? 1 : 0;
  const DWORD engineHostComplete = EngineHost_IsComplete() != 0 ? 1 : 0;
  std::vector<DriverRecord> drivers;
  if (driverScan_.GetResults(&drivers) == 0) {
    LogLine(kResultsFailLine);
    LogLine(kClosingLine);
    CheckerScanLogOp2();
    return;
  }
  if (drivers.empty()) {
    // No drivers counts as a completed check, unless a stop was requested, which could be why the
    // list is empty.
    if (stopRequest_.load() == 0) StrongModeState::alreadyRunDiffScan.store(1);
    LogLine(kClosingLine);
    CheckerScanLogOp2();
    return;
  }
  std::vector<std::unique_ptr<FileRecord>> owned;
  std::vector<FileRecord*> records;
  for (const DriverRecord& driver : drivers) {
    auto record = std::make_unique<FileRecord>();
    record->size = sizeof(FileRecord);
    record->index = -1;
    record->itemFlags = 0x29;
    HexToBytesW(record->md5, u"00000000000000000000000000000000", 32);
    record->answerText = SysAllocString(driver.FormatNote(accessMode2, engineHostComplete, forced_).c_str());
    records.push_back(record.get());
    owned.push_back(std::move(record));
  }
  if (StopCheck(0)) return;
  const bool queried = QueryCloud(records);
  // A forced run ends with the query: it writes no report and posts no verdict.
  if (forced_ != 0) {
    LogLine(kClosingLine);
    CheckerScanLogOp2();
    return;
  }
  if (StopCheck(1)) return;
  // Puts the script's own answer in place of the query's. Level 70 is the lowest that the report
  // and Judge accept, and the old string is freed before its pointer is overwritten.
  const auto useScriptAnswer = [&](std::size_t i) {
    records[i]->securityLevel = 70;
    SysFreeString(records[i]->answerText);
    records[i]->answerText = SysAllocString(drivers[i].CheckText11.c_str());
  };
  // Without a query result the drivers with a nonzero CheckNumber3 take the script's answer; if
  // there are none, the run ends without a verdict and without marking the check as done.
  if (!queried) {
    bool flagged = false;
    for (std::size_t i = 0; i < drivers.size(); ++i)
      if (drivers[i].CheckNumber3 != 0) {
        useScriptAnswer(i);
        flagged = true;
      }
    if (!flagged) {
      LogLine(kNothingFoundLine);
      CheckerScanLogOp2();
      LogLine(kClosingLine);
      CheckerScanLogOp2();
      return;
    }
  }
  char16_t line[512];
  FormatBoundedF(line, 512, Decipher(kReportHeaderFormat, kTextKey).c_str(), static_cast<unsigned>(drivers.size()));
  Log(line);
  const std::u16string lineFormat = Decipher(kReportLineFormat, kTextKey);
  const std::u16string statFormat = Decipher(kStatFormat, kTextKey);
  const std::u16string wowText = wow64_ != 0 ? Decipher(kWow64StatText, kTextKey) : std::u16string();
  const std::u16string arkText = activeArk_ != 0 ? Decipher(kArkStatText, kTextKey) : std::u16string();
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    FileRecord* record = records[i];
    const DriverRecord& d = drivers[i];
    // Covers a query that succeeded but left this driver at -1. With CheckNumber3 = 1 the level
    // becomes 70 and the driver is reported; with 0 it stays -1 and the next line skips it.
    if (record->securityLevel == -1 && d.CheckNumber3 != 0) useScriptAnswer(i);
    if (record->securityLevel < 70) continue;
    const std::u16string note = d.FormatNote(accessMode2, engineHostComplete, forced_);
    FormatBoundedF(line, 512, lineFormat.c_str(), static_cast<unsigned>(i), note.c_str(),
                   static_cast<int>(record->securityLevel), static_cast<int>(record->result), GetAnswerField(record, 1),
                   GetAnswerField(record, 5), d.CheckNumber3, d.CheckText11.c_str(), GetAnswerField(record, 2),
                   GetAnswerField(record, 3), GetAnswerField(record, 4), GetAnswerField(record, 6));
    Log(line);
    StatReporterSend(statFormat.c_str(), d.BestText().c_str(), d.ServiceName.c_str(), d.DisplayText().c_str(),
                     d.LengthB, d.HasCheckFlag() ? 1u : 0u, GetAnswerField(record, 1), d.CheckNumber4, 2000u,
                     d.CheckText1.c_str(), 9950u, static_cast<int>(record->securityLevel), wowText.c_str(),
                     arkText.c_str());
  }
  StatReporterFlush();
  CheckerScanLogOp2();
  Judge(drivers, records);
  // Comes after Judge, which still reads the answer fields from these strings.
  for (FileRecord* record : records) SysFreeString(record->answerText), record->answerText = nullptr;
  LogLine(kClosingLine);
  CheckerScanLogOp2();
}

// Folds the records at level 70 or above into one verdict code. Kind 2 on a supported system
// gathers values, paths and service names; kind 1, or kind 2 elsewhere, raises oneSeen; any other
// kind raises otherSeen.
void CStrongModeChecker::Judge(std::vector<DriverRecord>& drivers, std::vector<FileRecord*>& records) {
  bool found = false, oneSeen = false, twoSeen = false, otherSeen = false, field7Seen = false;
  std::uint32_t field6 = 0, verdictValue = 0;
  std::vector<std::u16string> serviceNames, bareServiceNames;
  const bool tdws = CBlackWhiteRuleTypes::Instance().IsTdwsSupportedOs() != 0;
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    const FileRecord* record = records[i];
    if (record->securityLevel < 70) continue;
    found = true;
    const DriverRecord& d = drivers[i];
    const std::uint32_t kind = GetAnswerField(record, 1);
    if (kind == 2 && tdws) {
      twoSeen = true;
      // The values are combined bit by bit: records with 1 and 4 give 5, and a repeated bit
      // changes nothing.
      verdictValue |= GetAnswerField(record, 5);
      if (GetAnswerField(record, 2) != 0) {
        const std::u16string image = ResolveImagePath(d.Text3);
        if (IsFullImagePath(image)) RecordPath(image);
      }
      if (GetAnswerField(record, 3) != 0) {
        std::u16string name = d.ServiceName;
        std::replace(name.begin(), name.end(), u'/', u'\\');
        if (name.find(u'\\') == std::u16string::npos) bareServiceNames.push_back(name);
      }
      if (GetAnswerField(record, 7) != 0) field7Seen = true;
      serviceNames.push_back(d.ServiceName);
    } else if (kind == 2 || kind == 1) {
      oneSeen = true;
    } else {
      otherSeen = true;
      // The last record of this sort wins; a zero there replaces an earlier nonzero value.
      field6 = GetAnswerField(record, 6);
    }
  }
  if (found && (noCheckerNeeded_.load() != 0 || g_processDsEntry.load() != nullptr)) {
    // Kind 1 outranks kind 2, so a mix of both gives code 1 and the service work below is not
    // done.
    DWORD code = oneSeen ? 1 : twoSeen ? 2 : 0;
    // Any other kind overrides both: kinds 2 and 3 together give 0 or 1 by the summary, never 2.
    if (otherSeen) code = IsSummaryClean() ? 0 : 1;
    // Returns before the completed flag is set, so a stop here leaves the check open to a later
    // Start.
    if (StopCheck(2)) return;
    char16_t text[64] = {};
    if (code == 0) {
      PostVerdict(0, field6 != 0 ? u"1" : u"");
    } else if (code == 1) {
      FormatBoundedF(text, 64, u"%u", verdictValue);
      CheckerScanLogOp2();
      PostVerdict(1, text);
    } else {
      // With a combined value of 5 the text is "5;strongmode" when some kind 2 record had field 7
      // set, and "5" otherwise.
      FormatBoundedF(text, 64, field7Seen ? Decipher(kSecondVerdictFormat, kTextKey).c_str() : u"%u", verdictValue);
      CheckerScanLogOp2();
      PostVerdict(2, text);
      TouchServiceKeys(serviceNames);
      RestoreServiceValues(serviceNames);
      for (const std::u16string& name : bareServiceNames) {
        // Read after RestoreServiceValues, so the path is the one the registry holds once that
        // call has run.
        const std::u16string image = ReadServiceImagePath(name);
        if (image.empty()) continue;
        const std::u16string resolved = ResolveImagePath(image);
        if (IsFullImagePath(resolved)) RecordPath(resolved);
      }
      CallDeepScanClear();
    }
  }
  // Also reached when no record qualified or no checker entry was found: the check counts as done
  // though no verdict was posted.
  StrongModeState::alreadyRunDiffScan.store(1);
}

}  // namespace pellan3
