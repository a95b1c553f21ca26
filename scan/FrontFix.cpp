/*
 * Removes unwanted entries from a Windows machine's network and trust settings: routes, adapter
 * addresses, root certificates and IPsec filters matched by the CBlackWhiteRuleTypes lists, and
 * Internet Settings zones picked by the first character of their name. CFrontFix::RunOnce runs the
 * passes one after another under a lock and then marks them done. The registry and adapter passes
 * collect their hits first and delete afterwards, so that a deletion cannot disturb the
 * enumeration. The passes return nothing: one that cannot open or read its source leaves it as it
 * is. Apart from this, a static initialiser registers the DNS check text as a source for the
 * product configuration.
 */
#include "scan/FrontFix.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/ProductConfigText.h"
#include "core/FileFacts.h"
#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/OsVersion.h"
#include "core/ProcessUtils.h"
#include "winsim/codepage.h"
#include "winsim/iphlpapi.h"
#include "winsim/module.h"
#include "winsim/security.h"
#include "winsim/sysdir.h"
#include "winsim/winsock.h"

namespace pellan3 {
namespace {

constexpr char16_t kZonesKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones";
constexpr char16_t kPersistentRoutesKey[] = u"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes";
constexpr char16_t kRootCertificatesKey[] = u"Software\\Microsoft\\SystemCertificates\\Root\\Certificates";
// The one handle opened with this mask serves both the value enumeration and the later value
// deletions, so it must keep read and write rights.
constexpr REGSAM kPersistentRoutesAccess = 0x2001F;
constexpr REGSAM kCertificateKeyAccess = 0x10008;
constexpr DWORD kKeyNameUnits = 260;
constexpr DWORD kRouteNameStep = 64;
constexpr std::size_t kThumbprintChars = 40;
// Certificate stores are a few levels deep; a deeper tree is not a store.
constexpr int kCertificateDepthCap = 8;
constexpr DWORD kAdapterBufferBytes = 648;
constexpr DWORD kAddressTableBytes = 65536;
// File versions are compared as two DWORDs with the major part in the high word: 5.2 is (5 << 16)
// + 2. In the low DWORD, 2600.2180 is 2600 * 65536 + 2180 = 170395780.
constexpr DWORD kIpsecMinimumMS = 0x00050002;      // 5.2
constexpr DWORD kIpsecXpMS = 0x00050001;           // 5.1
constexpr DWORD kIpsecXpSp2MinimumLS = 170395780;  // 2600.2180
constexpr char16_t kProduct[] = u"zorsafe";
constexpr char16_t kComponent[] = u"nimbus_sweep";

using RegEnumKeyFunction = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD);
using RegEnumKeyExFunction = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD*, DWORD*, LPWSTR, DWORD*, FILETIME*);
using RegDeleteValueFunction = LSTATUS (*)(HKEY, LPCWSTR);

// The registry calls the access library provides when it is bound, else the system's.
RegEnumKeyFunction EnumKey() {
  // Looked up again at each call and not cached, so a pass uses the access library if it is bound
  // by the time the pass starts.
  auto f = reinterpret_cast<RegEnumKeyFunction>(FsapiGetFunction(FsapiEntryIndex("BRegEnumKeyW")));
  return f != nullptr ? f : &RegEnumKeyW;
}
RegEnumKeyExFunction EnumKeyEx() {
  auto f = reinterpret_cast<RegEnumKeyExFunction>(FsapiGetFunction(FsapiEntryIndex("BRegEnumKeyExW")));
  return f != nullptr ? f : &RegEnumKeyExW;
}
RegDeleteValueFunction DeleteValue() {
  auto f = reinterpret_cast<RegDeleteValueFunction>(FsapiGetFunction(FsapiEntryIndex("BRegDeleteValueW")));
  return f != nullptr ? f : &RegDeleteValueW;
}

CBlackWhiteRuleTypes& Rules() { return CBlackWhiteRuleTypes::Instance(); }

std::u16string SystemFolder() {
  char16_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // On a short buffer the system returns the size it needs, which is at least MAX_PATH, so that
  // case counts as a failure too. Callers take the empty string as a reason to give up and never
  // build a path from it.
  return length == 0 || length >= MAX_PATH ? std::u16string() : std::u16string(folder, length);
}

