// The DNS-protection object over a seeded registry, dial-up connections and the cloud stand-in's
// address verdicts: what Check finds, what Fix writes, the properties and the object's cycles.
#include "dnsprotect/DnsSafe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "config/BlackWhiteRuleTypes.h"
#include "dns_machine_fixture.h"
#include "winsim/resolverctl.h"
#include "winsim/winsock.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kPolicyUserKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects\\{U}\\Software\\Policies\\Microsoft\\Windows "
    u"NT\\DNSClient";

class DnsSafeTest : public DnsMachineTest {
 protected:
  // The domain report flag and the rule names belong to the process and not to the object, so both
  // are cleared here. Otherwise an earlier test would decide what this one reports.
  void SetUp() override {
    DnsMachineTest::SetUp();
    ForgetDnsDomainReport();
    CBlackWhiteRuleTypes::Instance().cdomainNames.clear();
    ASSERT_EQ(CDnsSafeImpl::Create(kClsidDnsSafe2, reinterpret_cast<void**>(&dns_)), S_OK);
  }
  void TearDown() override {
    if (dns_ != nullptr) dns_->Release();
    CBlackWhiteRuleTypes::Instance().cdomainNames.clear();
    winsim::test::ClearHostAnswers();
    DnsMachineTest::TearDown();
  }

  // Check with both outs: its result, *found and the list text.
  DWORD RunCheck(BOOL* found, std::u16string* list) {
    // VariantInit makes the VARIANT valid even if Check leaves it alone, so the type test and
    // VariantClear below are defined in every case.
    VARIANT text;
    VariantInit(&text);
    const DWORD result = dns_->Check(found, &text);
    // Cleared first, so a check without a list cannot leave the text of an earlier one.
    list->clear();
    if (text.vt == VT_BSTR && text.bstrVal != nullptr) *list = text.bstrVal;
    VariantClear(&text);
    return result;
  }
  // Takes the expected result as a parameter so that failing properties can be read too. Anything
  // but a non-null BSTR comes back as empty text.
  std::u16string TextProperty(DWORD id, HRESULT expected = S_OK) {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(dns_->GetProperty(id, &value), expected) << id;
    std::u16string text;
    if (value.vt == VT_BSTR && value.bstrVal != nullptr) text = value.bstrVal;
    VariantClear(&value);
    return text;
  }
  Skycomm2StandinAddrQuery LastAddrQuery() {
    Skycomm2StandinAddrQuery seen{};
    EXPECT_TRUE(CloudControl<Skycomm2StandinLastAddrQueryFunction>(kSkycomm2StandinLastAddrQuery)(&seen));
    return seen;
  }

  // Holds the reference from Create. It is still null if Create failed, which TearDown allows for.
  IDnsSafe2* dns_ = nullptr;
};

TEST_F(DnsSafeTest, NothingConfiguredIsNothingToCheck) {
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  // Starts as TRUE to show that Check clears it.
  BOOL found = TRUE;
  std::u16string list;
  // Having no servers counts as a successful check, and the cloud is not asked at all. Fix then
  // has no items and answers 0.
  EXPECT_EQ(RunCheck(&found, &list), 1u);
  EXPECT_FALSE(found);
  EXPECT_EQ(CloudCalls(pellan3::kSmartNetAddrQueryExport), 0u);
  EXPECT_EQ(dns_->Fix(kDnsFixMalicious, nullptr), 0u);
}

