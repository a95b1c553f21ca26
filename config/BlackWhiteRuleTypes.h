// The engine's one configuration object: tuning numbers, switches, id sets and name lists from the
// scrambled XML settings file ("dsconz.dat" or "dscon.dat"), the name-server list "dsns.dat", the
// INI file "netconf.dat", registry facts, the BIOS and the first fixed disk, and whether the
// suite's enterprise client is installed. Instance() loads everything once per process (under the
// object's lock, so concurrent first callers wait for the one load); afterwards the fields are
// read without a lock from any thread. The few fields written after the load (pending device
// hours and fingerprint, the resolved server addresses and host names) have one writer at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/IdRanges.h"
#include "netprotect/IpAddrSegment.h"
#include "pellan3/XmlDocument.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// Error recorded (with the system error or the failing call's result as detail) when a settings
// file cannot be read.
inline constexpr DWORD kSettingsLoadError = 0xE0840194;

// Names of the files, in the localised data folder or else the library's own folder.
inline constexpr char16_t kSettingsFileName[] = u"dscon.dat";
inline constexpr char16_t kSettingsOverrideFileName[] = u"dsconz.dat";
inline constexpr char16_t kNameServerListFileName[] = u"dsns.dat";
inline constexpr char16_t kNetConfFileName[] = u"netconf.dat";  // the library's own folder

// Registry key of the network-check and device-report values (HKEY_LOCAL_MACHINE).
inline constexpr char16_t kScanRegistryKey[] = u"SOFTWARE\\ZorSafe\\ZorScan";

// One condition of a non-PE pass rule: property `pos` of the item compared by `cmp` with `value`.
struct NonPePassCondition {
  BYTE cmp = 0;
  BYTE pos = 0;
  std::u16string value;
};

// A non-PE pass rule: when every condition holds, `back` goes to the controller.
struct NonPePassRule {
  DWORD back = 0;
  std::vector<NonPePassCondition> conditions;
};

// The stateless matcher of the non-PE pass rules.
class CCheckPassNoPE {
 public:
  virtual ~CCheckPassNoPE() = default;
  // `item` is the enumeration item's typed-source interface ({AFFA64BB-...}). 1 with *back set to
  // the first matching rule's back value; 0 (with *back 0 when the item is not null) otherwise.
  int Check(IUnknown* item, const std::vector<NonPePassRule>& rules, DWORD* back) const;
};

class CBlackWhiteRuleTypes {
 public:
  CBlackWhiteRuleTypes();
  virtual ~CBlackWhiteRuleTypes();
  CBlackWhiteRuleTypes(const CBlackWhiteRuleTypes&) = delete;
  CBlackWhiteRuleTypes& operator=(const CBlackWhiteRuleTypes&) = delete;

  // The process-wide object, loaded on the first call (never reloaded, also after a failure).
  static CBlackWhiteRuleTypes& Instance();

  // Loading (run once by Instance()).
  void Load();
  // Reads every key of a parsed settings document in the key table's order (part of Load).
  void ReadSettings(IXmlNode* document);
  int LoadDnsList();
  std::u16string XPathFor(IXmlNode* document, const char16_t* key) const;
  int ReadStringList(IXmlNode* document, const char16_t* path, std::vector<std::u16string>* list);
  int LoadLostFiles(IXmlNode* document);
  int LoadExtOrders(IXmlNode* document);
  int LoadQueryFne(IXmlNode* document);
  int LoadAl(IXmlNode* document);
  int LoadVyxFilter(IXmlNode* document);
  int LoadWdns(IXmlNode* document);
  int LoadScanNonPe(IXmlNode* document);
  int LoadUdiskEng(IXmlNode* document);
  int LoadIrids(IXmlNode* document);
  int LoadEntDisableRid(IXmlNode* document);
  int LoadBackItems(IXmlNode* document, const char16_t* path, std::vector<NonPePassRule>* rules);
  int LoadDriverConfig(IXmlNode* document, const char16_t* component);
  int LoadNetConf();
  void LoadQupipsAddresses();
  // Fills the name-server segment list from the texts at `path` once (nothing when the name-server
  // list is already filled). 1, or 0 when the text list cannot be read.
  int BuildIpSegmentList(IXmlNode* document, const char16_t* path);

  // Queries.
  int LookupExtOrder(const char16_t* name, int* order) const;
  int MatchListA(int id) const;
  int MatchListB(int id) const;
  int IsQueryFneType(DWORD id) const;
  int IsAlType(DWORD id, DWORD ignored) const;
  int GetStringAt(DWORD index, std::u16string* text) const;
  int PassesVyxFilter(IDSScanResultItem* item) const;
  std::u16string GetVyxFilterExtText() const;
  int GetDnsListText(std::u16string* text) const;
  int IsNameListed(const char16_t* text) const;
  int CheckPassNoPE(IDSScanResultItem* item, DWORD* back) const;
  int MatchTpDllType(int id) const;
  int GetScanNonPeLists(std::vector<std::u16string>* extensions,
                        std::vector<std::u16string>* excludedFolders) const;
  int IsInIrids(DWORD id) const;
  int IsEntDisabledRid(DWORD id) const;
  int GetEntDisableScanFlag(DWORD* mask) const;
  int IsMerrowEnterprise() const;
  int GetDisable40Safe() const;
  int IsJolExcludedName(const char16_t* name) const;
  int IsPackageExcluded(const char16_t* path) const;
  int IsTdwsSupportedOs() const;
  int IsAtsSupportedOs() const;

