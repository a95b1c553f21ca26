/*
 * Drives one cloud query client from setup to answer. Init loads the communication library,
 * configures its client, binds the feature library and fills the identity values; DoQuery then
 * combines those values with a batch of records and hands both to VyxQuery to build, send and
 * parse. Apart from the query address, the settings given to the client reach it only while Init
 * configures it, so callers must set them before Init. CServerCfg receives the server's
 * configuration text under its own lock and hands out copies.
 */
#include "engines/VyxScan2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/ServerUrls.h"
#include "core/FileFacts.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/module.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr std::size_t kMachineIdChars = 100;
constexpr std::size_t kPreparedMachineIdChars = 99;

// N comes from the array itself, so the text is cut to fit with its terminator: 40 characters into
// a 30-unit field copy 29 and put the zero at index 29.
template <std::size_t N>
void PutText(WCHAR (&field)[N], const std::u16string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = 0;
}

std::u16string HostExecutableVersion() {
  char16_t host[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, host, MAX_PATH);
  // A length of MAX_PATH means the path was cut, so it counts as a failure and yields an empty
  // version.
  return length != 0 && length < MAX_PATH ? GetFileVersionString(host) : std::u16string();
}

}  // namespace

// ---- CServerCfg ----

LONG CServerCfg::OnConfig(DWORD kind, DWORD length, LPCWSTR text) {
  if (kind != kServerConfigKind) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  // A null text leaves taken_ unset, so a later real text is still accepted.
  if (taken_ || text == nullptr) return 0;
  taken_ = true;
  const std::u16string_view all(text, length);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = all.find(u'\n', start);
    if (end == std::u16string_view::npos) break;  // text after the last line feed is not a line
    const std::u16string_view line = all.substr(start, end - start);
    // Only the first equals sign splits: "a=b=c" stores "b=c" under "a". A line without one is
    // skipped, and a repeated key keeps its last value.
    const std::size_t equals = line.find(u'=');
    if (!line.empty() && equals != std::u16string_view::npos)
      values_[std::u16string(line.substr(0, equals))] = std::u16string(line.substr(equals + 1));
    start = end + 1;
  }
  return 0;
}

// Returns a copy, so the result stays valid after the lock is released.
std::u16string CServerCfg::Get(const std::u16string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = values_.find(key);
  return found != values_.end() ? found->second : std::u16string();
}

std::map<std::u16string, std::u16string> CServerCfg::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return values_;
}

// ---- CVyxScan2 ----

