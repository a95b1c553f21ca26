// Thin operations on processes and tokens: running a system command hidden and waiting for it,
// the image path of a process, enabling the backup privilege. Stateless; safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Starts the command line (copied into a writable text; no application name; handles
// inherited) suspended with a hidden window, resumes it, waits for it at most 10,000 ms and
// closes both handles. A process that runs longer keeps running. The result of CreateProcessW
// (0 when nothing was started).
BOOL RunProcessAndWait(LPCWSTR commandLine);
// RunProcessAndWait, and the process's exit code into *exitCode (may be null): STILL_ACTIVE when
// nothing was started, the wait ran out or the code cannot be read.
BOOL RunProcessAndWaitForExit(LPCWSTR commandLine, DWORD* exitCode);

// The image path of the process into `buffer` (260 characters): GetModuleFileNameExW through a
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ handle, else QueryFullProcessImageNameW (looked up
// in "Kernel32.dll") through a PROCESS_QUERY_LIMITED_INFORMATION handle. True when a process
// handle was obtained (the buffer may still be empty); false when neither open succeeds or the
// entry is missing.
bool GetProcessImagePath(DWORD processId, LPWSTR buffer /* 260 characters */);

// Enables SeBackupPrivilege in the token. False when the look-up or the adjustment fails or the
// token lacks the privilege (ERROR_NOT_ALL_ASSIGNED).
bool EnableBackupPrivilege(HANDLE token);

// EnableBackupPrivilege on the token of the process (the current one, or one opened with
// PROCESS_QUERY_INFORMATION), opened with TOKEN_ADJUST_PRIVILEGES; both handles closed. False
// when the process or its token can't be opened.
bool EnableProcessTokenPrivilege(DWORD processId);

}  // namespace pellan3