TEST_F(DnsSafeTest, CheckJudgesEachServerOnceAndListsTheMaliciousOnes) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6,8.8.8.8"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A}]
"NameServer"="6.6.6.6 5.5.5.5"
)");
  // The verdicts sit on both sides of the limit: 70 counts as malicious and 69 does not.
  SetVerdicts("6.6.6.6|80;8.8.8.8|69;5.5.5.5|70");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  BOOL found = FALSE;
  std::u16string list;
  EXPECT_EQ(RunCheck(&found, &list), 1u);
  EXPECT_TRUE(found);
  EXPECT_EQ(list, u"5.5.5.5,6.6.6.6") << "70 is malicious, 69 is not; map order";
  const Skycomm2StandinAddrQuery asked = LastAddrQuery();
  EXPECT_EQ(asked.count, 3u) << "two items naming one server share its key";
  EXPECT_EQ(std::u16string(asked.addresses), u"5.5.5.5,6.6.6.6,8.8.8.8");
  EXPECT_EQ(std::u16string(asked.option), u"");

  VARIANT version;
  VariantInit(&version);
  version.vt = VT_UINT;
  version.uintVal = 3;
  ASSERT_EQ(dns_->SetProperty(kDnsPropQueryVersion, &version), S_OK);
  // Both outs may be null; the query is still made, which the next line relies on.
  EXPECT_EQ(dns_->Check(nullptr, nullptr), 1u);
  EXPECT_EQ(std::u16string(LastAddrQuery().option), u"qv:3");

  winsim::test::SetMachineSetting("skycomm2", "addrquery", "0");
  EXPECT_EQ(RunCheck(&found, &list), 0u) << "a failed query is the check's answer";
  EXPECT_FALSE(found);
}

TEST_F(DnsSafeTest, FixRotatesTheReplacementsPastNeighbours) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6,1.1.1.1"
)");
  SetVerdicts("6.6.6.6|80;1.1.1.1|90");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns_->Fix(kDnsFixMalicious | kDnsFixFromText, u" 1.1.1.1 ;2.2.2.2,"), 1u);
  // X=6.6.6.6: the candidate A=1.1.1.1 is its next server, so X becomes B=2.2.2.2; A's candidate
  // is A again (k = 2) and its previous server X differs, so it stays A.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer"), u"2.2.2.2,1.1.1.1");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer_bak"), u"6.6.6.6,1.1.1.1|2.2.2.2,1.1.1.1");
  EXPECT_EQ(TextProperty(kDnsPropAllServers), u"1.1.1.1,2.2.2.2");
  EXPECT_EQ(TextProperty(kDnsPropReplacements), u"1.1.1.1,2.2.2.2");
}

// The key starts with a DHCP value alone. The fix writes NameServer joined by commas and
// DhcpNameServer joined by its own blank, and each write follows the backup rule by itself.
TEST_F(DnsSafeTest, DhcpItemWritesBothValuesWithTheirSeparators) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B}]
"DhcpNameServer"="6.6.6.6 8.8.8.8"
)");
  SetVerdicts("6.6.6.6|95;8.8.8.8|0");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns_->Fix(kDnsFixMalicious | kDnsFixFromText, u"9.9.9.9"), 1u);
  const std::u16string key = std::u16string(kInterfacesKey) + u"\\{B}";
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, u"NameServer"), u"9.9.9.9,8.8.8.8");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, u"NameServer_bak"), u"<absent>") << "nothing was there before";
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, u"DhcpNameServer"), u"9.9.9.9 8.8.8.8");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, u"DhcpNameServer_bak"), u"6.6.6.6 8.8.8.8|9.9.9.9 8.8.8.8");
}

TEST_F(DnsSafeTest, KnownGoodServersAreNeverReplaced) {
  Seed(R"([HKCU\Software\Microsoft\Windows\CurrentVersion\Group Policy Objects\{U}\Software\Policies\Microsoft\Windows NT\DNSClient]
"NameServer"="10.0.0.1,10.0.0.2,10.0.0.3"
)");
  SetVerdicts("10.0.0.1|10;10.0.0.2|30");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  // 10.0.0.3 goes into the record store: the next check knows it as good.
  ASSERT_EQ(dns_->RecordDnsServers(TRUE, FALSE, u"10.0.0.3"), 1u);
  // The check is repeated because verdicts are given there. Without it the fix would still work
  // with the state from before the record.
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns_->Fix(kDnsFixUnknown | kDnsFixFromText, u"9.9.9.9"), 1u);
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kPolicyUserKey, u"NameServer"), u"10.0.0.1,9.9.9.9,10.0.0.3");
}

TEST_F(DnsSafeTest, EmptyCandidatesAreNeverWritten) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6"
)");
  SetVerdicts("6.6.6.6|80");
  winsim::test::SetMachineSetting("skycomm2", "bestdns", "223.5.5.5");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  // A text of separators only gives no candidate: the best server and the default resolver stand in.
  ASSERT_EQ(dns_->Fix(kDnsFixMalicious | kDnsFixFromText, u" ; , "), 1u);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer"), u"223.5.5.5");
}

