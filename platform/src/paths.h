// Internal: mapping between Windows paths of the simulated machine and host paths.
//
// Drive letters map to folders below the machine root as machine.ini's [drives] says (C: is
// "<root>/drive_c", Z: is "/"). Names resolve without regard to case. WOW64 file-system redirection
// of the calling thread applies (System32 -> SysWOW64, Sysnative -> System32 in a WOW64 process).
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "winsim/types.h"

namespace winsim::internal {

struct HostPath {
  std::string host;      // host path; its last component may not exist yet
  bool exists = false;   // whether the whole path exists on the host
  bool isDevice = false; // "\\.\NAME" device path: host is then the device name
};

// Resolves a Windows path (absolute, relative to the current directory, "\\?\" prefixed, or a
// "\\.\" device). On failure returns nullopt and stores ERROR_PATH_NOT_FOUND (a folder on the way
// is missing), ERROR_INVALID_NAME, ERROR_INVALID_DRIVE or ERROR_NOT_READY (no machine) in *error.
// `redirect` false resolves without WOW64 redirection.
std::optional<HostPath> ResolveWindowsPath(std::u16string_view windowsPath, DWORD* error,
                                           bool redirect = true);

// The Windows path of a host path: below a mapped drive folder it gets that drive's letter, any
// other host path is given on Z:. Existing components keep their on-disk spelling.
std::u16string HostToWindowsPath(const std::string& hostPath);

}  // namespace winsim::internal
