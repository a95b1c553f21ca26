/*
 * Checks the configured DNS servers against a cloud service and replaces the ones judged bad. Init
 * loads the cloud library and opens the session that queries need. Check collects the items
 * afresh, asks for one verdict per distinct address and copies the verdicts back into the items;
 * Fix then works on those same items, so its choices are only as good as the last Check. Init,
 * Check, Fix, Uninit, the properties and the recording run under operationLock_, while Cancel
 * takes no lock so that it can reach a running query. The domain report is made once per process,
 * whichever object gets there first.
 */
#include "dnsprotect/DnsSafe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/BlackWhiteRuleTypes.h"
#include "core/FileFacts.h"
#include "core/FsapiBinding.h"
#include "core/ProcessUtils.h"
#include "core/SelfModule.h"
#include "core/TextSplit.h"
#include "core/TrustedLoad.h"
#include "core/UserExperience.h"
#include "core/WideText.h"
#include "pellan3/UtilityObject.h"
#include "winsim/format.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/sysdir.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

constexpr char16_t kCloudLibrary[] = u"..\\skycomm2.dll";
constexpr char16_t kCacheDatabase[] = u"..\\fastcache2.hg";
constexpr DWORD kCloudTimeoutMs = 10000;
constexpr DWORD kProviderServersUnits = 260;
constexpr char16_t kNetProgram[] = u"\\net.exe ";

constexpr char16_t kUtilityLibrary[] = u"..\\..\\ZorUtil.dll";
constexpr char16_t kStatisticsProduct[] = u"zorsafe";
constexpr char16_t kStatisticsReport[] = u"dnsprotect";
constexpr DWORD kStatisticsSendTimeoutMs = 20000;

// Shared by all objects in the process and atomic because each object has a lock of its own, which
// does not keep two of them apart.
std::atomic<bool> g_domainReportDone{false};

// The utility library's "CreateObject", bound once per process under its own lock; null when the
// library is missing, lacks the entry or refuses "InitLibs".
UtilityCreateObjectFunction UtilityCreateObject() {
  static std::mutex lock;
  static bool attempted = false;
  static UtilityCreateObjectFunction create = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (attempted) return create;
  // Set before the work, so a failed attempt is final for the process and later calls get the null
  // left in `create`.
  attempted = true;
  const std::u16string path = SelfModuleRelativePath(kUtilityLibrary);
  HMODULE module = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
  if (module == nullptr) return nullptr;
  auto initLibs = reinterpret_cast<UtilityInitLibsFunction>(GetProcAddress(module, kUtilityInitLibsEntry));
  create = reinterpret_cast<UtilityCreateObjectFunction>(GetProcAddress(module, "CreateObject"));
  UtilityInitTable table{};
  table.version = kUtilityInitTableVersion;
  // A library with neither entry is given up, as is one whose InitLibs returns anything but 0. The
  // pointer is cleared before the library is freed, since it would point into unloaded code. After
  // success the module is kept loaded for the same reason.
  if ((initLibs == nullptr && create == nullptr) || (initLibs != nullptr && initLibs(&table) != 0)) {
    create = nullptr;
    FreeLibrary(module);
  }
  return create;
}

bool IsMalicious(int verdict) { return verdict >= kDnsVerdictMalicious; }

