// System folders of the simulated machine and the per-thread WOW64 file-system redirection switch.
// Folder texts come from [machine] windir; WOW64 and the native processor from [machine] wow64 and
// native. Safe from any thread; the redirection switch belongs to the calling thread only.
#pragma once

#include "winsim/types.h"

using PVOID = void*;

// Buffer rule: success returns the length without the terminator; a buffer too small returns the
// size needed including the terminator and writes nothing.

// [machine] windir, e.g. "C:\Windows".
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// The same folder (the machine has no per-session Windows folder).
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
// "<windir>\system32"; in a WOW64 process paths below it are redirected to SysWOW64 on use.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
// "<windir>\SysWOW64" on a 64-bit machine ([machine] native amd64 or arm64); else 0 and
// ERROR_CALL_NOT_IMPLEMENTED (120).
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

// Turns redirection off for the calling thread; *oldValue receives what Revert needs. FALSE and
// ERROR_INVALID_FUNCTION (1) in a process that is not WOW64, 87 for a null pointer.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
// Restores the state saved by Wow64DisableWow64FsRedirection. FALSE and 1 outside WOW64.
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);
// Turns redirection on (TRUE) or off for the calling thread. FALSE and 1 outside WOW64.
BOOL Wow64EnableWow64FsRedirection(BOOL enable);

namespace winsim {
// Whether the process runs under WOW64 ([machine] wow64 is 1).
bool ProcessIsWow64();
// Whether file-system redirection applies to the calling thread now (WOW64 and not turned off).
bool IsFsRedirectionActive();
}  // namespace winsim