CVyxScan2* CVyxScan2::Create() {
  try {
    return new CVyxScan2();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CVyxScan2::CVyxScan2() {
  values_.product = u"zorsafe";
  values_.combo = u"nimbus_sweep";
  CServerUrls& urls = CServerUrls::Instance();
  urls.GetUrl(&queryUrl_, kUrlVyxQuery);
  urls.GetUrl(&confUrl1_, kUrlVyxConf1);
  urls.GetUrl(&confUrl2_, kUrlVyxConf2);
}

// Members are destroyed after this body, so serverConfig_ outlives the client that holds its
// address.
CVyxScan2::~CVyxScan2() {
  results_.clear();
  ReleaseCommClient();
  features_.Unload();
}

void CVyxScan2::ReleaseCommClient() {
  // Releasing the client ends its configuration thread before the callback goes.
  if (comm_ != nullptr) comm_->Release();
  // Clearing both pointers makes a second call harmless and lets Init start afresh. The module is
  // freed last because the client's code lives in it.
  comm_ = nullptr;
  if (commModule_ != nullptr) FreeLibrary(commModule_);
  commModule_ = nullptr;
}

DWORD CVyxScan2::Init(LPCWSTR featureLibraryFolder) {
  if (comm_ != nullptr && features_.Bound()) return 1;
  const bool hadComm = comm_ != nullptr;
  if (!hadComm) {
    const std::u16string path = SelfModuleRelativePath(u"..\\skycomm2.dll");
    commModule_ = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
    auto create = commModule_ != nullptr
                      ? reinterpret_cast<CreateZorCommXClientFn>(GetProcAddress(commModule_, kCreateZorCommXClientExport))
                      : nullptr;
    comm_ = create != nullptr ? create() : nullptr;
    if (comm_ == nullptr || !ConfigureCommClient()) {
      ReleaseCommClient();
      return 0;
    }
  }
  if (!features_.Load(featureLibraryFolder)) {
    // Gives back only a client made by this call; one that was already there stays.
    if (!hadComm) ReleaseCommClient();
    return 0;
  }
  const DWORD number2 = features_.Number2(), number1 = features_.Number1();
  // A zero from the library is replaced by 1, so requests carry a non-zero number.
  values_.number2 = number2 != 0 ? number2 : 1;
  values_.number1 = number1 != 0 ? number1 : 1;
  MachineIdentity identity = QueryMachineIdentity(kMachineIdChars);
  values_.machineId = std::move(identity.first);
  values_.secondMachineValue = std::move(identity.second);
  values_.version = HostExecutableVersion();
  return 1;
}

bool CVyxScan2::ConfigureCommClient() {
  CommConfigBlock block{};
  block.size = sizeof block;
  PutText(block.product, values_.product);
  PutText(block.combo, values_.combo);
  PutText(block.version, HostExecutableVersion());
  PutText(block.confUrl1, confUrl1_);
  PutText(block.confUrl2, confUrl2_);
  block.constant1124 = 2;
  block.constant1128 = 3;
  block.constant1132 = 2;
  block.timeoutMs = timeoutMs_;
  block.switchOn = switch_ != 0 ? 1 : 0;
  // Set before Configure, so a configuration pushed during that call already has a receiver.
  comm_->SetCallback(&serverConfig_);
  if (comm_->Configure(&block) < 0) {
    lastError_ = kVyxErrorConfigure;
    return false;
  }
  return true;
}

DWORD CVyxScan2::Cancel() {
  if (comm_ != nullptr) comm_->Cancel();
  return 0;
}

LONG* CVyxScan2::GetLastError(LONG* out) {
  if (out != nullptr) *out = lastError_;
  return out;
}

// Ids with their own case change members and are not kept in options_, so GetOption answers null
// for them. A null text changes nothing.
void CVyxScan2::SetOption(DWORD id, LPCWSTR text) {
  if (text == nullptr) return;
  switch (id) {
    case kVyxOptionQueryUrl: queryUrl_ = text; break;
    case kVyxOptionProduct: values_.product = text; break;
    case kVyxOptionCombo: values_.combo = text; break;
    case kVyxOptionSwitch: switch_ = static_cast<DWORD>(wcstol(text, nullptr, 10)); break;
    // Here text points at a raw 32-bit value, not at digits, so its bytes are copied.
    case kVyxOptionTimeout: std::memcpy(&timeoutMs_, text, sizeof timeoutMs_); break;
    case kVyxOptionConfUrl1: confUrl1_ = text; break;
    case kVyxOptionConfUrl2: confUrl2_ = text; break;
    default: options_[id] = text; break;
  }
}

// The pointer belongs to the stored string; setting the same id again may invalidate it.
LPCWSTR CVyxScan2::GetOption(DWORD id) {
  const auto found = options_.find(id);
  return found != options_.end() ? found->second.c_str() : nullptr;
}

// Runs before each query, so a machine id given as an option replaces the one Init found, cut to
// 99 characters.
void CVyxScan2::PrepareQuery() {
  const auto machineId = options_.find(kVyxOptionMachineId);
  if (machineId != options_.end()) values_.machineId = machineId->second.substr(0, kPreparedMachineIdChars);
}

bool CVyxScan2::DoQuery(VyxSampleRecord* records, DWORD count, LPCWSTR appExt, bool copy, const DWORD* redirection,
                        const VyxExtraDigest* extra) {
  PrepareQuery();
  if (comm_ == nullptr || records == nullptr || count == 0) {
    lastError_ = kVyxErrorNoClient;
    return false;
  }
  values_.appExt = appExt != nullptr ? appExt : u"";
  // Cleared only after the argument checks, so a rejected call leaves the previous results in
  // place.
  results_.clear();
  // Sent on each query, so an address changed after Init still takes effect.
  if (comm_->SetOption(kCommOptionQueryUrl, queryUrl_.c_str()) < 0) return false;
  const VyxQuerySession session{values_, features_, comm_, &lastError_, &results_};
  return VyxQuery::BuildRequest(session, records, count, redirection, extra) &&
         VyxQuery::SendAndParse(session, records, count, copy);
}

}  // namespace pellan3
