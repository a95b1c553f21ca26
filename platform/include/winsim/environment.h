// The simulated process's environment variables. Names compare without regard to case. The
// initial block is built from the machine (Windows folders, user, computer, PATH, processor
// architecture, then every key of the machine's [environment] section), never from the host,
// and is built again whenever the machine or its settings change. Thread-safe.
#pragma once

#include "winsim/types.h"

// Copies the value with its terminator when `size` is larger than its length and answers the
// length; otherwise answers the size needed (length + 1) and leaves the buffer alone.
// 0 with ERROR_ENVVAR_NOT_FOUND (203) when the name is not set; 0 with last error 0 for an empty
// value; 0 with ERROR_INVALID_PARAMETER for a null name.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// Sets the value (a null value deletes the name). TRUE; FALSE with ERROR_INVALID_PARAMETER for a
// null or empty name or one holding "=" after its first character.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %NAME% by the value; unknown names and a lone % stay as they are. Answers the
// size of the result including its terminator; the result is written only when it fits in
// `size`. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// A copy of the block: "Name=Value" texts each terminated, sorted by name without case, ending
// with an extra terminator. Free with FreeEnvironmentStringsW (TRUE).
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);