std::u16string DottedText(ULONG address) {
  in_addr value{};
  value.s_addr = address;
  // The address is in network byte order. inet_ntoa returns a buffer that its next call on the
  // thread overwrites, so the text is copied at once.
  const char* text = inet_ntoa(value);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

ULONG NarrowAddress(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) {
    // A character outside ASCII would be cut to some other byte by the cast, so the text is
    // refused with the value inet_addr itself gives for malformed input.
    if (c > 0x7F) return INADDR_NONE;
    narrow.push_back(static_cast<char>(c));
  }
  return inet_addr(narrow.c_str());
}

// Collects, below `parent`\`name`, the paths (relative to `parent`'s root path `prefix`) of the
// certificate keys to delete: listed 40-character names.
void CollectCertificateKeys(HKEY parent, const std::u16string& name, const std::u16string& path, int depth,
                            std::vector<std::u16string>& doomed) {
  // Depth 0 is the store path itself, whose 55 characters cannot match the thumbprint length, so
  // the store key is never collected. With the cap of 8, keys at depths 0 to 8 are examined.
  if (name.empty() || depth > kCertificateDepthCap) return;
  if (name.size() == kThumbprintChars && Rules().IsNameListed(name.c_str()) != 0) doomed.push_back(path);
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(parent, name.c_str(), 0, kCertificateKeyAccess, &key) != ERROR_SUCCESS) return;
  const RegEnumKeyExFunction enumKeyEx = EnumKeyEx();
  char16_t child[kKeyNameUnits];
  for (DWORD index = 0;; ++index) {
    // The call overwrites the length with that of the name it returned, so the full size must be
    // set again for each child. Registry key names have at most 255 characters, which fit with
    // their terminator.
    DWORD length = kKeyNameUnits;
    if (enumKeyEx(key, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    child[kKeyNameUnits - 1] = 0;
    CollectCertificateKeys(key, child, path + u"\\" + child, depth + 1, doomed);
  }
  FsapiRegCloseKey(key);
}

// Splits "a,b,rest" into a and b.
bool SplitRouteName(const std::u16string& name, std::u16string* destination, std::u16string* mask) {
  const std::size_t first = name.find(u',');
  if (first == std::u16string::npos || first == 0) return false;
  const std::size_t second = name.find(u',', first + 1);
  if (second == std::u16string::npos || second == first + 1) return false;
  *destination = name.substr(0, first);
  *mask = name.substr(first + 1, second - first - 1);
  return true;
}

// The DNS check text of the settings object's ids 24 and 25.
int DnsCheckTextSource(const char16_t*, const char16_t*, std::u16string* text) {
  return CFrontFix::Instance().QueryDnsCheckText(text) != 0 ? kProductConfigTextRead : kProductConfigTextUnreadable;
}

// The variable exists to run the registration during static initialisation. Only the function's
// address is handed over; the CFrontFix object is not built until Instance() is first called.
const bool g_dnsCheckTextSource = [] {
  SetProductConfigTextSource(&DnsCheckTextSource);
  return true;
}();

}  // namespace

CFrontFix::CFrontFix() : dns_(new CDnsSafeImpl) {}

// The object is given up through Release() and not deleted directly, as its lifetime is governed
// by its own reference count.
CFrontFix::~CFrontFix() { dns_->Release(); }

CFrontFix& CFrontFix::Instance() {
  static CFrontFix frontFix;
  return frontFix;
}

