/*
 * Reads and changes the DNS servers stored in the phonebook entries of connected dial-up
 * connections. RefreshConnections binds the library and takes a snapshot of the connections,
 * GetDnsServers then reads that snapshot by index and notes each connected address, and
 * IsConnectedAddress answers from those notes. SetDnsServers needs the binding but not the
 * snapshot: it lists the connections again and finds its target by address. UnloadRasApi drops the
 * binding, the snapshot and the notes together.
 */
#include "dnsprotect/RasConn.h"

#include <cstring>
#include <memory>

#include "winsim/format.h"
#include "winsim/heap.h"
#include "winsim/module.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr char16_t kRasLibrary[] = u"RASAPI32.DLL";
constexpr DWORD kOutOfMemory = 14;

// A process-heap block freed when it goes out of scope.
struct HeapBlock {
  void* data = nullptr;
  ~HeapBlock() {
    if (data != nullptr) HeapFree(GetProcessHeap(), 0, data);
  }
};

std::u16string FormatAddress(const RASIPADDR& address) {
  char16_t text[16];
  wsprintfW(text, u"%d.%d.%d.%d", address.a, address.b, address.c, address.d);
  return text;
}

// The entry `name` of `phonebook` (empty: the default book) into a new zeroed block, grown once
// to the size the interface asks for: the block (freed by the caller), or null with *error.
RASENTRYW* ReadEntry(DWORD (*get)(LPCWSTR, LPCWSTR, RASENTRYW*, DWORD*, BYTE*, DWORD*), const RASCONNW& connection,
                     DWORD* size, DWORD* error) {
  *size = sizeof(RASENTRYW);
  auto* entry = static_cast<RASENTRYW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, *size));
  if (entry == nullptr) {
    *error = kOutOfMemory;
    return nullptr;
  }
  // The interface reads dwSize as the structure's version, so it holds the size of the structure
  // and not of the block, also after the block has grown.
  entry->dwSize = sizeof(RASENTRYW);
  LPCWSTR book = connection.szPhonebook[0] != 0 ? connection.szPhonebook : nullptr;
  DWORD infoSize = 0;
  *error = get(book, connection.szEntryName, entry, size, nullptr, &infoSize);
  // An entry can carry more data behind the fixed structure; the call has then put the needed byte
  // count into *size.
  if (*error == ERROR_BUFFER_TOO_SMALL && *size > sizeof(RASENTRYW)) {
    void* grown = HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, entry, *size);
    // A failed HeapReAlloc leaves the old block allocated, so it still has to be freed here.
    if (grown == nullptr) {
      HeapFree(GetProcessHeap(), 0, entry);
      *error = kOutOfMemory;
      return nullptr;
    }
    entry = static_cast<RASENTRYW*>(grown);
    entry->dwSize = sizeof(RASENTRYW);
    *error = get(book, connection.szEntryName, entry, size, nullptr, &infoSize);
  }
  // A second "buffer too small" also ends here, since the block grows only once.
  if (*error != 0) {
    HeapFree(GetProcessHeap(), 0, entry);
    return nullptr;
  }
  return entry;
}

}  // namespace

bool ParseDottedAddress(const std::u16string& text, RASIPADDR* address) {
  BYTE parts[4] = {};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != u'.') return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Up to four digits are read so that a number that is too long is noticed: "1234" stops with
    // digits = 4 and is refused below. The limit also keeps value at 9999 or less, so it cannot
    // overflow.
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - u'0');
      ++at;
      ++digits;
    }
    // Leading zeros pass within three digits and count as decimal: "008" is 8. *address is written
    // only after the whole text was accepted, so a refused text leaves it unchanged.
    if (digits == 0 || digits > 3 || value > 255) return false;
    parts[part] = static_cast<BYTE>(value);
  }
  if (at != text.size()) return false;
  *address = {parts[0], parts[1], parts[2], parts[3]};
  return true;
}

CRasConn::~CRasConn() { UnloadRasApi(); }

