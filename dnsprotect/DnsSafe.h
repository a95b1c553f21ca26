// CDnsSafeImpl: the DNS-protection object (pellan3/DnsSafe.h). It collects the machine's DNS
// settings, asks the cloud for a verdict on every server address, replaces malicious servers on
// request and restarts the DNS client. Init, Check, Fix and the properties hold the operation
// lock for their whole run (the listing of property 7 among them, so a listing never empties the
// items a concurrent Check works on); Cancel takes no lock.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dnsprotect/DnsCfgItem.h"
#include "dnsprotect/DnsSettingWriter.h"
#include "dnsprotect/RasConn.h"
#include "engines/SmartCache.h"
#include "pellan3/DnsSafe.h"
#include "pellan3/UsageStatistics.h"
#include "report/SpyQuery.h"

namespace pellan3 {

// The public resolver used when no better replacement is known.
inline constexpr char16_t kDefaultDnsResolver[] = u"114.114.114.114";

// The domain report is made once per process; this forgets that it was made (for tests, which
// give each case a fresh machine in one process).
void ForgetDnsDomainReport();

class CDnsSafeImpl final : public IDnsSafe2 {
 public:
  CDnsSafeImpl() = default;
  virtual ~CDnsSafeImpl();
  CDnsSafeImpl(const CDnsSafeImpl&) = delete;
  CDnsSafeImpl& operator=(const CDnsSafeImpl&) = delete;

  // A new object with one reference for either class identifier; E_OUTOFMEMORY when none.
  static HRESULT Create(const IID& iid, void** object);

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  HRESULT GetProperty(DWORD id, VARIANT* value) override;
  DWORD Init(LPCWSTR product, LPCWSTR component) override;
  void Uninit() override;
  DWORD Check(BOOL* found, VARIANT* list) override;
  DWORD Fix(DWORD flags, LPCWSTR replacement) override;
  DWORD RestartDnsCache() override;
  DWORD RecordDnsServers(BOOL recordMalicious, BOOL recordOthers, LPCWSTR extra) override;
  HRESULT Cancel() override;

  // The settings now configured, into the working containers: their number.
  std::size_t CollectDnsSettings();

 private:
  using VerdictMap = std::map<std::u16string, int>;

  // Files one collected item: its servers become keys of `map` (reset to -1).
  static void ParseDnsServerList(CDnsCfgItem& item, VerdictMap& map);
  void ClearWorkingItems();
  DWORD RunVerdictQuery();
  void RunDomainReport();
  std::u16string ListConfiguredServers();
  std::u16string BestDnsServer();
  bool ProviderServers(std::u16string* text);
  bool RecordAddress(const std::u16string& address);
  std::vector<std::u16string> ReplacementList(DWORD* flags, LPCWSTR replacement);
  void WriteChangedItem(CDnsCfgItem& item, const std::u16string& newText, const std::vector<std::u16string>& replaced,
                        const std::vector<std::u16string>& list, std::vector<std::u16string>& handledDialUps);
  void BuildSummary();
  void CreateStatisticsObject();
  void ReportFixStatistics();

  std::atomic<ULONG> references_{1};
  DnsCfgItemList items_;
  VerdictMap verdicts_;
  std::u16string maliciousList_;
  bool initialised_ = false;
  DWORD initResult_ = 0;
  std::u16string product_;
  std::u16string component_;
  SmartCacheHandle session_ = 0;
  CSpyQuery spy_;
  bool recordStoreReady_ = false;
  bool recordStoreAttempted_ = false;
  CXDInstance recordStore_;
  std::u16string bestServer_;
  CRasConn dialUp_;
  bool dialUpChanged_ = false;
  CDnsSettingWriter writer_;
  std::atomic<bool> queryInFlight_{false};
  std::atomic<bool> cancelled_{false};
  std::recursive_mutex operationLock_;
  std::u16string allServers_;
  std::u16string replacementServers_;
  DWORD queryVersion_ = 0;
  std::mutex statisticsLock_;
  IUsageStatistics* statistics_ = nullptr;
};

}  // namespace pellan3