  // Network configuration, registry counters and host look-up.
  int UpdateNetCheck();
  DWORD UpdateDevt();
  void CommitDevtIncrement();
  DWORD GetDevtAndFingerprint(std::u16string* fingerprint) const;
  void ComputeDevtFingerprint();
  int IsAddressListed(ULONG address, ULONG mask) const;
  int IsIpListed(const char16_t* address) const;
  int CheckServerHostResolution();
  void QuerySelfProtectionDevice() const;
  int ResolveHostListToText(std::vector<std::u16string>* names, std::vector<std::u16string>* addresses);

  // Fields, in declaration order, with their values before the load. Other parts read the plain
  // numbers directly after Instance().
  CRITICAL_SECTION lock;
  LONG loaded = 0;
  std::vector<std::u16string> lostFiles;
  std::vector<std::pair<std::u16string, int>> extOrders;
  int sdmfind = 20;
  int sdmfiles = 5;
  int sdmfolders = 5;
  std::vector<NonPePassRule> nonPePassRules;
  std::vector<std::u16string> biosMatchStrings;
  DWORD pendingDeviceHours = 0;
  int devtLimit = 0;
  int enabledevt = 0;
  int uatd = 0;
  int Urat = 0;
  int Umxr = 0;
  int euatflg = 0;
  int ecatflg = 0;
  int enablehjsysdll = 1;
  int enablevyxsign = 1;
  int enablembr = 1;
  int scanNonPe = 0;
  std::vector<std::u16string> nonPeExtensions;
  std::vector<std::u16string> nonPeExcludedFolders;
  int vyxFilter = 0;
  std::set<std::u16string> vyxExtensions;  // compared exactly
  std::u16string vyxExtText;
  int vyxExtDepth = 1;
  std::vector<std::u16string> vyxPathPatterns;
  std::vector<std::u16string> tpIdList;   // id-range pieces
  std::vector<std::u16string> uatTypes;   // id-range pieces ("netconf.dat")
  std::vector<std::u16string> catTypes;   // id-range pieces ("netconf.dat")
  IdRangeSet queryFneIds;
  int kfinterval = 2;
  std::vector<std::string> alEntries;             // decoded "c" texts
  IdRangeIndexMap alIds;                          // id -> entry indices
  std::vector<std::u16string> qupipsTexts;
  std::set<ULONG> qupipsAddresses;          // network byte order
  std::set<ULONG> resolvedServerAddresses;  // network byte order
  std::vector<std::u16string> serverHostNames;
  std::u16string wdns;
  std::vector<std::unique_ptr<IpAddrSegment>> dnsServerSegments;
  std::vector<std::u16string> extraNames;  // no key fills it
  IdRangeSet iridsIds;
  CCheckPassNoPE nonPeChecker;
  int scanbigfilevyx = 0;
  int udiskEngine = 1;
  int loadFailed = 0;
  std::u16string deviceFingerprint;
  std::vector<std::u16string> dnsServers;
  std::vector<std::u16string> cdomainNames;
  int entdisablescanflg = 0;
  IdRangeSet entDisableRids;
  int enterpriseClientPresent = 0;
  int merrowEdition = 0;
  int disable40safe = 0;
  int atsSupported = 0;
  int tdwsSupported = 0;
  std::vector<std::u16string> jolExcludedNames;
  std::vector<std::u16string> packageExclusions;

  // Tests only: forgets the process-wide object (and the path variable table), so the next
  // Instance() builds and loads a fresh one from the current machine. No other thread may use the
  // object meanwhile.
  static void ResetForTesting();
};

// Enterprise detection. The information library is "ZtEntInfo.dll" in the library's own folder.
int IsEnterpriseClientPresent(int informationLibraryPresent);
int GetEnterpriseVersion(DWORD* version, int* informationLibraryPresent);

// Path pattern lists, matched through the process-wide match callback (core/PathMatchCallback.h):
// 1 for the first pattern the callback accepts `path` for; 0 when none does, when no callback is
// set, or for a null path. MatchPathPatterns first lower-cases the path.
int MatchVyxPatterns(const char16_t* path, const std::vector<std::u16string>& patterns);
int MatchPathPatterns(const char16_t* path, const std::vector<std::u16string>& patterns);

// A new 8-bit copy of `text` in the system ANSI code page with two spare zero bytes, freed with
// free(); null for a null text or when memory runs out.
char* WideToAnsiDup(const char16_t* text);

}  // namespace pellan3