BOOL CRasConn::LoadRasApi() {
  if (bindAttempted_) return bound_ ? TRUE : FALSE;
  // Set before loading, so a failure is remembered as well; UnloadRasApi clears it and lets the
  // next call try again.
  bindAttempted_ = true;
  module_ = LoadLibraryW(kRasLibrary);
  if (module_ == nullptr) return FALSE;
  enumConnections_ = reinterpret_cast<EnumConnectionsFunction>(GetProcAddress(module_, "RasEnumConnectionsW"));
  getConnectStatus_ = reinterpret_cast<GetConnectStatusFunction>(GetProcAddress(module_, "RasGetConnectStatusW"));
  getProjectionInfo_ = reinterpret_cast<GetProjectionInfoFunction>(GetProcAddress(module_, "RasGetProjectionInfoW"));
  getEntryProperties_ = reinterpret_cast<GetEntryPropertiesFunction>(GetProcAddress(module_, "RasGetEntryPropertiesW"));
  setEntryProperties_ = reinterpret_cast<SetEntryPropertiesFunction>(GetProcAddress(module_, "RasSetEntryPropertiesW"));
  bound_ = enumConnections_ != nullptr && getConnectStatus_ != nullptr && getProjectionInfo_ != nullptr &&
           getEntryProperties_ != nullptr && setEntryProperties_ != nullptr;
  // A partial binding is undone completely, so bound_ alone tells whether the function pointers
  // may be called.
  if (!bound_) {
    FreeLibrary(module_);
    module_ = nullptr;
    enumConnections_ = nullptr;
    getConnectStatus_ = nullptr;
    getProjectionInfo_ = nullptr;
    getEntryProperties_ = nullptr;
    setEntryProperties_ = nullptr;
  }
  return bound_ ? TRUE : FALSE;
}

void CRasConn::UnloadRasApi() {
  bindAttempted_ = false;
  bound_ = false;
  count_ = 0;
  connectedAddresses_.clear();
  // The block belongs to this object; GetDnsServers refuses every index once count_ is 0 and the
  // pointer is null.
  if (connections_ != nullptr) HeapFree(GetProcessHeap(), 0, connections_);
  connections_ = nullptr;
  enumConnections_ = nullptr;
  getConnectStatus_ = nullptr;
  getProjectionInfo_ = nullptr;
  getEntryProperties_ = nullptr;
  setEntryProperties_ = nullptr;
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

DWORD CRasConn::EnumConnections(RASCONNW** buffer, DWORD* count) {
  *buffer = nullptr;
  *count = 0;
  // Starts with room for one connection. The library must be bound already, because the function
  // pointer is called unchecked; both callers see to that.
  DWORD size = sizeof(RASCONNW);
  auto* block = static_cast<RASCONNW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (block == nullptr) return kOutOfMemory;
  block->dwSize = sizeof(RASCONNW);
  DWORD error = enumConnections_(block, &size, count);
  // size now holds the bytes needed for all connections. The first block has nothing worth
  // keeping, so a new one is allocated rather than the old one grown.
  if (error == ERROR_BUFFER_TOO_SMALL) {
    HeapFree(GetProcessHeap(), 0, block);
    block = static_cast<RASCONNW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (block == nullptr) return kOutOfMemory;
    block->dwSize = sizeof(RASCONNW);
    error = enumConnections_(block, &size, count);
  }
  // On failure *buffer stays null and the caller has nothing to free. Success with no connections
  // still hands over a block, with *count 0.
  if (error != 0) {
    HeapFree(GetProcessHeap(), 0, block);
    *count = 0;
    return error;
  }
  *buffer = block;
  return 0;
}

int CRasConn::RefreshConnections() {
  // Cleared first, so that after a failed refresh no index is valid and no address counts as
  // connected.
  count_ = 0;
  connectedAddresses_.clear();
  if (!LoadRasApi()) return -1;
  if (connections_ != nullptr) HeapFree(GetProcessHeap(), 0, connections_);
  connections_ = nullptr;
  DWORD count = 0;
  if (EnumConnections(&connections_, &count) != 0) return -2;
  count_ = count;
  return static_cast<int>(count_);
}

bool CRasConn::ConnectedAddress(HRASCONN connection, std::u16string* address) const {
  RASCONNSTATUSW status{};
  status.dwSize = sizeof status;
  if (getConnectStatus_(connection, &status) != 0 || status.rasconnstate != RASCS_Connected) return false;
  RASPPPIPW projection{};
  projection.dwSize = sizeof projection;
  DWORD size = sizeof projection;
  if (getProjectionInfo_(connection, RASP_PppIp, &projection, &size) != 0) return false;
  // Forces a terminating null before the array is read as a string.
  projection.szIpAddress[std::size(projection.szIpAddress) - 1] = 0;
  *address = projection.szIpAddress;
  return true;
}

BOOL CRasConn::GetDnsServers(int index, DialUpDnsRecord* record) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned index.
  if (record == nullptr || index < 0 || static_cast<DWORD>(index) >= count_ || connections_ == nullptr) return FALSE;
  *record = DialUpDnsRecord{};
  const RASCONNW& connection = connections_[index];
  RASCONNSTATUSW status{};
  status.dwSize = sizeof status;
  if (getConnectStatus_(connection.hrasconn, &status) != 0 || status.rasconnstate != RASCS_Connected) return FALSE;
  // Set before the remaining calls: a FALSE result with connected TRUE means that the projection
  // or the phonebook entry could not be read.
  record->connected = TRUE;
  RASPPPIPW projection{};
  projection.dwSize = sizeof projection;
  DWORD size = sizeof projection;
  if (getProjectionInfo_(connection.hrasconn, RASP_PppIp, &projection, &size) != 0) return FALSE;
  projection.szIpAddress[std::size(projection.szIpAddress) - 1] = 0;
  record->connectionAddress = projection.szIpAddress;
  // Noted before the entry is read, so IsConnectedAddress knows the connection even when its entry
  // is unreadable.
  connectedAddresses_[record->connectionAddress] = 1;
  DWORD entrySize = 0;
  DWORD error = 0;
  HeapBlock entry{ReadEntry(getEntryProperties_, connection, &entrySize, &error)};
  if (entry.data == nullptr) return FALSE;
  const auto* properties = static_cast<const RASENTRYW*>(entry.data);
  // Without this option the entry's address fields are not used, and both server texts stay empty.
  if ((properties->dwfOptions & RASEO_SpecificNameServers) != 0) {
    record->firstServer = FormatAddress(properties->ipaddrDns);
    record->secondServer = FormatAddress(properties->ipaddrDnsAlt);
    record->hasServers = record->firstServer != u"0.0.0.0" || record->secondServer != u"0.0.0.0";
  }
  return TRUE;
}

