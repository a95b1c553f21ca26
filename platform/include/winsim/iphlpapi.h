// The machine's network model as the IP helper calls show it: the IPv4 forward (route) table,
// the IPv4 address table and the adapters with their address lists. Nothing reaches the host's
// network: tests seed the model and read back what was deleted. Also the "iphlpapi.dll"
// pseudo-module. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

inline constexpr DWORD ERROR_NO_DATA_NETWORK = 232;

struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;     // network byte order
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
struct MIB_IPFORWARDTABLE {
  DWORD dwNumEntries;
  MIB_IPFORWARDROW table[1];
};

struct MIB_IPADDRROW {
  DWORD dwAddr;  // network byte order
  DWORD dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
};
struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[1];
};

struct IP_ADDRESS_STRING {
  char String[16];
};
struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_ADDRESS_STRING IpMask;
  DWORD Context;
};
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  UINT AddressLength;
  BYTE Address[8];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
};

// The route table into `table` (*size bytes): 0; ERROR_INSUFFICIENT_BUFFER with *size = the bytes
// needed when the buffer is null or short; ERROR_INVALID_PARAMETER for a null size. `sort`
// orders by destination.
DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL sort);
// The address table, as GetIpForwardTable (`sort` orders by address).
DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL sort);
// Removes the route with the row's destination, mask, interface and next hop: 0;
// ERROR_NOT_FOUND (1168) when there is none.
DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row);
// The adapters as a chain in `info` (*size bytes): 0; ERROR_BUFFER_OVERFLOW with *size when the
// buffer is short; ERROR_NO_DATA_NETWORK (232) without adapters.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, ULONG* size);
// Removes the adapter address with this context: 0; ERROR_NOT_FOUND when there is none.
DWORD DeleteIPAddress(ULONG context);

namespace winsim::test {
struct NetworkRoute {
  std::string destination;  // dotted text
  std::string mask;
  std::string nextHop;
  DWORD interfaceIndex = 0;
};
struct NetworkAddress {  // one row of the IPv4 address table
  std::string address;
  std::string mask;
  DWORD interfaceIndex = 0;
};
struct AdapterAddress {
  std::string address;
  std::string mask;
  DWORD context = 0;
};
struct NetworkAdapter {
  std::string name;
  DWORD index = 0;
  std::vector<AdapterAddress> addresses;
};
struct NetworkModel {
  std::vector<NetworkRoute> routes;
  std::vector<NetworkAddress> addresses;
  std::vector<NetworkAdapter> adapters;
};
// Replaces the machine's network model (in the process).
void SetNetworkModel(const NetworkModel& model);
// The model as it stands (deleted routes and addresses gone).
NetworkModel CurrentNetworkModel();
}  // namespace winsim::test