// Separators go in only once something has been joined, so there is none in front; an empty list
// gives an empty text.
std::u16string Join(const std::vector<std::u16string>& parts, char16_t separator) {
  std::u16string joined;
  for (const std::u16string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// Overwrites the VARIANT without clearing it, so a string it held before is not freed here. The
// new string belongs to the caller. Passing the length makes an empty text an empty BSTR, which
// keeps null as the sign of failed allocation.
HRESULT AnswerText(VARIANT* value, const std::u16string& text) {
  value->vt = VT_BSTR;
  value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (value->bstrVal == nullptr) throw std::bad_alloc();
  return S_OK;
}

// The MD5 of the address text's UTF-16 bytes (no terminator).
bool AddressDigest(const std::u16string& address, BYTE* digest) {
  return HashBufferMd5(address.data(), static_cast<DWORD>(address.size() * sizeof(char16_t)), digest);
}

// The command "<system folder>\net.exe <arguments>": run and waited for; true when it started and
// ended with exit code 0.
bool RunNetCommand(const char16_t* arguments) {
  char16_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // On a short buffer the function returns the size it needs, so a length of MAX_PATH or more
  // means that the folder text is not there.
  if (length == 0 || length >= MAX_PATH) return false;
  const std::u16string command = std::u16string(folder, length) + kNetProgram + arguments;
  // Starts as a value other than 0, so an exit code that was not filled in cannot pass for
  // success.
  DWORD exitCode = STILL_ACTIVE;
  return RunProcessAndWaitForExit(command.c_str(), &exitCode) && exitCode == 0;
}

}  // namespace

// Lets the next Check that has a session, and is not cancelled, make the domain report again.
void ForgetDnsDomainReport() { g_domainReportDone = false; }

HRESULT CDnsSafeImpl::Create(const IID& iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  auto* made = new (std::nothrow) CDnsSafeImpl;
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  // Gives up the reference held since construction. After success the caller's own reference keeps
  // the object alive; after a refused interface this call deletes it.
  made->Release();
  return hr;
}

// Covers an object released without Uninit. The session is closed while spy_, a member, still
// exists; Uninit zeroes both fields, so nothing is released twice.
CDnsSafeImpl::~CDnsSafeImpl() {
  if (session_ != 0) spy_.SmartCacheClose(session_);
  if (statistics_ != nullptr) statistics_->Release();
}

HRESULT CDnsSafeImpl::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  if (iid != IID_IUnknown && iid != kClsidDnsSafe && iid != kClsidDnsSafe2) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  *object = static_cast<IDnsSafe2*>(this);
  AddRef();
  return S_OK;
}

ULONG CDnsSafeImpl::AddRef() { return ++references_; }

