/*
 * Finds the configured DNS servers and turns each setting into an item that remembers where it was
 * read and where a change must be written. CollectDnsItems runs the collectors in a fixed order;
 * the registry ones go through ReadDnsRegistryValue, which drops missing and blank values, and the
 * dial-up one asks CRasConn. Items leave here with raw text, and SplitDnsServers must run on an
 * item before its servers can be used.
 */
#include "dnsprotect/DnsCfgItem.h"

#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/TextSplit.h"
#include "core/WideText.h"
#include "dnsprotect/RasConn.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kValueBufferBytes = 520;
constexpr DWORD kKeyNameUnits = 260;

using RegEnumKeyFunction = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD);

// The sub-key names of `subKey` under `root` in enumeration order (the access library's
// enumeration when it is bound); the walk ends at the first error.
std::vector<std::u16string> SubKeyNames(HKEY root, const char16_t* subKey) {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  auto enumKey = reinterpret_cast<RegEnumKeyFunction>(FsapiGetFunction(FsapiEntryIndex("BRegEnumKeyW")));
  if (enumKey == nullptr) enumKey = &RegEnumKeyW;
  char16_t name[kKeyNameUnits];
  for (DWORD index = 0;; ++index) {
    if (enumKey(key, index, name, kKeyNameUnits) != ERROR_SUCCESS) break;
    // Ends the text even if the enumeration filled the whole buffer without a terminator.
    name[kKeyNameUnits - 1] = 0;
    names.emplace_back(name);
  }
  FsapiRegCloseKey(key);
  return names;
}

// Reading and writing are kept apart: the write side is NameServer with commas for each registry
// item, whatever value the text came from. A DHCP item therefore reads the space-separated
// DhcpNameServer, while a change to it also goes to NameServer.
std::unique_ptr<CDnsCfgItem> RegistryItem(int kind, HKEY root, std::u16string subKey, const char16_t* readValue,
                                          std::u16string text, char16_t readSeparator) {
  auto item = std::make_unique<CDnsCfgItem>();
  item->kind = kind;
  item->root = root;
  item->subKey = std::move(subKey);
  item->readValueName = readValue;
  item->writeValueName = kNameServerValue;
  item->valueText = std::move(text);
  item->readSeparator = readSeparator;
  item->writeSeparator = u',';
  return item;
}

// Gives at most one item per interface. A usable NameServer wins over DhcpNameServer, and an
// interface with neither is left out.
void CollectInterfaces(DnsCfgItemList& items) {
  for (const std::u16string& name : SubKeyNames(HKEY_LOCAL_MACHINE, kTcpipInterfacesKey)) {
    const std::u16string subKey = std::u16string(kTcpipInterfacesKey) + u"\\" + name;
    std::u16string text;
    std::u16string dhcpServers;
    // Read before the choice below because both branches need it: the static one to recognise a
    // dial-up link, the other as its text.
    const bool hasDhcpServers = ReadDnsRegistryValue(HKEY_LOCAL_MACHINE, subKey, kDhcpNameServerValue, &dhcpServers);
    if (ReadDnsRegistryValue(HKEY_LOCAL_MACHINE, subKey, kNameServerValue, &text)) {
      auto item = RegistryItem(kDnsItemStatic, HKEY_LOCAL_MACHINE, subKey, kNameServerValue, std::move(text), u',');
      std::u16string dhcpAddress;
      // An interface that got its address by DHCP but no servers from it is a dial-up link.
      if (!hasDhcpServers && ReadDnsRegistryValue(HKEY_LOCAL_MACHINE, subKey, kDhcpIpAddressValue, &dhcpAddress) &&
          dhcpAddress != u"0.0.0.0") {
        item->connectionAddress = dhcpAddress;
        item->flags |= kDnsItemOfDialUp;
      }
      items.push_back(std::move(item));
    } else if (hasDhcpServers) {
      items.push_back(
          RegistryItem(kDnsItemDhcp, HKEY_LOCAL_MACHINE, subKey, kDhcpNameServerValue, std::move(dhcpServers), u' '));
    }
  }
}

void CollectGroupPolicy(HKEY root, DnsCfgItemList& items) {
  for (const std::u16string& name : SubKeyNames(root, kGroupPolicyObjectsKey)) {
    // The policy key sits below each object's own sub-key, so the path is the objects key, the
    // object's name and then the DNSClient path.
    const std::u16string subKey =
        std::u16string(kGroupPolicyObjectsKey) + u"\\" + name + u"\\" + kGroupPolicyDnsKey;
    std::u16string text;
    if (ReadDnsRegistryValue(root, subKey, kNameServerValue, &text))
      items.push_back(RegistryItem(kDnsItemGroupPolicy, root, subKey, kNameServerValue, std::move(text), u','));
  }
}