TEST_F(DnsSafeTest, DialUpEntryGetsTheFirstReplacementAndTheDefaultResolver) {
  winsim::test::DialUpConnection line;
  line.entryName = u"adsl";
  line.ipAddress = u"10.64.1.2";
  // The second option has nothing to do with DNS and must survive the rewrite of the entry.
  line.options = RASEO_SpecificNameServers | RASEO_RequireEncryptedPw;
  line.dns = {6, 6, 6, 6};
  line.dnsAlt = {7, 7, 7, 7};
  winsim::test::SetDialUpConnections({line});
  SetVerdicts("6.6.6.6|80;7.7.7.7|80");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  // The text holds one candidate for two malicious servers. It goes into the first slot, and the
  // default resolver fills the alternate one.
  ASSERT_EQ(dns_->Fix(kDnsFixMalicious | kDnsFixFromText, u"9.9.9.9"), 1u);
  const auto after = winsim::test::DialUpConnections();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].dns.a, 9);
  // The resolver is parsed from the product's constant, so the test follows when that address
  // changes.
  RASIPADDR resolver{};
  ASSERT_TRUE(ParseDottedAddress(kDefaultDnsResolver, &resolver));
  EXPECT_EQ(after[0].dnsAlt.a, resolver.a);
  EXPECT_EQ(after[0].dnsAlt.d, resolver.d);
  EXPECT_EQ(after[0].options, RASEO_SpecificNameServers | RASEO_RequireEncryptedPw);
  // Both addresses go out in one write of the entry.
  EXPECT_EQ(winsim::test::DialUpEntryWrites(), 1u);
  VARIANT changed;
  VariantInit(&changed);
  ASSERT_EQ(dns_->GetProperty(kDnsPropDialUpChanged, &changed), S_OK);
  EXPECT_EQ(changed.vt, VT_BOOL);
  EXPECT_EQ(changed.boolVal, VARIANT_TRUE);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns_->GetProperty(kDnsPropDialUpChanged, &changed), S_OK);
  EXPECT_EQ(changed.boolVal, VARIANT_FALSE) << "every check clears it";
}

// Check is not called in this test, so properties that depend on a check stay empty while those
// that query the cloud or read the registry have content.
TEST_F(DnsSafeTest, Properties) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="8.8.8.8,1.1.1.1"
)");
  winsim::test::SetMachineSetting("skycomm2", "bestdns", "223.5.5.5");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  EXPECT_EQ(TextProperty(kDnsPropBestServer), u"223.5.5.5");
  EXPECT_EQ(TextProperty(kDnsPropProviderServers, E_FAIL), u"") << "no provider servers";
  // Without provider servers the suggestion is the best server and the default resolver, joined by
  // ';'. Once the provider's servers are known they take its place, as seen below.
  EXPECT_EQ(TextProperty(kDnsPropSuggestedServers), std::u16string(u"223.5.5.5;") + kDefaultDnsResolver);
  winsim::test::SetMachineSetting("skycomm2", "ispdns", "202.96.128.86,202.96.134.133");
  EXPECT_EQ(TextProperty(kDnsPropProviderServers), u"202.96.128.86,202.96.134.133");
  EXPECT_EQ(TextProperty(kDnsPropSuggestedServers), u"202.96.128.86,202.96.134.133");
  // Read from the registry on request and sorted as text, so the order differs from the seeded
  // one.
  EXPECT_EQ(TextProperty(kDnsPropConfiguredNow), u"1.1.1.1,8.8.8.8");
  EXPECT_EQ(TextProperty(kDnsPropAllServers), u"");
  EXPECT_EQ(TextProperty(kDnsPropReplacements), u"");

  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = VARIANT_TRUE;
  EXPECT_EQ(dns_->SetProperty(kDnsPropGuardedWrite, &value), S_OK);
  VARIANT read;
  VariantInit(&read);
  ASSERT_EQ(dns_->GetProperty(kDnsPropGuardedWrite, &read), S_OK);
  EXPECT_EQ(read.boolVal, VARIANT_TRUE);
  // value is still the VT_BOOL from above, which is the wrong type for a path.
  EXPECT_EQ(dns_->SetProperty(kDnsPropGuardPath, &value), E_INVALIDARG) << "a BSTR is needed";
  value.vt = VT_BSTR;
  value.bstrVal = nullptr;
  EXPECT_EQ(dns_->SetProperty(kDnsPropGuardOption, &value), E_INVALIDARG) << "a non-null BSTR is needed";
  // One string serves the calls that follow, and VariantClear frees it once at the end.
  value.bstrVal = SysAllocString(u"C:\\guard");
  EXPECT_EQ(dns_->SetProperty(kDnsPropGuardPath, &value), S_OK);
  EXPECT_EQ(dns_->SetProperty(kDnsPropGuardOption, &value), S_OK);
  // The query version is a number, so a string is refused.
  EXPECT_EQ(dns_->SetProperty(kDnsPropQueryVersion, &value), E_INVALIDARG);
  VariantClear(&value);

  // The answer depends on the direction as well as the id, so each row says whether it sets or
  // gets. Id 8 is refused both ways.
  struct Unanswered {
    DWORD id;
    bool set;
  } unanswered[] = {{4, false}, {5, false}, {8, false}, {13, false}, {1, true}, {7, true}, {10, true}, {8, true}};
  for (const Unanswered& u : unanswered) {
    VARIANT any;
    VariantInit(&any);
    any.vt = VT_BOOL;
    EXPECT_EQ(u.set ? dns_->SetProperty(u.id, &any) : dns_->GetProperty(u.id, &any), E_NOTIMPL) << u.id;
  }
  EXPECT_EQ(dns_->GetProperty(kDnsPropBestServer, nullptr), E_INVALIDARG);
}