// The flag is tested again under the lock because another thread may have finished the passes
// while this one waited. It is set only after the last pass, so callers arriving meanwhile block
// until the work is over, and an exception from a pass leaves it unset for a later call. The mutex
// is not recursive: nothing called from here may call RunOnce again.
void CFrontFix::RunOnce() {
  if (done_.load()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (done_.load()) return;
  FrontFix_CleanIeZones();
  Rules().CheckServerHostResolution();
  Rules().QuerySelfProtectionDevice();
  FrontFix_CleanPersistentRoutes();
  FrontFix_CleanIpForwardTable();
  FrontFix_CleanAdapterAddresses();
  FrontFix_CleanRootCertificates();
  if (IsOsXpSp2OrLater()) {
    WinIpsecBinding binding;
    binding.Init();
    FrontFix_CleanIpsecFilters(binding);
    binding.Free();
  }
  done_ = true;
}

// Returns 1 when the check ran, even if it found nothing and the text is empty; 0 means a null
// argument or a failed Init or Check. Callers must go by the result, not by the empty text. A
// found list "a,b" comes back as two lines.
int CFrontFix::QueryDnsCheckText(std::u16string* text) {
  if (text == nullptr) return 0;
  text->clear();
  if (dns_->Init(kProduct, kComponent) == 0) return 0;
  BOOL found = FALSE;
  VARIANT list;
  // Must come before Check: the type test and VariantClear below read the variant even if Check
  // never filled it.
  VariantInit(&list);
  const DWORD checked = dns_->Check(&found, &list);
  if (checked != 0 && found && list.vt == VT_BSTR && list.bstrVal != nullptr) {
    *text = list.bstrVal;
    std::replace(text->begin(), text->end(), u',', u'\n');
  }
  VariantClear(&list);
  return checked != 0 ? 1 : 0;
}

// Collects names whose first character has a code from 1 to 47, just below '0' (48), so "0" to "4"
// stay, as do names starting with a letter. The lower bound of 1 also leaves out an empty name,
// which would otherwise build a path ending at the Zones key itself.
void FrontFix_CleanIeZones() {
  HKEY zones = nullptr;
  if (FsapiRegOpenKey(HKEY_CURRENT_USER, kZonesKey, &zones) != ERROR_SUCCESS) return;
  std::vector<std::u16string> doomed;
  const RegEnumKeyFunction enumKey = EnumKey();
  char16_t name[kKeyNameUnits];
  for (DWORD index = 0;; ++index) {
    if (enumKey(zones, index, name, kKeyNameUnits) != ERROR_SUCCESS) break;
    name[kKeyNameUnits - 1] = 0;
    // Zone names are digits; a name below '0' hides a zone from the settings dialogue.
    if (name[0] >= 1 && name[0] <= 47) doomed.emplace_back(name);
  }
  FsapiRegCloseKey(zones);
  for (const std::u16string& zone : doomed) FsapiRegDeleteKey(HKEY_CURRENT_USER, (std::u16string(kZonesKey) + u"\\" + zone).c_str());
}

bool ParseRouteValueName(const std::u16string& name, ULONG* destination, ULONG* mask) {
  std::u16string destinationText, maskText;
  if (!SplitRouteName(name, &destinationText, &maskText)) return false;
  *destination = NarrowAddress(destinationText);
  *mask = NarrowAddress(maskText);
  return true;
}

// Uses the full path in the system folder so that no other route.exe on the search path is run.
// Only the destination is passed, without its mask, and the call waits for the process to end.
BOOL FrontFix_RouteDelete(ULONG address) {
  const std::u16string folder = SystemFolder();
  if (folder.empty()) return FALSE;
  const std::u16string command = folder + u"\\route.exe DELETE " + DottedText(address);
  return RunProcessAndWait(command.c_str());
}

void FrontFix_CleanPersistentRoutes() {
  HKEY routes = nullptr;
  if (FsapiRegOpenKeyEx(HKEY_LOCAL_MACHINE, kPersistentRoutesKey, 0, kPersistentRoutesAccess, &routes) != ERROR_SUCCESS)
    return;
  struct Listed {
    std::u16string name;
    ULONG destination;
  };
  std::vector<Listed> doomed;
  std::vector<char16_t> name(kRouteNameStep);
  for (DWORD index = 0;;) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = FsapiRegEnumValue(routes, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    // No value data is asked for, so this status can only mean that the name did not fit. The
    // buffer grows from 64 to 128 units and so on, and the same index is read again because it
    // advances only after a success.
    if (status == ERROR_MORE_DATA) {
      name.resize(name.size() + kRouteNameStep);
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    const std::u16string text(name.data(), std::min<std::size_t>(length, name.size()));
    ULONG destination = 0, mask = 0;
    if (ParseRouteValueName(text, &destination, &mask) && Rules().IsAddressListed(destination, mask) != 0)
      doomed.push_back({text, destination});
    ++index;
  }
  const RegDeleteValueFunction deleteValue = DeleteValue();
  for (const Listed& route : doomed) {
    // The running route is removed through route.exe and the stored one through its registry
    // value; the value is deleted whether or not the command succeeded.
    FrontFix_RouteDelete(route.destination);
    deleteValue(routes, route.name.c_str());
  }
  FsapiRegCloseKey(routes);
}

void FrontFix_CleanIpForwardTable() {
  ULONG size = 0;
  // The first call only asks for the size. The lower limit keeps the later subtraction of the
  // count field from wrapping around.
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size < sizeof(DWORD)) return;
  // Elements of 64 bits give the table proper alignment, and the size is rounded up: 60 bytes take
  // 8 elements. If the table outgrows the buffer before the second call, that call fails and the
  // pass ends.
  std::vector<std::uint64_t> forwardBuffer((size + 7) / 8);
  auto* forward = reinterpret_cast<MIB_IPFORWARDTABLE*>(forwardBuffer.data());
  if (GetIpForwardTable(forward, &size, FALSE) != 0) return;
  std::vector<std::uint64_t> addressBuffer(kAddressTableBytes / 8);
  auto* addresses = reinterpret_cast<MIB_IPADDRTABLE*>(addressBuffer.data());
  ULONG addressSize = kAddressTableBytes;
  // This failure must end the pass: with no addresses to compare, every route would look as if its
  // interface had none and would be deleted.
  if (GetIpAddrTable(addresses, &addressSize, TRUE) != 0) return;
  // Both counts are capped by what the buffers can hold, so a wrong entry count cannot lead the
  // loops past the end. For addresses that is (65536 - 4) / 24 = 2730 rows.
  const DWORD addressCount =
      std::min<DWORD>(addresses->dwNumEntries, (kAddressTableBytes - sizeof(DWORD)) / sizeof(MIB_IPADDRROW));
  const DWORD routeCount = std::min<DWORD>(forward->dwNumEntries, (size - sizeof(DWORD)) / sizeof(MIB_IPFORWARDROW));
  for (DWORD i = 0; i < routeCount; ++i) {
    const MIB_IPFORWARDROW& route = forward->table[i];
    bool interfaceHasAddress = false;
    for (DWORD a = 0; a < addressCount && !interfaceHasAddress; ++a)
      interfaceHasAddress = addresses->table[a].dwIndex == route.dwForwardIfIndex;
    // A route over an interface without an IPv4 address leads nowhere the machine can answer from.
    if (!interfaceHasAddress || Rules().IsAddressListed(route.dwForwardDest, route.dwForwardMask) != 0)
      DeleteIpForwardEntry(&route);
  }
}

void FrontFix_CleanAdapterAddresses() {
  std::vector<std::uint64_t> buffer(kAdapterBufferBytes / 8);
  ULONG size = kAdapterBufferBytes;
  DWORD status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  // The first call has stored the size it needs, so one retry with a buffer of that size follows;
  // any other status, or a second overflow, ends the pass.
  if (status == ERROR_BUFFER_OVERFLOW) {
    buffer.assign((size + 7) / 8, 0);
    status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  if (status != 0) return;
  std::vector<ULONG> contexts;
  for (const IP_ADAPTER_INFO* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADDR_STRING* entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next) {
      char16_t wide[16] = {};
      char narrow[17] = {};
      std::copy(std::begin(entry->IpAddress.String), std::end(entry->IpAddress.String), narrow);
      if (MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, -1, wide, 16) == 0) continue;
      wide[15] = 0;
      if (Rules().IsIpListed(wide) != 0) contexts.push_back(entry->Context);
    }
  }
  // Deleted only after the walk, by the context number that identifies each address to the system.
  for (ULONG context : contexts) DeleteIPAddress(context);
}

