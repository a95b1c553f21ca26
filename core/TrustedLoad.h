// The one gate through which sibling libraries are loaded, and the two questions it asks: does the
// self-protection device protect this process, and does the base library trust the file.
// No state; safe from any thread (each device question opens and closes the device).
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// A module already loaded under that path: loaded again by its real file name (one more
// reference). Otherwise loaded when the self-protection device protects this process, or else
// when QueryFileTrust(path) is non-zero. Null when refused or when the load fails (the load's
// last error; a refusal does not say why).
HMODULE LoadModuleTrusted(LPCWSTR path);

// The device's answer to control 0x22204C for `processId`; 0 when the device cannot be opened or
// the control fails.
DWORD SelfProtectionKnowsProcess(DWORD processId);
DWORD SelfProtectionKnowsCurrentProcess();

// Non-zero when the base library rates the existing file `path` as trusted; 0 for a null or
// missing path, or when the base library is not available or does not trust it.
DWORD QueryFileTrust(LPCWSTR path);
// The same with the trust level (1 or more when trusted; 0xFFFFFFFF when not): the base
// library's function 10 when present, else the signature status words of its file-information
// object (kind 4 bits 12-15 = 2 or 3: level 1; kind 3 bits 8-11 = 3: level 3; kind 5 bits 16-19
// = 3: level 4). `level` may be null.
DWORD BaseLibraryQueryFileTrust(LPCWSTR path, DWORD* level);

}  // namespace pellan3