ULONG CDnsSafeImpl::Release() {
  // The count is kept in a local because the member is gone once the object has deleted itself.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

// The VARIANT must already have the exact type a property expects; nothing is converted, and a
// mismatch leaves the old setting in place. Taking the lock means that a change waits for a
// running Fix instead of altering its writer halfway.
HRESULT CDnsSafeImpl::SetProperty(DWORD id, VARIANT* value) {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  switch (id) {
    case kDnsPropGuardedWrite:
      if (value == nullptr || value->vt != VT_BOOL) return E_INVALIDARG;
      writer_.guardedWrite = value->boolVal != VARIANT_FALSE;
      return S_OK;
    case kDnsPropGuardPath:
    case kDnsPropGuardOption:
      if (value == nullptr || value->vt != VT_BSTR || value->bstrVal == nullptr) return E_INVALIDARG;
      (id == kDnsPropGuardPath ? writer_.guardPath : writer_.guardOption) = value->bstrVal;
      return S_OK;
    case kDnsPropQueryVersion:
      if (value == nullptr || value->vt != VT_UINT) return E_INVALIDARG;
      queryVersion_ = value->uintVal;
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

HRESULT CDnsSafeImpl::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // The properties read what Init, Check and Fix write: they wait for a running one.
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  switch (id) {
    case kDnsPropBestServer:
      return AnswerText(value, BestDnsServer());
    case kDnsPropDialUpChanged:
      value->vt = VT_BOOL;
      value->boolVal = dialUpChanged_ ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case kDnsPropGuardedWrite:
      value->vt = VT_BOOL;
      value->boolVal = writer_.guardedWrite ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case kDnsPropProviderServers: {
      std::u16string servers;
      if (!ProviderServers(&servers)) return E_FAIL;
      return AnswerText(value, servers);
    }
    case kDnsPropConfiguredNow:
      return AnswerText(value, ListConfiguredServers());
    case kDnsPropSuggestedServers: {
      std::u16string servers;
      // The provider's servers are preferred. Without them the answer is the best server, a
      // semicolon and the default resolver, or the default alone when no best server is known.
      // ReplacementList splits at semicolons too, so this text can be handed to Fix.
      if (!ProviderServers(&servers)) {
        const std::u16string best = BestDnsServer();
        servers = best.empty() ? std::u16string(kDefaultDnsResolver) : best + u";" + kDefaultDnsResolver;
      }
      return AnswerText(value, servers);
    }
    case kDnsPropAllServers:
      return AnswerText(value, allServers_);
    case kDnsPropReplacements:
      return AnswerText(value, replacementServers_);
    default:
      return E_NOTIMPL;
  }
}

DWORD CDnsSafeImpl::Init(LPCWSTR product, LPCWSTR component) {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  // A repeated Init returns the first result and ignores its arguments, even when that result was
  // 0; only Uninit makes a new attempt possible.
  if (initialised_) return initResult_;
  // Comes before the settings are collected, because the sub-key enumeration uses the access
  // library when it is bound.
  LoadAccessLibraryOnce();
  product_ = product != nullptr ? product : u"";
  component_ = component != nullptr ? component : u"";
  DWORD result = 0;
  const std::u16string library = SelfModuleRelativePath(kCloudLibrary);
  if (!library.empty() && spy_.Load(library.c_str()) != 0) {
    SmartCacheCreateBlock block;
    const std::u16string cachePath = SelfModuleRelativePath(kCacheDatabase);
    FillSmartCacheBlock(&block, product_.c_str(), component_.c_str(), cachePath.c_str(), 0);
    block.netTimeout = kCloudTimeoutMs;
    DWORD inOut = 0;
    session_ = spy_.SmartCacheCreate(&block, &inOut);
    // The items are collected even if no session was opened, but the result is 1 only with a
    // session. They have no verdicts until Check runs.
    CollectDnsSettings();
    result = session_ != 0 ? 1 : 0;
  }
  CreateStatisticsObject();
  initialised_ = true;
  initResult_ = result;
  return result;
}

void CDnsSafeImpl::CreateStatisticsObject() {
  // Where both locks are held, operationLock_ is taken first and statisticsLock_ second, as in
  // Init, Fix and Uninit. Keep that order in new code, or two threads can block each other.
  std::lock_guard<std::mutex> guard(statisticsLock_);
  if (statistics_ != nullptr) return;
  const UtilityCreateObjectFunction create = UtilityCreateObject();
  if (create == nullptr) return;
  void* object = nullptr;
  if (FAILED(create(&IID_UsageStatistics, &object)) || object == nullptr) return;
  statistics_ = static_cast<IUsageStatistics*>(object);
  if (SUCCEEDED(statistics_->SetProduct(kStatisticsProduct))) statistics_->SetReportName(kStatisticsReport);
}

// Runs at the end of Fix and sends two lists: the malicious servers left by the last Check and the
// ones BuildSummary has just written. One pair that cannot be added ends the report unsent.
void CDnsSafeImpl::ReportFixStatistics() {
  if (IsUserExperienceEnabled() == 0) return;
  std::lock_guard<std::mutex> guard(statisticsLock_);
  if (statistics_ == nullptr) return;
  const char16_t* const keys[] = {u"a", u"b", u"d", u"e"};
  const std::u16string values[] = {kStatisticsReport, u"dnsfix", maliciousList_, replacementServers_};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (FAILED(statistics_->AddPair(keys[i], values[i].c_str()))) return;
  }
  statistics_->Send(kStatisticsSendTimeoutMs);
}

// Returns the object to its state before Init, so Init can run again with other names. The best
// server already found and the record store's state are kept.
void CDnsSafeImpl::Uninit() {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  ClearWorkingItems();
  dialUpChanged_ = false;
  if (session_ != 0) spy_.SmartCacheClose(session_);
  session_ = 0;
  initialised_ = false;
  initResult_ = 0;
  dialUp_.UnloadRasApi();
  std::lock_guard<std::mutex> statisticsGuard(statisticsLock_);
  if (statistics_ != nullptr) statistics_->Release();
  statistics_ = nullptr;
}

// Both are emptied together because the keys of verdicts_ come from the servers of items_.
void CDnsSafeImpl::ClearWorkingItems() {
  items_.clear();
  verdicts_.clear();
}

// Splits the item and enters its servers in the map as unanswered. A server named by several items
// becomes one key, so it is asked about once. The map is a parameter so that a mere listing can
// use its own and leave verdicts_ alone.
void CDnsSafeImpl::ParseDnsServerList(CDnsCfgItem& item, VerdictMap& map) {
  SplitDnsServers(item);
  for (const DnsServerEntry& entry : item.servers) map[entry.address] = kDnsVerdictUnanswered;
}

// Adds to items_ without emptying it, so Check clears the working items first. A result of 0 means
// that no setting was found.
std::size_t CDnsSafeImpl::CollectDnsSettings() {
  for (auto& item : CollectDnsItems(dialUp_)) {
    ParseDnsServerList(*item, verdicts_);
    items_.push_back(std::move(item));
  }
  return items_.size();
}

std::u16string CDnsSafeImpl::ListConfiguredServers() {
  // Called under the operation lock: a listing made while Check or Fix runs waits for it, so it
  // never touches their items, and it is never answered "nothing to check" meanwhile.
  VerdictMap listed;
  for (auto& item : CollectDnsItems(dialUp_)) ParseDnsServerList(*item, listed);
  std::vector<std::u16string> keys;
  for (const auto& [address, verdict] : listed) keys.push_back(address);
  return Join(keys, u',');
}

DWORD CDnsSafeImpl::Check(BOOL* found, VARIANT* list) {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  if (found != nullptr) *found = FALSE;
  // Forgets an earlier Cancel, which would otherwise keep this run from making the domain report.
  cancelled_ = false;
  ClearWorkingItems();
  dialUpChanged_ = false;
  // Nothing configured counts as a finished check and returns 1, while a query that could not be
  // made or gave 0 returns 0 below. Both early returns leave `list` untouched and `found` FALSE.
  if (CollectDnsSettings() == 0) {
    RunDomainReport();
    return 1;
  }
  const DWORD result = RunVerdictQuery();
  if (result == 0) {
    RunDomainReport();
    return 0;
  }
  for (auto& item : items_) {
    for (DnsServerEntry& entry : item->servers) {
      // Verdicts arrive per address, so they are copied to each entry with that address; Fix reads
      // the entries and not the map.
      auto known = verdicts_.find(entry.address);
      if (known != verdicts_.end()) entry.verdict = known->second;
    }
  }
  std::vector<std::u16string> malicious;
  for (const auto& [address, verdict] : verdicts_) {
    if (IsMalicious(verdict)) malicious.push_back(address);
  }
  if (found != nullptr && !malicious.empty()) *found = TRUE;
  maliciousList_ = Join(malicious, u',');
  if (list != nullptr) AnswerText(list, maliciousList_);
  RunDomainReport();
  return result;
}

// Sends one record per address and writes the answers into verdicts_. It returns the library's
// result, or 0 without calling it when there is no address or no session.
DWORD CDnsSafeImpl::RunVerdictQuery() {
  if (verdicts_.empty() || session_ == 0) return 0;
  std::vector<NetAddrQueryRecord> records(verdicts_.size());
  std::size_t i = 0;
  for (const auto& [address, verdict] : verdicts_) {
    NetAddrQueryRecord& record = records[i++];
    // The fields that are not set below start as zero, so the string fields freed after the call
    // are null unless the library filled them.
    std::memset(&record, 0, sizeof record);
    record.size = sizeof(NetAddrQueryRecord);
    record.address = SysAllocString(address.c_str());
    record.verdict = -1;
  }
  // Declared outside the branch because the query gets a bare pointer to its characters. A query
  // version of 3 gives "qv:3", and 0 leaves the option empty.
  std::u16string option;
  if (queryVersion_ > 0) {
    char16_t text[24];
    wsprintfW(text, u"qv:%d", static_cast<int>(queryVersion_));
    option = text;
  }
  // Tells Cancel, which runs on another thread without the lock, that there is a query to stop.
  queryInFlight_ = true;
  const DWORD result = spy_.SmartNetAddrQuery(session_, reinterpret_cast<ULONG_PTR>(records.data()), records.size(),
                                              reinterpret_cast<ULONG_PTR>(option.c_str()));
  queryInFlight_ = false;
  for (NetAddrQueryRecord& record : records) {
    if (record.address != nullptr) {
      auto entry = verdicts_.find(record.address);
      if (entry != verdicts_.end()) {
        BYTE digest[16] = {};
        DWORD inStore = 0;
        // A hit in the local store overrides the cloud: an address not already known good is
        // looked up by its digest and becomes known good when found. RecordAddress uses the same
        // digest as its key.
        if (record.verdict != kDnsVerdictKnownGood && AddressDigest(entry->first, digest) &&
            spy_.SmartIsMD5InXD(session_, digest, &inStore) != 0 && inStore != 0) {
          record.verdict = kDnsVerdictKnownGood;
        }
        entry->second = record.verdict;
      }
    }
    SysFreeString(record.address);
    SysFreeString(record.text16);
    SysFreeString(record.text24);
  }
  return result;
}

void CDnsSafeImpl::RunDomainReport() {
  // The order of the tests matters: the process-wide flag is set only when there is a session and
  // no cancel, so a run without either condition met does not use up the single report.
  if (session_ == 0 || cancelled_ || g_domainReportDone.exchange(true)) return;
  std::vector<std::u16string> hosts;
  std::vector<std::u16string> addresses;
  // Hosts and addresses are matched by index, so lists of different lengths cannot be paired and
  // no report is sent.
  if (CBlackWhiteRuleTypes::Instance().ResolveHostListToText(&hosts, &addresses) == 0 || hosts.empty() ||
      hosts.size() != addresses.size()) {
    return;
  }
  std::vector<DomainHijackRecord> records(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    DomainHijackRecord& record = records[i];
    std::memset(&record, 0, sizeof record);
    record.size = sizeof(DomainHijackRecord);
    record.hostName = SysAllocString(hosts[i].c_str());
    record.addresses = SysAllocString(addresses[i].c_str());
    record.value12 = -1;
    record.value14 = -1;
  }
  std::vector<std::u16string> keys;
  // The report also names the DNS servers in use, taken from the keys of verdicts_ and joined with
  // commas.
  for (const auto& [address, verdict] : verdicts_) keys.push_back(address);
  const std::u16string servers = Join(keys, u',');
  queryInFlight_ = true;
  spy_.SmartDomainHijackQuery(session_, reinterpret_cast<ULONG_PTR>(records.data()), records.size(),
                              reinterpret_cast<ULONG_PTR>(servers.c_str()));
  queryInFlight_ = false;
  for (DomainHijackRecord& record : records) {
    SysFreeString(record.hostName);
    SysFreeString(record.addresses);
  }
}

std::u16string CDnsSafeImpl::BestDnsServer() {
  // Only a non-empty answer is kept, so an unknown best server is asked for again at the next
  // call.
  if (bestServer_.empty()) bestServer_ = spy_.GetBestDnsServer();
  return bestServer_;
}

bool CDnsSafeImpl::ProviderServers(std::u16string* text) {
  char16_t buffer[kProviderServersUnits] = {};
  if (spy_.GetIspDns(buffer, kProviderServersUnits) == 0) return false;
  // Guarantees an end to the text even if the library filled all 260 units.
  buffer[kProviderServersUnits - 1] = 0;
  *text = buffer;
  return !text->empty();
}

// The result is never empty, which Fix needs for its division by the list's size and for list[0].
// The provider's servers replace the caller's text; when they cannot be had, that text is still
// used if its own flag is set. With no usable address from either, the best server and the default
// resolver fill the list.
std::vector<std::u16string> CDnsSafeImpl::ReplacementList(DWORD* flags, LPCWSTR replacement) {
  std::u16string text = replacement != nullptr ? replacement : u"";
  if ((*flags & kDnsFixFromProvider) != 0) {
    std::u16string provider;
    if (ProviderServers(&provider)) {
      *flags |= kDnsFixFromText;
      text = provider;
    }
  }
  std::vector<std::u16string> list;
  if ((*flags & kDnsFixFromText) != 0 && !text.empty()) {
    std::vector<std::u16string> pieces;
    SplitStringByAnyOf(text.c_str(), text.size(), pieces, u",;");
    for (const std::u16string& piece : pieces) {
      std::u16string address = winsim::ToLower(TrimWide(piece));
      if (!address.empty()) list.push_back(std::move(address));
    }
  }
  if (list.empty()) {
    // An empty candidate is never used: the best server joins only when it is known.
    const std::u16string best = BestDnsServer();
    if (!best.empty()) list.push_back(best);
    list.push_back(kDefaultDnsResolver);
  }
  return list;
}

void CDnsSafeImpl::WriteChangedItem(CDnsCfgItem& item, const std::u16string& newText,
                                    const std::vector<std::u16string>& replaced,
                                    const std::vector<std::u16string>& list,
                                    std::vector<std::u16string>& handledDialUps) {
  // One connection can appear as an interface item and as a dial-up item, so its address is noted
  // once it has been set and later items skip it. A failed attempt is not noted, which leaves the
  // next item free to try. The connection gets the first two candidates of the list, not the
  // item's new text.
  if ((item.flags & kDnsItemOfDialUp) != 0 && dialUp_.IsConnectedAddress(item.connectionAddress) &&
      std::find(handledDialUps.begin(), handledDialUps.end(), item.connectionAddress) == handledDialUps.end()) {
    const std::u16string second = list.size() > 1 ? list[1] : std::u16string(kDefaultDnsResolver);
    if (dialUp_.SetDnsServers(item.connectionAddress, list[0], second)) {
      dialUpChanged_ = true;
      handledDialUps.push_back(item.connectionAddress);
    }
  }
  // A dial-up item has no registry place, so the connection was its only target.
  if (item.root == nullptr) return;
  writer_.WriteDnsSettingWithBackup(item.root, item.subKey, item.writeValueName, newText, item.valueText, replaced);
  // True for DHCP items, where the value read must change along with NameServer. If "A B" becomes
  // C and B, NameServer gets "C,B" and DhcpNameServer gets "C B".
  if (!winsim::EqualsNoCase(item.readValueName, item.writeValueName)) {
    std::u16string readText = newText;
    std::replace(readText.begin(), readText.end(), item.writeSeparator, item.readSeparator);
    writer_.WriteDnsSettingWithBackup(item.root, item.subKey, item.readValueName, readText, item.valueText, replaced);
  }
}

// Summarises the servers as they stand after Fix. A malicious server that was replaced is listed
// under its replacement but keeps its own verdict: if A is malicious and B takes its place, B
// enters under A's verdict and so appears in both lists.
void CDnsSafeImpl::BuildSummary() {
  VerdictMap summary;
  for (const auto& item : items_) {
    for (const DnsServerEntry& entry : item->servers) {
      const bool replacedAway = IsMalicious(entry.verdict) && !entry.replacement.empty() &&
                                !winsim::EqualsNoCase(entry.replacement, entry.address);
      const std::u16string& key = replacedAway ? entry.replacement : entry.address;
      auto known = summary.find(key);
      if (known == summary.end()) {
        summary.emplace(key, entry.verdict);
      } else {
        // When several entries share a key the highest verdict wins, so the order of the items
        // does not affect the result.
        known->second = std::max(known->second, entry.verdict);
      }
    }
  }
  std::vector<std::u16string> all;
  std::vector<std::u16string> malicious;
  for (const auto& [key, verdict] : summary) {
    all.push_back(key);
    if (IsMalicious(verdict)) malicious.push_back(key);
  }
  allServers_ = Join(all, u',');
  replacementServers_ = Join(malicious, u',');
}

DWORD CDnsSafeImpl::Fix(DWORD flags, LPCWSTR replacement) {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  // Without items from Init or Check there is nothing to change, and 0 tells this apart from a
  // finished run, which returns 1.
  if (items_.empty()) return 0;
  const std::vector<std::u16string> list = ReplacementList(&flags, replacement);
  const std::size_t n = list.size();
  // Runs on across servers and items, so the candidates are handed out in turn. With candidates P
  // and Q, an item "A,B" with both replaced becomes "P,Q", and the next replaced server gets P
  // again.
  std::size_t k = 0;
  std::vector<std::u16string> handledDialUps;
  for (auto& itemPointer : items_) {
    CDnsCfgItem& item = *itemPointer;
    std::u16string newText;
    std::vector<std::u16string> replaced;
    bool changed = false;
    for (std::size_t i = 0; i < item.servers.size(); ++i) {
      DnsServerEntry& entry = item.servers[i];
      // Known-good servers stay under all flags. Malicious ones need kDnsFixMalicious, and those
      // with another verdict, including unanswered ones, need kDnsFixUnknown.
      const bool replace = entry.verdict != kDnsVerdictKnownGood &&
                           (IsMalicious(entry.verdict) ? (flags & kDnsFixMalicious) != 0 : (flags & kDnsFixUnknown) != 0);
      if (replace) {
        const std::u16string& candidate = list[k % n];
        // A replacement equal to a neighbour would list one server twice.
        if (i > 0 && winsim::EqualsNoCase(candidate, item.servers[i - 1].address)) {
          ++k;
        } else if (i + 1 < item.servers.size() && winsim::EqualsNoCase(candidate, item.servers[i + 1].address)) {
          // With candidates B and C and the item "A,B", replacing A would give "B,B"; stepping
          // past B gives "C,B".
          ++k;
        }
        entry.replacement = list[k % n];
        replaced.push_back(entry.address);
        changed = true;
        ++k;
      }
      // Servers that were not replaced are written out as well, because the new text takes the
      // place of the whole value.
      if (!newText.empty()) newText += item.writeSeparator;
      newText += entry.replacement.empty() ? entry.address : entry.replacement;
    }
    if (changed) WriteChangedItem(item, newText, replaced, list, handledDialUps);
  }
  // Must come before the statistics, which send the replacement list built here.
  BuildSummary();
  ReportFixStatistics();
  return 1;
}

DWORD CDnsSafeImpl::RestartDnsCache() {
  // A stop that fails ends the call with 0 and no start is tried; 1 means that both commands
  // succeeded.
  if (!RunNetCommand(u"stop dnscache")) return 0;
  return RunNetCommand(u"start dnscache") ? 1 : 0;
}

bool CDnsSafeImpl::RecordAddress(const std::u16string& address) {
  if (!recordStoreAttempted_) {
    // The store is opened at the first address recorded, with the names given to Init by then. A
    // failure is remembered, so later addresses return false at once.
    recordStoreAttempted_ = true;
    const std::u16string library = SelfModuleRelativePath(kCloudLibrary);
    const std::u16string store = SelfModuleRelativePath(kCacheDatabase);
    recordStoreReady_ = !library.empty() && recordStore_.Load(library.c_str()) != 0 &&
                        recordStore_.Open(product_.c_str(), component_.c_str(), store.c_str()) != 0;
  }
  if (!recordStoreReady_) return false;
  RecordStoreRecord record{};
  record.size = sizeof record;
  RecordStoreRecord answer{};
  answer.size = sizeof answer;
  if (!AddressDigest(address, record.digest)) return false;
  const std::u16string text = u"DNS: " + address;
  record.text = SysAllocString(text.c_str());
  const LONG added = recordStore_.AddRecord(&record, &answer);
  // Frees the text made here and any strings the library put into the two records; SysFreeString
  // ignores null.
  for (BSTR text : {record.text, record.answerText, answer.text, answer.answerText}) SysFreeString(text);
  return added == 0 || added == 1;
}

DWORD CDnsSafeImpl::RecordDnsServers(BOOL recordMalicious, BOOL recordOthers, LPCWSTR extra) {
  std::lock_guard<std::recursive_mutex> guard(operationLock_);
  bool all = true;
  for (const auto& item : items_) {
    for (const DnsServerEntry& entry : item->servers) {
      if (entry.verdict == kDnsVerdictKnownGood) continue;
      // RecordAddress stands first in the expression so that it runs even after an earlier
      // failure. One bad address makes the result 0 but does not stop the others.
      if (IsMalicious(entry.verdict) ? recordMalicious : recordOthers) all = RecordAddress(entry.address) && all;
    }
  }
  if (extra != nullptr) {
    std::vector<std::u16string> pieces;
    SplitString(extra, pieces, u',');
    for (const std::u16string& piece : pieces) all = RecordAddress(piece) && all;
  }
  return all ? 1 : 0;
}

HRESULT CDnsSafeImpl::Cancel() {
  // A second Cancel before the next Check returns at once, so the library is asked at most once
  // per run to stop.
  if (cancelled_.exchange(true)) return 0;
  if (session_ != 0 && queryInFlight_) spy_.SmartNetQueryCancel(session_);
  return E_NOTIMPL;
}

}  // namespace pellan3