void FrontFix_CleanRootCertificates() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // Collected first, deleted after the walk: deleting inside the enumeration would skip the
    // key that moves into the deleted one's place.
    std::vector<std::u16string> doomed;
    // The store path is passed twice: as the key to open below the root, and as the prefix that
    // makes each collected path complete for the deletion from the same root.
    CollectCertificateKeys(root, kRootCertificatesKey, kRootCertificatesKey, 0, doomed);
    for (const std::u16string& path : doomed) FsapiRegDeleteKey(root, path.c_str());
  }
}

// Only resets the fields and does not unload the library, so on a loaded binding Free() must be
// used instead.
void WinIpsecBinding::Init() { *this = WinIpsecBinding{}; }

// A set module means that all four functions are set too, since a library lacking one of them is
// unloaded again. A repeated call therefore returns at once, and after a failure the binding is
// empty and can be tried again.
bool WinIpsecBinding::Load() {
  if (module != nullptr) return true;
  const std::u16string folder = SystemFolder();
  if (folder.empty()) return false;
  const std::u16string path = folder + u"\\winipsec.dll";
  DWORD ms = 0, ls = 0;
  if (!GetFileVersion(path.c_str(), &ms, &ls)) return false;
  // 5.2 and later pass, and 5.1 passes from 2600.2180 on: 5.1.2600.5512 is accepted, while
  // 5.1.2600.1106 and every 5.0 are refused before the library is loaded.
  if (ms < kIpsecMinimumMS && !(ms == kIpsecXpMS && ls >= kIpsecXpSp2MinimumLS)) return false;
  module = LoadLibraryW(path.c_str());
  if (module == nullptr) return false;
  enumTransportFilters = reinterpret_cast<EnumFunction>(GetProcAddress(module, "EnumTransportFilters"));
  openTransportFilterHandle = reinterpret_cast<OpenFunction>(GetProcAddress(module, "OpenTransportFilterHandle"));
  closeTransportFilterHandle = reinterpret_cast<HandleFunction>(GetProcAddress(module, "CloseTransportFilterHandle"));
  deleteTransportFilter = reinterpret_cast<HandleFunction>(GetProcAddress(module, "DeleteTransportFilter"));
  if (enumTransportFilters == nullptr || openTransportFilterHandle == nullptr || closeTransportFilterHandle == nullptr ||
      deleteTransportFilter == nullptr) {
    Free();
    return false;
  }
  return true;
}

