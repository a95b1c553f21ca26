// Registry conveniences of the foundation library. Stateless; safe from any thread.
#pragma once

#include "winsim/registry.h"
#include "winsim/types.h"

namespace pellan3 {

// Creates or opens root\subKey for reading and writing (KEY_READ | KEY_WRITE, no class, options
// 0). ERROR_INVALID_PARAMETER (87) for a null `key`, ERROR_BADKEY (1010) for a null or empty
// subkey (the registry is not touched); otherwise the result of RegCreateKeyExW. `reserved` is
// not read.
LSTATUS RegCreateKeyReadWrite(HKEY root, LPCWSTR subKey, DWORD reserved, HKEY* key);

}  // namespace pellan3