TEST_F(DnsSafeTest, InitUninitCycles) {
  const auto openCaches = [&] {
    return CloudControl<Skycomm2StandinOpenHandlesFunction>(kSkycomm2StandinOpenHandles)(kSkycomm2HandleSmartCache);
  };
  // Two rounds show that Uninit returns the object to a state from which Init opens a new cache.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
    // A second Init without Uninit opens nothing and ignores its new names.
    EXPECT_EQ(dns_->Init(u"other", u"other"), 1u) << "the remembered result";
    EXPECT_EQ(openCaches(), 1u);
    dns_->Uninit();
    EXPECT_EQ(openCaches(), 0u);
  }
  // Four Init calls in two cycles made two caches, one for each Uninit.
  EXPECT_EQ(CloudCalls(pellan3::kSmartCacheCreateExport), 2u);
  pellan3::SmartCacheCreateBlock block{};
  DWORD in = 0;
  ASSERT_TRUE(CloudControl<Skycomm2StandinLastCreateFunction>(kSkycomm2StandinLastCreate)(&block, &in));
  // The names are from the first Init of the cycle and not "other".
  EXPECT_EQ(std::u16string(block.product), u"zorsafe");
  EXPECT_EQ(std::u16string(block.component), u"nimbus_sweep");
  EXPECT_EQ(block.netTimeout, 10000u);
  EXPECT_EQ(std::u16string(block.cachePath), std::u16string(kDeepscanFolder) + u"\\fastcache2.hg");
}

TEST_F(DnsSafeTest, WithoutTheCloudLibraryCheckStillCollects) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6"
)");
  // Hidden before Init, because Init is the call that needs the library. The base TearDown makes
  // it visible again.
  winsim::test::SetModuleHidden("skycomm2.dll", true);
  EXPECT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 0u);
  BOOL found = TRUE;
  EXPECT_EQ(dns_->Check(&found, nullptr), 0u) << "settings found, no session to ask";
  EXPECT_FALSE(found);
  // Listing the configured servers works without a cloud session, unlike the check itself.
  EXPECT_EQ(TextProperty(kDnsPropConfiguredNow), u"6.6.6.6");
  EXPECT_EQ(dns_->RecordDnsServers(TRUE, TRUE, nullptr), 0u) << "no record store";
}

