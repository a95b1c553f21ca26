// The remote access interface of the simulated machine ("RASAPI32.DLL"): its dial-up connections,
// their connection state, PPP IP projection and phone-book entry. Callers reach the entries through
// GetProcAddress of "RASAPI32.DLL", so a test can make any entry absent (winsim/modulectl.h). The
// machine's connections are seeded by tests; nothing dials. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

using HRASCONN = HANDLE;

inline constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
inline constexpr DWORD ERROR_INVALID_SIZE = 632;
inline constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
inline constexpr DWORD ERROR_PROTOCOL_NOT_CONFIGURED = 731;

inline constexpr DWORD RASCS_Connected = 0x2000;
inline constexpr DWORD RASCS_Disconnected = 0x2001;
inline constexpr DWORD RASP_PppIp = 0x8021;

// Phone-book entry options.
inline constexpr DWORD RASEO_SpecificNameServers = 0x4;
inline constexpr DWORD RASEO_RemoteDefaultGateway = 0x10;
inline constexpr DWORD RASEO_RequireEncryptedPw = 0x400;
inline constexpr DWORD RASEO_RequireMsEncryptedPw = 0x800;

struct RASCONNW {
  DWORD dwSize;  // sizeof(RASCONNW)
  HRASCONN hrasconn;
  WCHAR szEntryName[257];
  WCHAR szDeviceType[17];
  WCHAR szDeviceName[129];
  WCHAR szPhonebook[MAX_PATH];
  DWORD dwSubEntry;
};

struct RASCONNSTATUSW {
  DWORD dwSize;  // sizeof(RASCONNSTATUSW)
  DWORD rasconnstate;
  DWORD dwError;
  WCHAR szDeviceType[17];
  WCHAR szDeviceName[129];
};

struct RASPPPIPW {
  DWORD dwSize;  // sizeof(RASPPPIPW)
  DWORD dwError;
  WCHAR szIpAddress[16];
  WCHAR szServerIpAddress[16];
  DWORD dwOptions;
  DWORD dwServerOptions;
};

struct RASIPADDR {
  BYTE a, b, c, d;
};

struct RASENTRYW {
  DWORD dwSize;  // sizeof(RASENTRYW)
  DWORD dwfOptions;
  DWORD dwCountryID;
  DWORD dwCountryCode;
  WCHAR szAreaCode[11];
  WCHAR szLocalPhoneNumber[129];
  DWORD dwAlternateOffset;
  RASIPADDR ipaddr;
  RASIPADDR ipaddrDns;
  RASIPADDR ipaddrDnsAlt;
  RASIPADDR ipaddrWins;
  RASIPADDR ipaddrWinsAlt;
  DWORD dwFrameSize;
  DWORD dwfNetProtocols;
  DWORD dwFramingProtocol;
  WCHAR szDeviceType[17];
  WCHAR szDeviceName[129];
};

// The connections into `connections` (its first record's dwSize must be sizeof(RASCONNW), else
// ERROR_INVALID_SIZE); *size is the buffer's byte size. 0 with *count set; ERROR_BUFFER_TOO_SMALL
// with *size = the bytes needed when the buffer is short; ERROR_INVALID_PARAMETER for null outs.
DWORD RasEnumConnectionsW(RASCONNW* connections, DWORD* size, DWORD* count);
// The state of the connection: 0; ERROR_INVALID_SIZE for a wrong dwSize; ERROR_INVALID_HANDLE for
// an unknown handle.
DWORD RasGetConnectStatusW(HRASCONN connection, RASCONNSTATUSW* status);
// The PPP IP projection (RASP_PppIp only) into `projection` (*size bytes): 0;
// ERROR_BUFFER_TOO_SMALL with *size = sizeof(RASPPPIPW); ERROR_PROTOCOL_NOT_CONFIGURED for a
// connection without it or another projection; ERROR_INVALID_HANDLE for an unknown handle.
DWORD RasGetProjectionInfoW(HRASCONN connection, DWORD projection, LPVOID info, DWORD* size);
// The phone-book entry `entryName` (of the book `phonebook`, null for the default book):
// 0; ERROR_BUFFER_TOO_SMALL with *size = sizeof(RASENTRYW) when the buffer is short (or null);
// ERROR_CANNOT_FIND_PHONEBOOK_ENTRY for an unknown entry. Device information is not kept
// (*deviceInfoSize set to 0).
DWORD RasGetEntryPropertiesW(LPCWSTR phonebook, LPCWSTR entryName, RASENTRYW* entry, DWORD* size, BYTE* deviceInfo,
                             DWORD* deviceInfoSize);
// Stores the entry's options and addresses: 0; ERROR_INVALID_SIZE for a short record or a wrong
// dwSize; ERROR_CANNOT_FIND_PHONEBOOK_ENTRY for an unknown entry.
DWORD RasSetEntryPropertiesW(LPCWSTR phonebook, LPCWSTR entryName, const RASENTRYW* entry, DWORD size,
                             const BYTE* deviceInfo, DWORD deviceInfoSize);

namespace winsim::test {
// One dial-up connection of the machine with its phone-book entry.
struct DialUpConnection {
  std::u16string entryName;
  std::u16string phonebook;  // empty: the default book
  bool connected = true;
  bool pppIp = true;             // has a PPP IP projection
  std::u16string ipAddress;      // the projection's address
  DWORD options = 0;             // the entry's RASEO_* options
  RASIPADDR dns{};               // the entry's first and second DNS address
  RASIPADDR dnsAlt{};
};
// Replaces the machine's dial-up connections (an empty list removes them all).
void SetDialUpConnections(const std::vector<DialUpConnection>& connections);
// The connections as they stand now (entries rewritten by RasSetEntryPropertiesW included).
std::vector<DialUpConnection> DialUpConnections();
// How many times RasSetEntryPropertiesW stored an entry since the connections were set.
unsigned DialUpEntryWrites();
}  // namespace winsim::test
