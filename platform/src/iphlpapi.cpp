// The machine's network model behind the IP helper calls, as the "iphlpapi.dll" pseudo-module.
// The model lives in the process (tests seed it); nothing reaches the host's network.
#include "winsim/iphlpapi.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "fault.h"
#include "system_dlls.h"
#include "winsim/winsock.h"

namespace {

using winsim::test::NetworkModel;

// One lock covers the whole model. Routes, addresses and adapters are separate lists, and no call
// here derives one from another.
struct ModelState {
  std::mutex lock;
  NetworkModel model;
};
// Allocated once and never freed, so calls made while the process shuts down still find it.
ModelState& State() {
  static auto* state = new ModelState;
  return *state;
}

// The result is in network byte order, as the table rows hold it; ordering two of them needs ntohl
// first.
DWORD Address(const std::string& text) { return inet_addr(text.c_str()); }

// Initialising this constant runs the lambda, so the entries are registered during static
// initialisation without any call from elsewhere.
const bool g_registered = [] {
  winsim::internal::AddSystemDllEntries(
      "iphlpapi", {{"GetIpForwardTable", 0, reinterpret_cast<FARPROC>(&GetIpForwardTable)},
                   {"GetIpAddrTable", 0, reinterpret_cast<FARPROC>(&GetIpAddrTable)},
                   {"DeleteIpForwardEntry", 0, reinterpret_cast<FARPROC>(&DeleteIpForwardEntry)},
                   {"GetAdaptersInfo", 0, reinterpret_cast<FARPROC>(&GetAdaptersInfo)},
                   {"DeleteIPAddress", 0, reinterpret_cast<FARPROC>(&DeleteIPAddress)}});
  return true;
}();

// Checks *size against `needed`: 0 when the buffer holds it, else the shortage error.
DWORD Fits(const void* buffer, ULONG* size, ULONG needed, DWORD shortage) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // A null buffer counts as too small whatever *size says, which lets a caller ask for the size
  // first and call again with a buffer. When the buffer fits, *size is left as it was.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return shortage;
  }
  return 0;
}

void CopyText(char (&out)[16], const std::string& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 15);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL sort) {
  if (auto e = winsim::internal::TakeFault("GetIpForwardTable")) return *e;
  std::lock_guard<std::mutex> guard(State().lock);
  const auto& routes = State().model.routes;
  // Room for at least one row is asked for even when there are no routes; two routes need one
  // DWORD plus two rows. The entry count still reports the real number.
  const ULONG needed = static_cast<ULONG>(sizeof(DWORD) + std::max<std::size_t>(routes.size(), 1) * sizeof(MIB_IPFORWARDROW));
  if (DWORD error = Fits(table, size, needed, ERROR_INSUFFICIENT_BUFFER)) return error;
  table->dwNumEntries = static_cast<DWORD>(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    MIB_IPFORWARDROW& row = table->table[i];
    std::memset(&row, 0, sizeof row);
    row.dwForwardDest = Address(routes[i].destination);
    row.dwForwardMask = Address(routes[i].mask);
    row.dwForwardNextHop = Address(routes[i].nextHop);
    row.dwForwardIfIndex = routes[i].interfaceIndex;
  }
  if (sort) {
    std::sort(table->table, table->table + routes.size(),
              [](const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) { return ntohl(a.dwForwardDest) < ntohl(b.dwForwardDest); });
  }
  return 0;
}

DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL sort) {
  if (auto e = winsim::internal::TakeFault("GetIpAddrTable")) return *e;
  std::lock_guard<std::mutex> guard(State().lock);
  const auto& addresses = State().model.addresses;
  const ULONG needed =
      static_cast<ULONG>(sizeof(DWORD) + std::max<std::size_t>(addresses.size(), 1) * sizeof(MIB_IPADDRROW));
  if (DWORD error = Fits(table, size, needed, ERROR_INSUFFICIENT_BUFFER)) return error;
  table->dwNumEntries = static_cast<DWORD>(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    MIB_IPADDRROW& row = table->table[i];
    std::memset(&row, 0, sizeof row);
    row.dwAddr = Address(addresses[i].address);
    row.dwMask = Address(addresses[i].mask);
    row.dwIndex = addresses[i].interfaceIndex;
  }
  if (sort) {
    std::sort(table->table, table->table + addresses.size(),
              [](const MIB_IPADDRROW& a, const MIB_IPADDRROW& b) { return ntohl(a.dwAddr) < ntohl(b.dwAddr); });
  }
  return 0;
}

DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (auto e = winsim::internal::TakeFault("DeleteIpForwardEntry")) return *e;
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(State().lock);
  auto& routes = State().model.routes;
  // A route matches on destination, mask, next hop and interface index together; the row's other
  // fields are ignored. The model's text is converted for the comparison, and only the first match
  // is erased.
  auto found = std::find_if(routes.begin(), routes.end(), [&](const winsim::test::NetworkRoute& r) {
    return Address(r.destination) == row->dwForwardDest && Address(r.mask) == row->dwForwardMask &&
           Address(r.nextHop) == row->dwForwardNextHop && r.interfaceIndex == row->dwForwardIfIndex;
  });
  if (found == routes.end()) return ERROR_NOT_FOUND;
  routes.erase(found);
  return 0;
}

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, ULONG* size) {
  if (auto e = winsim::internal::TakeFault("GetAdaptersInfo")) return *e;
  std::lock_guard<std::mutex> guard(State().lock);
  const auto& adapters = State().model.adapters;
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // With no adapters the call ends here and leaves *size untouched.
  if (adapters.empty()) return ERROR_NO_DATA_NETWORK;
  // The adapters first, then the chained address entries beyond each adapter's first one.
  std::size_t chained = 0;
  // The first address of an adapter lives inside its own record, so adapters with one and three
  // addresses need two chained entries.
  for (const auto& adapter : adapters) chained += adapter.addresses.size() > 1 ? adapter.addresses.size() - 1 : 0;
  const ULONG needed =
      static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO) + chained * sizeof(IP_ADDR_STRING));
  if (DWORD error = Fits(info, size, needed, ERROR_BUFFER_OVERFLOW)) return error;
  // The zeroes written here end the address chains, terminate the adapter name cut by strncpy and
  // leave an adapter without addresses with empty text.
  std::memset(info, 0, needed);
  // The chained entries start right after the last adapter record. The links point into the
  // caller's buffer, so its contents cannot be moved elsewhere without repairing them.
  auto* extra = reinterpret_cast<IP_ADDR_STRING*>(info + adapters.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    IP_ADAPTER_INFO& out = info[i];
    out.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
    std::strncpy(out.AdapterName, adapters[i].name.c_str(), sizeof out.AdapterName - 1);
    out.Index = adapters[i].index;
    IP_ADDR_STRING* previous = nullptr;
    for (std::size_t a = 0; a < adapters[i].addresses.size(); ++a) {
      // `extra` runs on across all adapters and so takes exactly the entries counted in `chained`.
      IP_ADDR_STRING* entry = a == 0 ? &out.IpAddressList : extra++;
      CopyText(entry->IpAddress.String, adapters[i].addresses[a].address);
      CopyText(entry->IpMask.String, adapters[i].addresses[a].mask);
      entry->Context = adapters[i].addresses[a].context;
      if (previous != nullptr) previous->Next = entry;
      previous = entry;
    }
  }
  return 0;
}

// Takes the context that GetAdaptersInfo reports for an address. The adapters are searched in
// order and the first match is removed, so contexts have to be unique across adapters.
DWORD DeleteIPAddress(ULONG context) {
  if (auto e = winsim::internal::TakeFault("DeleteIPAddress")) return *e;
  std::lock_guard<std::mutex> guard(State().lock);
  for (auto& adapter : State().model.adapters) {
    auto& list = adapter.addresses;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.context == context; });
    if (found != list.end()) {
      list.erase(found);
      return 0;
    }
  }
  return ERROR_NOT_FOUND;
}

namespace winsim::test {
// Replaces the whole model, including whatever earlier delete calls left of it.
void SetNetworkModel(const NetworkModel& model) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().model = model;
}
// The copy is made under the lock; later changes to the model do not show in it.
NetworkModel CurrentNetworkModel() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().model;
}
}  // namespace winsim::test
