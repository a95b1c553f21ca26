// Windows file protection of the simulated machine ("Sfc.dll" SfcIsFileProtected) over the
// machine's list of protected files: "<machine root>/sfc_protected.txt", one full Windows path a
// line (UTF-8), compared without regard to case. Callers reach the entry through GetProcAddress
// of "Sfc.dll" (its path is "<Windows>\System32\Sfc.dll"), so a test can make it absent
// (winsim/modulectl.h). Thread-safe; the list is read on every call.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

// TRUE when `path` is on the protected-file list. FALSE with ERROR_FILE_NOT_FOUND when it is not
// (also when the machine has no list); FALSE with ERROR_INVALID_PARAMETER for a null or empty
// path or a non-null RPC handle (only the local machine is asked).
BOOL SfcIsFileProtected(HANDLE rpcHandle, LPCWSTR path);

namespace winsim::test {
// Replaces the machine's protected-file list with `paths` (an empty list removes the file).
void SetSfcProtectedFiles(const std::vector<std::u16string>& paths);
}  // namespace winsim::test
