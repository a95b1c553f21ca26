// Where the machine's DNS servers are configured: the collection order and splitting over a
// seeded registry and dial-up connections, and the backed-up, optionally guarded, writes.
#include "dnsprotect/DnsCfgItem.h"

#include <gtest/gtest.h>

#include "dnsprotect/DnsSettingWriter.h"
#include "dnsprotect/RasConn.h"
#include "dns_machine_fixture.h"
#include "suite/deepscan/deepscan_control.h"

namespace pellan3::testing {
namespace {

using DnsCfgItemTest = DnsMachineTest;

// Keeps order and duplicates, so a comparison also checks how the list was split.
std::vector<std::u16string> Addresses(const CDnsCfgItem& item) {
  std::vector<std::u16string> addresses;
  for (const DnsServerEntry& entry : item.servers) addresses.push_back(entry.address);
  return addresses;
}

// Each seeded key covers one source or one rule. {A-static} has both values and NameServer wins,
// {B-dhcp} falls back to the DHCP value, and the one-letter text in {E-short} gives no item.
TEST_F(DnsCfgItemTest, CollectsEverySourceInOrder) {
  // The library runs as a 32-bit process: its view of HKLM\Software is the WOW6432Node branch.
  Seed(R"([HKLM\SOFTWARE\WOW6432Node\Policies\Microsoft\Windows NT\DNSClient]
"NameServer"="1.1.1.1"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"=" 2.2.2.2, 2.2.2.3 "
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A-static}]
"NameServer"="3.3.3.3"
"DhcpNameServer"="9.9.9.9"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B-dhcp}]
"DhcpNameServer"="4.4.4.4 4.4.4.5"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{C-dialup}]
"NameServer"="5.5.5.5"
"DhcpIPAddress"="10.64.1.2"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{D-nolink}]
"NameServer"="5.5.5.6"
"DhcpIPAddress"="0.0.0.0"
[HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{E-short}]
"NameServer"="x"
[HKLM\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Group Policy Objects\{M}\Software\Policies\Microsoft\Windows NT\DNSClient]
"NameServer"="6.6.6.6"
[HKCU\Software\Microsoft\Windows\CurrentVersion\Group Policy Objects\{U}\Software\Policies\Microsoft\Windows NT\DNSClient]
"NameServer"="7.7.7.7"
)");
  winsim::test::DialUpConnection line;
  line.entryName = u"adsl";
  // The same address as DhcpIPAddress of {C-dialup}; both of these items are expected with flags 1
  // and this connection address.
  line.ipAddress = u"10.64.1.2";
  line.options = RASEO_SpecificNameServers;
  line.dns = {8, 8, 8, 8};
  // Copies the address and options of the first connection but has no first server. It gives no
  // item, even though its alternate server is set.
  winsim::test::DialUpConnection zeroFirst = line;
  zeroFirst.entryName = u"zero";
  zeroFirst.dns = {0, 0, 0, 0};
  zeroFirst.dnsAlt = {8, 8, 4, 4};
  winsim::test::SetDialUpConnections({line, zeroFirst});

  CRasConn dialUp;
  DnsCfgItemList items = CollectDnsItems(dialUp);
  // Collecting leaves the raw text in the item; servers is filled only by this separate step.
  for (auto& item : items) SplitDnsServers(*item);

  struct Expected {
    int kind;
    HKEY root;
    std::u16string subKey;
    std::u16string readValue;
    char16_t readSeparator;
    std::vector<std::u16string> servers;
    DWORD flags;
    std::u16string connection;
  };
  const std::u16string interfaces = std::u16string(kInterfacesKey) + u"\\";
  const std::u16string policy =
      u"\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient";
  const std::u16string objects = u"Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects\\";
  const Expected expected[] = {
      {0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", u"NameServer", u',', {u"1.1.1.1"}, 0, u""},
      {3, HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer", u',', {u"2.2.2.2", u"2.2.2.3"}, 0, u""},
      {3, HKEY_LOCAL_MACHINE, interfaces + u"{A-static}", u"NameServer", u',', {u"3.3.3.3"}, 0, u""},
      {4, HKEY_LOCAL_MACHINE, interfaces + u"{B-dhcp}", u"DhcpNameServer", u' ', {u"4.4.4.4", u"4.4.4.5"}, 0, u""},
      {3, HKEY_LOCAL_MACHINE, interfaces + u"{C-dialup}", u"NameServer", u',', {u"5.5.5.5"}, 1, u"10.64.1.2"},
      {3, HKEY_LOCAL_MACHINE, interfaces + u"{D-nolink}", u"NameServer", u',', {u"5.5.5.6"}, 0, u""},
      {5, HKEY_LOCAL_MACHINE, objects + u"{M}" + policy, u"NameServer", u',', {u"6.6.6.6"}, 0, u""},
      {5, HKEY_CURRENT_USER, objects + u"{U}" + policy, u"NameServer", u',', {u"7.7.7.7"}, 0, u""},
      {6, nullptr, u"", u"", u',', {u"8.8.8.8", u"0.0.0.0"}, 1, u"10.64.1.2"},
  };
  // Must stop the test on a mismatch, because the loop indexes expected by the position in items.
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const CDnsCfgItem& item = *items[i];
    EXPECT_EQ(item.kind, expected[i].kind);
    EXPECT_EQ(item.root, expected[i].root);
    EXPECT_EQ(item.subKey, expected[i].subKey);
    EXPECT_EQ(item.readValueName, expected[i].readValue);
    // Even the item read from DhcpNameServer is written to NameServer. The dial-up item has a null
    // root and no value to name, so it is left out.
    if (item.root != nullptr) EXPECT_EQ(item.writeValueName, u"NameServer");
    EXPECT_EQ(item.readSeparator, expected[i].readSeparator);
    // A comma also for the DHCP item, whose read separator is a blank.
    EXPECT_EQ(item.writeSeparator, u',');
    EXPECT_EQ(Addresses(item), expected[i].servers);
    EXPECT_EQ(item.flags, expected[i].flags);
    EXPECT_EQ(item.connectionAddress, expected[i].connection);
  }
}

