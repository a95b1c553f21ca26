// The system IPsec library ("winipsec.dll") of the simulated machine: its transport filters, to
// be listed and deleted. The pseudo-module answers whatever file stands at the library's path in
// the system folder (a test places a PE fixture there with the version it needs). Thread-safe.
#pragma once

#include <vector>

#include "winsim/guid.h"
#include "winsim/types.h"

// One transport filter as EnumTransportFilters lists it: 37 32-bit words. The words the callers
// read are named; the others are the filter's identity, flags and ports.
struct TRANSPORT_FILTER {
  DWORD interfaceType;     // 0: 0 all interfaces, 1 LAN, 2 dial-up
  DWORD words1[8];         // 1-8
  DWORD sourceAddrType;    // 9
  DWORD sourceAddress;     // 10: network byte order
  DWORD sourceMask;        // 11
  DWORD words12[4];        // 12-15
  DWORD destAddrType;      // 16
  DWORD destAddress;       // 17
  DWORD destMask;          // 18
  DWORD words19[10];       // 19-28
  DWORD inboundAction;     // 29
  DWORD outboundAction;    // 30
  DWORD words31[6];        // 31-36
};
static_assert(sizeof(TRANSPORT_FILTER) == 148);

// (server, version, template, level, filter id, preferred count, out filters, out count, in/out
// resume handle, reserved): 0 with an array the caller frees with LocalFree; 0 with
// no array and a count of 0 when there is none.
DWORD EnumTransportFilters(LPCWSTR serverName, DWORD version, TRANSPORT_FILTER* filterTemplate, DWORD level,
                           GUID* filterId, DWORD preferredCount, TRANSPORT_FILTER** filters, DWORD* count,
                           DWORD* resumeHandle, void* reserved);
// A handle on the filter equal to `filter` (all 37 words): 0; ERROR_NOT_FOUND for none.
DWORD OpenTransportFilterHandle(LPCWSTR serverName, DWORD version, TRANSPORT_FILTER* filter, void* reserved,
                                HANDLE* handle);
DWORD CloseTransportFilterHandle(HANDLE handle);
// Deletes the filter of an open handle: 0; ERROR_INVALID_HANDLE.
DWORD DeleteTransportFilter(HANDLE handle);

namespace winsim::test {
// Replaces the machine's transport filters (in the process).
void SetTransportFilters(const std::vector<TRANSPORT_FILTER>& filters);
std::vector<TRANSPORT_FILTER> TransportFilters();
// Levels EnumTransportFilters was asked for since the filters were set, in order.
std::vector<DWORD> TransportFilterLevels();
}  // namespace winsim::test
