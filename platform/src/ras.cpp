// The remote access interface over the machine's seeded dial-up connections, as the
// "RASAPI32.DLL" pseudo-module. The connections live in the process (a test seeds them).
#include "winsim/ras.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "fault.h"
#include "system_dlls.h"
#include "winsim/strings.h"

namespace {

using winsim::test::DialUpConnection;

// Answers the calls from one shared list of connections, guarded by one lock that each call takes
// after its fault check and first argument checks. Enumeration gives out handles that are
// positions in the list, and the status and projection calls turn them back into connections; the
// entry property calls search by phonebook and entry name instead. Seeding replaces the list and
// resets the count of successful property writes, which tests read back.
struct DialUpState {
  std::mutex lock;
  std::vector<DialUpConnection> connections;
  unsigned writes = 0;
};
// Built on first use and never freed, so it outlasts other static objects.
DialUpState& State() {
  static auto* state = new DialUpState;
  return *state;
}

// Connection handles are the connection's index plus one.
HRASCONN HandleOf(std::size_t index) { return reinterpret_cast<HRASCONN>(index + 1); }
// The caller must hold the state lock and use the pointer only while holding it, because seeding
// replaces the list. With two connections, handles 1 and 2 are valid, and 0 and 3 give null.
const DialUpConnection* ConnectionOf(HRASCONN handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  auto& connections = State().connections;
  return index == 0 || index > connections.size() ? nullptr : &connections[index - 1];
}

// Cuts the text to N - 1 characters so that the terminator fits.
template <std::size_t N>
void CopyTo(WCHAR (&out)[N], const std::u16string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

// The caller must hold the state lock. Both names must match, ignoring case, and the first match
// wins; a null phonebook matches only connections whose own phonebook is empty.
DialUpConnection* EntryOf(LPCWSTR phonebook, LPCWSTR entryName) {
  if (entryName == nullptr) return nullptr;
  const std::u16string book = phonebook == nullptr ? std::u16string() : std::u16string(phonebook);
  for (DialUpConnection& c : State().connections) {
    if (winsim::EqualsNoCase(c.entryName, entryName) && winsim::EqualsNoCase(c.phonebook, book)) return &c;
  }
  return nullptr;
}

// The variable exists to run the lambda during static initialisation, which adds the functions to
// the module's table.
const bool g_registered = [] {
  winsim::internal::AddSystemDllEntries(
      "RASAPI32", {{"RasEnumConnectionsW", 0, reinterpret_cast<FARPROC>(&RasEnumConnectionsW)},
                   {"RasGetConnectStatusW", 0, reinterpret_cast<FARPROC>(&RasGetConnectStatusW)},
                   {"RasGetProjectionInfoW", 0, reinterpret_cast<FARPROC>(&RasGetProjectionInfoW)},
                   {"RasGetEntryPropertiesW", 0, reinterpret_cast<FARPROC>(&RasGetEntryPropertiesW)},
                   {"RasSetEntryPropertiesW", 0, reinterpret_cast<FARPROC>(&RasSetEntryPropertiesW)}});
  return true;
}();

}  // namespace

DWORD RasEnumConnectionsW(RASCONNW* connections, DWORD* size, DWORD* count) {
  if (auto e = winsim::internal::TakeFault("RasEnumConnectionsW")) return *e;
  if (size == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  // The caller must fill in dwSize of the first element, even when it only asks for the needed
  // size.
  if (connections == nullptr || connections->dwSize != sizeof(RASCONNW)) return ERROR_INVALID_SIZE;
  DialUpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  const DWORD needed = static_cast<DWORD>(state.connections.size() * sizeof(RASCONNW));
  // Sizes are in bytes: two connections need 2 * sizeof(RASCONNW). A short buffer gets that number
  // back, while count and the array stay untouched.
  if (*size < needed) {
    *size = needed;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < state.connections.size(); ++i) {
    RASCONNW& out = connections[i];
    std::memset(&out, 0, sizeof out);
    // Set again because the memset has just cleared it.
    out.dwSize = sizeof(RASCONNW);
    out.hrasconn = HandleOf(i);
    CopyTo(out.szEntryName, state.connections[i].entryName);
    CopyTo(out.szPhonebook, state.connections[i].phonebook);
  }
  *size = needed;
  *count = static_cast<DWORD>(state.connections.size());
  return 0;
}

DWORD RasGetConnectStatusW(HRASCONN connection, RASCONNSTATUSW* status) {
  if (auto e = winsim::internal::TakeFault("RasGetConnectStatusW")) return *e;
  if (status == nullptr || status->dwSize != sizeof(RASCONNSTATUSW)) return ERROR_INVALID_SIZE;
  std::lock_guard<std::mutex> guard(State().lock);
  const DialUpConnection* c = ConnectionOf(connection);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  // A disconnected connection keeps its handle and is reported as a state, not as an error.
  status->rasconnstate = c->connected ? RASCS_Connected : RASCS_Disconnected;
  status->dwError = 0;
  return 0;
}

DWORD RasGetProjectionInfoW(HRASCONN connection, DWORD projection, LPVOID info, DWORD* size) {
  if (auto e = winsim::internal::TakeFault("RasGetProjectionInfoW")) return *e;
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(State().lock);
  const DialUpConnection* c = ConnectionOf(connection);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  // Checked before the buffer, so even a size query fails this way when the connection is down or
  // has no IP projection.
  if (projection != RASP_PppIp || !c->pppIp || !c->connected) return ERROR_PROTOCOL_NOT_CONFIGURED;
  if (info == nullptr || *size < sizeof(RASPPPIPW)) {
    *size = sizeof(RASPPPIPW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<RASPPPIPW*>(info);
  // dwSize can be read only now that the buffer is known to hold the whole structure.
  if (out->dwSize != sizeof(RASPPPIPW)) return ERROR_INVALID_SIZE;
  out->dwError = 0;
  CopyTo(out->szIpAddress, c->ipAddress);
  out->szServerIpAddress[0] = 0;
  out->dwOptions = 0;
  out->dwServerOptions = 0;
  return 0;
}

DWORD RasGetEntryPropertiesW(LPCWSTR phonebook, LPCWSTR entryName, RASENTRYW* entry, DWORD* size, BYTE*,
                             DWORD* deviceInfoSize) {
  if (auto e = winsim::internal::TakeFault("RasGetEntryPropertiesW")) return *e;
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // Done before the lookup, so the caller sees zero device bytes even when the entry is not found.
  if (deviceInfoSize != nullptr) *deviceInfoSize = 0;
  std::lock_guard<std::mutex> guard(State().lock);
  const DialUpConnection* c = EntryOf(phonebook, entryName);
  if (c == nullptr) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  // A null entry is the size query: the caller learns the needed bytes, allocates, sets dwSize and
  // calls again.
  if (entry == nullptr || *size < sizeof(RASENTRYW)) {
    *size = sizeof(RASENTRYW);
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (entry->dwSize != sizeof(RASENTRYW)) return ERROR_INVALID_SIZE;
  // Fields other than the size, the options and the two DNS addresses are returned as zero.
  std::memset(entry, 0, sizeof *entry);
  entry->dwSize = sizeof(RASENTRYW);
  entry->dwfOptions = c->options;
  entry->ipaddrDns = c->dns;
  entry->ipaddrDnsAlt = c->dnsAlt;
  return 0;
}

// Updates an existing entry and never creates one. Only the options and the two DNS addresses are
// taken over; other fields of the structure are ignored.
DWORD RasSetEntryPropertiesW(LPCWSTR phonebook, LPCWSTR entryName, const RASENTRYW* entry, DWORD size,
                             const BYTE*, DWORD) {
  if (auto e = winsim::internal::TakeFault("RasSetEntryPropertiesW")) return *e;
  if (entry == nullptr || size < sizeof(RASENTRYW) || entry->dwSize != sizeof(RASENTRYW)) return ERROR_INVALID_SIZE;
  DialUpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  DialUpConnection* c = EntryOf(phonebook, entryName);
  if (c == nullptr) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  c->options = entry->dwfOptions;
  c->dns = entry->ipaddrDns;
  c->dnsAlt = entry->ipaddrDnsAlt;
  // Reached only on success, and counts a write even when the values stay the same.
  ++state.writes;
  return 0;
}

namespace winsim::test {
// Handles given out earlier are not tracked: handle 1 afterwards means the first connection of the
// new list.
void SetDialUpConnections(const std::vector<DialUpConnection>& connections) {
  DialUpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.connections = connections;
  state.writes = 0;
}
// Returns a copy made under the lock, so later property writes do not show in it.
std::vector<DialUpConnection> DialUpConnections() {
  DialUpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.connections;
}
unsigned DialUpEntryWrites() {
  DialUpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.writes;
}
}  // namespace winsim::test