void WinIpsecBinding::Free() {
  if (module != nullptr) FreeLibrary(module);
  Init();
}

// A filter goes only if its interface type is 0 or 2, at least one of its two actions differs from
// 1, and its destination or source is listed. One listed side is enough; a side whose address type
// is 0 or 9 is not compared.
bool IsFilterToRemove(const TRANSPORT_FILTER& filter) {
  if (filter.interfaceType != 0 && filter.interfaceType != 2) return false;
  if (filter.inboundAction == 1 && filter.outboundAction == 1) return false;
  const auto listed = [](DWORD type, DWORD address, DWORD mask) {
    return type != 0 && type != 9 && Rules().IsAddressListed(address, mask) != 0;
  };
  return listed(filter.destAddrType, filter.destAddress, filter.destMask) ||
         listed(filter.sourceAddrType, filter.sourceAddress, filter.sourceMask);
}

// Needs a binding whose Load() succeeded, since the function pointers are called without a test. A
// filter that cannot be opened is skipped and the rest are still handled.
void CleanTransportFilters(const WinIpsecBinding& binding, DWORD level) {
  TRANSPORT_FILTER* filters = nullptr;
  DWORD count = 0;
  DWORD resume = 0;
  if (binding.enumTransportFilters(u"", 0, nullptr, level, nullptr, 0, &filters, &count, &resume, nullptr) != 0) return;
  for (DWORD i = 0; filters != nullptr && i < count; ++i) {
    if (!IsFilterToRemove(filters[i])) continue;
    HANDLE handle = nullptr;
    if (binding.openTransportFilterHandle(u"", 0, &filters[i], nullptr, &handle) != 0) continue;
    binding.deleteTransportFilter(handle);
    binding.closeTransportFilterHandle(handle);
  }
  // Freed only after the loop, because opening a filter takes a pointer into this array.
  if (filters != nullptr) LocalFree(filters);
}

// Loads the library but leaves it loaded for both passes; the caller frees the binding. When
// Load() refuses the system's version, no filter is touched.
void FrontFix_CleanIpsecFilters(WinIpsecBinding& binding) {
  if (!binding.Load()) return;
  CleanTransportFilters(binding, 1);
  CleanTransportFilters(binding, 4);
}

}  // namespace pellan3
