// Test control of the simulated file system: seed attributes and times, mark links as mount
// points, read what MoveFileExW deferred to the next reboot. For tests and the host program only.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/types.h"

namespace winsim::test {

// Makes the host symbolic link at the Windows path `link` appear as a mount point (junction) or,
// with false, as a symbolic link again. Links whose name ends with [files] mountpointsuffix appear
// as mount points without this.
void SetMountPoint(std::u16string_view link, bool mountPoint = true);

// Sets the attribute bits kept for a file or folder exactly (hidden, system, archive, temporary,
// sparse, compressed, offline, not-indexed, encrypted, recall bits; read-only too), including the
// ones SetFileAttributesW may not change. False when the path does not exist.
bool SetStoredAttributes(std::u16string_view windowsPath, DWORD attributes);

// Operations recorded by MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, in call order: (source,
// target); an empty target means delete. Cleared when another machine is selected.
std::vector<std::pair<std::u16string, std::u16string>> PendingRenames();
void ClearPendingRenames();

// Host path of a Windows path of the machine (WOW64 redirection of this thread applied); empty
// when it cannot be resolved.
std::string HostPathOf(std::u16string_view windowsPath);

}  // namespace winsim::test