BOOL CRasConn::IsConnectedAddress(const std::u16string& address) const {
  return connectedAddresses_.count(address) != 0 ? TRUE : FALSE;
}

BOOL CRasConn::SetDnsServers(const std::u16string& connectionAddress, const std::u16string& firstServer,
                             const std::u16string& secondServer) {
  // This method does not bind the library itself, so LoadRasApi or RefreshConnections must have
  // succeeded before.
  if (connectionAddress.empty() || !bound_) return FALSE;
  // A server text that is not a dotted address is refused whole: cutting it to bytes would
  // write a server nobody asked for.
  RASIPADDR first{}, second{};
  if ((!firstServer.empty() && !ParseDottedAddress(firstServer, &first)) ||
      (!secondServer.empty() && !ParseDottedAddress(secondServer, &second))) {
    return FALSE;
  }
  RASCONNW* list = nullptr;
  DWORD count = 0;
  // Listed afresh because connections may have come or gone since the last refresh; the snapshot
  // in connections_ is left alone.
  if (EnumConnections(&list, &count) != 0) return FALSE;
  // target points into this block, so the block has to live until the entry is stored.
  HeapBlock listBlock{list};
  const RASCONNW* target = nullptr;
  for (DWORD i = 0; i < count && target == nullptr; ++i) {
    std::u16string address;
    if (ConnectedAddress(list[i].hrasconn, &address) && winsim::EqualsNoCase(address, connectionAddress)) target = &list[i];
  }
  if (target == nullptr) return FALSE;
  DWORD entrySize = 0;
  DWORD error = 0;
  // The complete entry is read, changed and written back, which preserves its other settings.
  HeapBlock entry{ReadEntry(getEntryProperties_, *target, &entrySize, &error)};
  if (entry.data == nullptr) return FALSE;
  auto* properties = static_cast<RASENTRYW*>(entry.data);
  if (!firstServer.empty()) properties->ipaddrDns = first;
  if (!secondServer.empty()) properties->ipaddrDnsAlt = second;
  // The connection's password options stay as they were: only the DNS servers change.
  properties->dwfOptions |= RASEO_SpecificNameServers;
  LPCWSTR book = target->szPhonebook[0] != 0 ? target->szPhonebook : nullptr;
  // entrySize is the size reported by the read, so data behind the fixed structure is stored again
  // too.
  return setEntryProperties_(book, target->szEntryName, properties, entrySize, nullptr, 0) == 0 ? TRUE : FALSE;
}

}  // namespace pellan3
