// CRasConn: the DNS servers of connected dial-up connections, read and written through the
// remote access interface ("RASAPI32.DLL", bound at run time). One object is used by one thread
// at a time (its owner serialises the calls).
#pragma once

#include <map>
#include <string>

#include "winsim/ras.h"
#include "winsim/types.h"

namespace pellan3 {

// What GetDnsServers reads of one connection.
struct DialUpDnsRecord {
  BOOL connected = FALSE;
  BOOL hasServers = FALSE;  // the entry names DNS servers of its own (not both "0.0.0.0")
  std::u16string connectionAddress;
  std::u16string firstServer;
  std::u16string secondServer;
};

class CRasConn {
 public:
  CRasConn() = default;
  virtual ~CRasConn();
  CRasConn(const CRasConn&) = delete;
  CRasConn& operator=(const CRasConn&) = delete;

  // Binds the library and its five entries on the first call (all five or nothing); later calls
  // answer the remembered result.
  BOOL LoadRasApi();
  // Forgets the binding, the connections and the connected addresses; unloads the library.
  void UnloadRasApi();
  // The connections into a new process-heap block (*buffer, freed by the caller with HeapFree)
  // and *count: 0, or the remote access error; 14 when memory runs out.
  DWORD EnumConnections(RASCONNW** buffer, DWORD* count);
  // Lists the connections afresh: their number; -1 when the library cannot be bound, -2 when the
  // enumeration fails.
  int RefreshConnections();
  // Reads connection `index` of the last refresh: TRUE when every call succeeded (also for an
  // entry without servers of its own); FALSE for a connection not in the connected state.
  BOOL GetDnsServers(int index, DialUpDnsRecord* record);
  // Whether a connection with this address was seen since the last refresh.
  BOOL IsConnectedAddress(const std::u16string& address) const;
  // Writes the DNS servers of the connected connection whose address is `connectionAddress`
  // (without regard to case). An empty server text leaves that server as it was; a text that is
  // not four numbers 0-255 refuses the write. TRUE when the entry was stored.
  BOOL SetDnsServers(const std::u16string& connectionAddress, const std::u16string& firstServer,
                     const std::u16string& secondServer);

 private:
  using EnumConnectionsFunction = DWORD (*)(RASCONNW*, DWORD*, DWORD*);
  using GetConnectStatusFunction = DWORD (*)(HRASCONN, RASCONNSTATUSW*);
  using GetProjectionInfoFunction = DWORD (*)(HRASCONN, DWORD, LPVOID, DWORD*);
  using GetEntryPropertiesFunction = DWORD (*)(LPCWSTR, LPCWSTR, RASENTRYW*, DWORD*, BYTE*, DWORD*);
  using SetEntryPropertiesFunction = DWORD (*)(LPCWSTR, LPCWSTR, const RASENTRYW*, DWORD, const BYTE*, DWORD);

  // The connection is connected and has a PPP IP projection: its address into *address.
  bool ConnectedAddress(HRASCONN connection, std::u16string* address) const;

  bool bindAttempted_ = false;
  bool bound_ = false;
  RASCONNW* connections_ = nullptr;
  DWORD count_ = 0;
  HMODULE module_ = nullptr;
  EnumConnectionsFunction enumConnections_ = nullptr;
  GetConnectStatusFunction getConnectStatus_ = nullptr;
  GetProjectionInfoFunction getProjectionInfo_ = nullptr;
  GetEntryPropertiesFunction getEntryProperties_ = nullptr;
  SetEntryPropertiesFunction setEntryProperties_ = nullptr;
  std::map<std::u16string, int> connectedAddresses_;
};

// Parses "a.b.c.d" with each number 0-255 (nothing else, no blanks): true with the four bytes.
bool ParseDottedAddress(const std::u16string& text, RASIPADDR* address);

}  // namespace pellan3