TEST_F(DnsCfgItemTest, SplitsAtBlanksCommasAndTabsLowerCased) {
  CDnsCfgItem item;
  // Runs of separators and those at either end must not produce empty servers, and the hex letters
  // of the IPv6 address come out in lower case.
  item.valueText = u" 8.8.8.8,,\tFEC0::1  1.1.1.1 ,";
  SplitDnsServers(item);
  EXPECT_EQ(Addresses(item), (std::vector<std::u16string>{u"8.8.8.8", u"fec0::1", u"1.1.1.1"}));
  for (const DnsServerEntry& entry : item.servers) {
    // A freshly split server has the verdict -1, which keeps it apart from a real verdict of 0.
    EXPECT_EQ(entry.verdict, -1);
    EXPECT_TRUE(entry.replacement.empty());
  }
}

// The backup value holds the old text, a '|' and the new text. It is named after the value with
// _bak added, in the same key.
TEST_F(DnsCfgItemTest, WriteKeepsOldAndNewInTheBackup) {
  Seed(R"([HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"NameServer"="6.6.6.6,8.8.8.8"
[HKLM\SYSTEM\Empty])");
  CDnsSettingWriter writer;
  ASSERT_TRUE(writer.WriteDnsSettingWithBackup(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer", u"223.5.5.5,8.8.8.8",
                                               u"6.6.6.6,8.8.8.8", {u"6.6.6.6"}));
  DWORD bytes = 0;
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer", &bytes), u"223.5.5.5,8.8.8.8");
  // The new text has 17 characters, so 18 units with the terminator make 36 bytes.
  EXPECT_EQ(bytes, (17u + 1u) * 2u) << "REG_SZ data carries its terminator";
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer_bak", &bytes),
            u"6.6.6.6,8.8.8.8|223.5.5.5,8.8.8.8");
  // 15 characters of old text, the '|' and 17 of new text make 33.
  EXPECT_EQ(bytes, (33u + 1u) * 2u);

  // No backup without a current value; no write without a key or a text.
  ASSERT_TRUE(writer.WriteDnsSettingWithBackup(HKEY_LOCAL_MACHINE, u"SYSTEM\\Empty", u"NameServer", u"1.2.3.4", u"", {}));
  // The key is there but had no NameServer, so the write succeeds without leaving a backup.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, u"SYSTEM\\Empty", u"NameServer_bak"), u"<absent>");
  // A missing key is a failure and is not created for the write.
  EXPECT_FALSE(writer.WriteDnsSettingWithBackup(HKEY_LOCAL_MACHINE, u"SYSTEM\\Missing", u"NameServer", u"1.2.3.4", u"", {}));
  EXPECT_FALSE(writer.WriteDnsSettingWithBackup(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer", u"", u"", {}));
  // The refused empty text has not cleared the value written at the start.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kParametersKey, u"NameServer"), u"223.5.5.5,8.8.8.8");
}

TEST_F(DnsCfgItemTest, LongBackupIsCutTo259Characters) {
  std::u16string old;
  while (old.size() < 250) old += u"10.10.10.10,";
  Seed("[HKLM\\SYSTEM\\Long]\n\"NameServer\"=\"" + std::string(old.begin(), old.end()) + "\"\n");
  CDnsSettingWriter writer;
  ASSERT_TRUE(writer.WriteDnsSettingWithBackup(HKEY_LOCAL_MACHINE, u"SYSTEM\\Long", u"NameServer", u"1.2.3.4", old, {}));
  const std::u16string backup = ReadText(HKEY_LOCAL_MACHINE, u"SYSTEM\\Long", u"NameServer_bak");
  EXPECT_EQ(backup, (old + u"|1.2.3.4").substr(0, 259));
}

TEST_F(DnsCfgItemTest, GuardedWriteReportsFirstAndNamesTheRoot) {
  HMODULE deepscan = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
  ASSERT_NE(deepscan, nullptr);
  auto report = reinterpret_cast<DeepscanStandinGuardReportFunction>(GetProcAddress(deepscan, kDeepscanStandinGuardReport));
  ASSERT_NE(report, nullptr);
  const std::u16string userKey =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects\\{U}\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient";
  Seed(R"([HKCU\Software\Microsoft\Windows\CurrentVersion\Group Policy Objects\{U}\Software\Policies\Microsoft\Windows NT\DNSClient]
"NameServer"="6.6.6.6,6.6.6.6,7.7.7.7")");
  {
    CDnsSettingWriter writer;
    writer.guardedWrite = true;
    ASSERT_TRUE(writer.WriteDnsSettingWithBackup(HKEY_CURRENT_USER, userKey, u"NameServer", u"1.2.3.4,1.2.3.4,8.8.8.8",
                                                 u"6.6.6.6,6.6.6.6,7.7.7.7", {u"6.6.6.6", u"6.6.6.6", u"7.7.7.7"}));
    char16_t text[1024] = {};
    ASSERT_GT(report(0, text, 1024), 0);
    // The report has three fields joined by '|': what was changed, why it matters, and the full
    // path of the value with the root as HKCU.
    EXPECT_EQ(std::u16string(text), u"本地DNS被篡改( 6.6.6.6,7.7.7.7 为恶意DNS)|恶意程序可以通过篡改DNS进行隐私信息窃取|HKCU\\" +
                                        userKey + u"\\NameServer");
    // Without replaced addresses the old value stands in the description.
    ASSERT_TRUE(writer.WriteDnsSettingWithBackup(HKEY_CURRENT_USER, userKey, u"NameServer", u"8.8.8.8", u"old-text", {}));
    // Each guarded write adds a report of its own, so the second one is at index 1.
    ASSERT_GT(report(1, text, 1024), 0);
    // rfind with position 0 matches only at the start, so this checks the beginning of the text.
    EXPECT_EQ(std::u16string(text).rfind(u"本地DNS被篡改( old-text 为恶意DNS)|", 0), 0u) << std::u16string(text).size();
  }
  // The report does not replace the write: after both calls the registry holds the second text.
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, userKey, u"NameServer"), u"8.8.8.8");
  FreeLibrary(deepscan);
}

}  // namespace
}  // namespace pellan3::testing
