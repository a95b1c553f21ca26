// Handles of the simulated machine: files, events, threads, mutexes, mappings, find handles.
// The table is process-wide and thread-safe. Handle values are multiples of 4, never 0 or -1.
#pragma once

#include "winsim/types.h"

// Closes any handle. FALSE with ERROR_INVALID_HANDLE for a value that is not open.
BOOL CloseHandle(HANDLE handle);

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
// Gives a second handle to the same object (within this process only).
// FALSE with ERROR_INVALID_HANDLE when the source is not open.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);

// Pseudo-handles of the current process and thread; closing them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