// Root and value names stay unset here, since these settings are changed through the dial-up
// connection and not in the registry. Two servers A and B become the text "A,B"; a connection
// whose first server is empty or all zeros gives no item, even if it has a second.
void CollectDialUp(CRasConn& dialUp, DnsCfgItemList& items) {
  const int count = dialUp.RefreshConnections();
  for (int i = 0; i < count; ++i) {
    DialUpDnsRecord record;
    if (!dialUp.GetDnsServers(i, &record) || !record.hasServers) continue;
    if (record.firstServer.empty() || record.firstServer == u"0.0.0.0") continue;
    auto item = std::make_unique<CDnsCfgItem>();
    item->kind = kDnsItemDialUp;
    item->valueText = record.firstServer;
    if (!record.secondServer.empty()) item->valueText += u"," + record.secondServer;
    item->flags = kDnsItemOfDialUp;
    item->connectionAddress = record.connectionAddress;
    items.push_back(std::move(item));
  }
}

}  // namespace

bool QueryRegistryText(HKEY key, const char16_t* valueName, std::u16string* text) {
  // One unit more than the 520 bytes offered to the query, which leaves room for a terminator
  // after a value that fills them: 520 bytes are 260 units, and the array has 261.
  char16_t buffer[kValueBufferBytes / sizeof(char16_t) + 1] = {};
  DWORD type = 0;
  DWORD size = kValueBufferBytes;
  if (FsapiRegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  // A REG_SZ value may be stored without its terminator, so one is put after the bytes read: a
  // size of 8 puts it at index 4, a size of 520 at index 260, the last one.
  buffer[std::min<DWORD>(size, kValueBufferBytes) / sizeof(char16_t)] = 0;
  *text = buffer;
  return true;
}

bool ReadDnsRegistryValue(HKEY root, const std::u16string& subKey, const char16_t* valueName, std::u16string* text) {
  // Cleared first so that the caller finds an empty text whenever the result is false.
  text->clear();
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::u16string read;
  const bool present = QueryRegistryText(key, valueName, &read);
  FsapiRegCloseKey(key);
  // The length is tested before trimming, so a value of one character is refused whatever it is.
  if (!present || read.size() < 2) return false;
  *text = std::u16string(TrimWide(read));
  return !text->empty();
}

// The order decides which item Fix meets first. Interfaces come before dial-up entries, so a link
// found in both places is first handled through its interface item.
DnsCfgItemList CollectDnsItems(CRasConn& dialUp) {
  DnsCfgItemList items;
  std::u16string text;
  if (ReadDnsRegistryValue(HKEY_LOCAL_MACHINE, kDnsPolicyKey, kNameServerValue, &text))
    items.push_back(RegistryItem(kDnsItemMachinePolicy, HKEY_LOCAL_MACHINE, kDnsPolicyKey, kNameServerValue, text, u','));
  if (ReadDnsRegistryValue(HKEY_LOCAL_MACHINE, kTcpipParametersKey, kNameServerValue, &text))
    items.push_back(RegistryItem(kDnsItemStatic, HKEY_LOCAL_MACHINE, kTcpipParametersKey, kNameServerValue, text, u','));
  CollectInterfaces(items);
  CollectGroupPolicy(HKEY_LOCAL_MACHINE, items);
  CollectGroupPolicy(HKEY_CURRENT_USER, items);
  CollectDialUp(dialUp, items);
  return items;
}

void SplitDnsServers(CDnsCfgItem& item) {
  std::vector<std::u16string> pieces;
  SplitStringByAnyOf(item.valueText.c_str(), item.valueText.size(), pieces, u" ,\t");
  // Makes a repeated call start afresh; verdicts and replacements from an earlier split are
  // dropped with the old entries.
  item.servers.clear();
  for (const std::u16string& piece : pieces) {
    // Lower case gives one spelling per address, which lets equal servers of different items share
    // one verdict key. "A, b" yields "a" and "b"; the empty piece between comma and space is
    // dropped.
    std::u16string address = winsim::ToLower(TrimWide(piece));
    if (!address.empty()) item.servers.push_back(DnsServerEntry{std::move(address), -1, {}});
  }
}

}  // namespace pellan3
