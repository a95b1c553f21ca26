// The places where the machine's DNS servers are configured: one CDnsCfgItem per registry value
// (machine policy, static and DHCP settings of the TCP/IP parameters and interfaces, group policy
// objects under HKLM and HKCU) or connected dial-up entry, found in a fixed order and split into
// servers. Plain data and stateless functions; the DNS-protection object owns the items and
// serialises their use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "winsim/registry.h"
#include "winsim/types.h"

namespace pellan3 {

class CRasConn;

// One server of an item.
struct DnsServerEntry {
  std::u16string address;      // trimmed and lower-cased
  int verdict = -1;            // -1 until the cloud answered
  std::u16string replacement;  // empty until Fix chooses one
};

// Item kinds.
inline constexpr int kDnsItemMachinePolicy = 0;
inline constexpr int kDnsItemStatic = 3;
inline constexpr int kDnsItemDhcp = 4;
inline constexpr int kDnsItemGroupPolicy = 5;
inline constexpr int kDnsItemDialUp = 6;
// Flag bit: the setting belongs to the dial-up connection named by connectionAddress.
inline constexpr DWORD kDnsItemOfDialUp = 1;

class CDnsCfgItem {
 public:
  CDnsCfgItem() = default;
  virtual ~CDnsCfgItem() = default;
  CDnsCfgItem(const CDnsCfgItem&) = delete;
  CDnsCfgItem& operator=(const CDnsCfgItem&) = delete;

  int kind = 0;
  HKEY root = nullptr;  // null for a dial-up item
  std::u16string subKey;
  std::u16string readValueName;
  std::u16string writeValueName;
  std::vector<DnsServerEntry> servers;
  std::u16string valueText;
  char16_t readSeparator = u',';
  char16_t writeSeparator = u',';
  DWORD flags = 0;
  std::u16string connectionAddress;
};

using DnsCfgItemList = std::vector<std::unique_ptr<CDnsCfgItem>>;

// The registry keys the settings are read from.
inline constexpr char16_t kDnsPolicyKey[] = u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr char16_t kTcpipParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr char16_t kTcpipInterfacesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr char16_t kGroupPolicyObjectsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects";
inline constexpr char16_t kGroupPolicyDnsKey[] = u"Software\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr char16_t kNameServerValue[] = u"NameServer";
inline constexpr char16_t kDhcpNameServerValue[] = u"DhcpNameServer";
inline constexpr char16_t kDhcpIpAddressValue[] = u"DhcpIPAddress";

// The REG_SZ value `valueName` of the open `key`, read into 520 bytes: false when it is missing,
// of another type or cannot be read.
bool QueryRegistryText(HKEY key, const char16_t* valueName, std::u16string* text);

// The REG_SZ value `valueName` of `subKey` under `root` (read into 520 bytes), trimmed: true
// when it is there, has two characters or more and is not empty after trimming.
bool ReadDnsRegistryValue(HKEY root, const std::u16string& subKey, const char16_t* valueName, std::u16string* text);

// Every setting of the machine, in the collection order: the machine policy, the global
// parameters, each interface (static or DHCP), the group policy objects under HKLM then HKCU,
// and the connected dial-up connections with servers of their own (listed afresh through
// `dialUp`). The items come without servers; SplitDnsServers fills them.
DnsCfgItemList CollectDnsItems(CRasConn& dialUp);

// The item's value text split at space, comma and tab, each piece trimmed and lower-cased, empty
// pieces dropped: the item's servers (verdict -1, no replacement).
void SplitDnsServers(CDnsCfgItem& item);

}  // namespace pellan3
