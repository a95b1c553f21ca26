// Network drive mapping of the simulated machine ("mpr"): mapped network drives come from the
// machine settings [netdrives] (letter = "\\server\share"), and their shares from [netshares]
// ("server\share" = host folder, relative to the machine root unless it starts with "/"), which also
// makes UNC paths "\\server\share\..." reachable by the file calls. Thread-safe.
#pragma once

#include "winsim/types.h"

enum : DWORD {
  ERROR_BAD_DEVICE = 1200,
  ERROR_CONNECTION_UNAVAIL = 1201,
  ERROR_NO_NET_OR_BAD_PATH = 1203,
  ERROR_NOT_CONNECTED = 2250,
};

// The remote name ("\\server\share") of the network drive `localName` ("X:", any case). *length
// is the buffer's size in characters. Answers NO_ERROR (0); ERROR_MORE_DATA (234) with *length =
// the size needed including the terminator; ERROR_CONNECTION_UNAVAIL (1201) with the remote name
// filled when the drive is remembered but its share is not in [netshares]; ERROR_NOT_CONNECTED
// (2250) when the letter is no mapped network drive; ERROR_BAD_DEVICE (1200) for a name that is not a drive letter and a colon;
// ERROR_INVALID_PARAMETER (87) for a null argument. The last error is set to the answer too.
// Also the entry "WNetGetConnectionW" of the "mpr" system module.
DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, DWORD* length);