// One thread checks while the other lists the configured servers. Listing collects servers too, so
// this shows that it does not disturb the items Check has stored and Fix later uses.
TEST_F(DnsSafeTest, ListingWhileCheckingNeverEmptiesTheCheckedItems) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6,8.8.8.8"
)");
  SetVerdicts("6.6.6.6|80");
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  constexpr int kRounds = 20;
  int foundEveryTime = 0;
  std::thread checker([&] {
    for (int i = 0; i < kRounds; ++i) {
      BOOL found = FALSE;
      // The counter is a plain int because only this thread changes it, and the main thread reads
      // it after join.
      if (dns_->Check(&found, nullptr) == 1 && found) ++foundEveryTime;
    }
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(TextProperty(kDnsPropConfiguredNow), u"6.6.6.6,8.8.8.8");
  checker.join();
  EXPECT_EQ(foundEveryTime, kRounds);
  ASSERT_EQ(dns_->Fix(kDnsFixMalicious | kDnsFixFromText, u"9.9.9.9"), 1u) << "the last check's items are intact";
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer"), u"9.9.9.9,8.8.8.8");
}

TEST_F(DnsSafeTest, CancelSetsTheFlagOnce) {
  EXPECT_EQ(dns_->Cancel(), E_NOTIMPL);
  EXPECT_EQ(dns_->Cancel(), S_OK);
}

TEST_F(DnsSafeTest, RestartDnsCacheRunsNetFromTheSystemFolder) {
  // Both folders are emptied because a 32-bit process is redirected from System32 to SysWOW64. A
  // copy left in either could still be found.
  for (const char* folder : {"System32", "SysWOW64"})
    ASSERT_EQ(std::remove(HostPath(std::string("drive_c/Windows/") + folder + "/net.exe").c_str()), 0);
  EXPECT_EQ(dns_->RestartDnsCache(), 0u) << "no net.exe";
  for (const char* folder : {"System32", "SysWOW64"})
    WriteHostFile(std::string("drive_c/Windows/") + folder + "/net.exe", "MZ");
  // A net.exe earlier on the search path is never the one run.
  WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/net.exe", "MZ");
  winsim::test::ClearStartedProcesses();
  EXPECT_EQ(dns_->RestartDnsCache(), 1u);
  // The full path is part of the expected command line, and stop must come before start.
  EXPECT_EQ(StartedCommands(), (std::vector<std::u16string>{u"C:\\Windows\\system32\\net.exe stop dnscache",
                                                            u"C:\\Windows\\system32\\net.exe start dnscache"}));
  winsim::test::ClearStartedProcesses();
  // Makes net.exe end with a failure. The single command below shows that start is not attempted
  // after a failed stop.
  winsim::test::SetProgramBehaviour(u"net.exe", 0, 2);
  EXPECT_EQ(dns_->RestartDnsCache(), 0u) << "a failing stop is not success";
  EXPECT_EQ(StartedCommands().size(), 1u);
  // Puts the program's behaviour back so that it does not carry over to later tests.
  winsim::test::SetProgramBehaviour(u"net.exe", 0, 0);
}

// Two checks lead to one report. The test can see that first report only because SetUp forgets any
// made earlier in this process.
TEST_F(DnsSafeTest, DomainReportOncePerProcess) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6"
)");
  CBlackWhiteRuleTypes::Instance().cdomainNames = {u"update.zorsuite.example"};
  // inet_addr already gives network byte order, the form in which resolver answers are stored.
  winsim::test::SetHostAnswer("update.zorsuite.example", {inet_addr("203.0.113.7")});
  ASSERT_EQ(dns_->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns_->Check(nullptr, nullptr), 1u);
  EXPECT_EQ(CloudCalls(pellan3::kSmartDomainHijackQueryExport), 1u);
  Skycomm2StandinHijackQuery seen{};
  ASSERT_TRUE(CloudControl<Skycomm2StandinLastHijackQueryFunction>(kSkycomm2StandinLastHijackQuery)(&seen));
  EXPECT_EQ(seen.count, 1u);
  // Each entry is the host name and its resolved address joined by '='. The configured DNS servers
  // travel in their own field.
  EXPECT_EQ(std::u16string(seen.hosts), u"update.zorsuite.example=203.0.113.7");
  EXPECT_EQ(std::u16string(seen.servers), u"6.6.6.6");
}

}  // namespace
}  // namespace pellan3::testing
