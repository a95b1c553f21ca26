// Threads of the simulated process: creation (optionally suspended), exit codes, ids, priorities
// (recorded only), sleeping and thread-local storage slots. Thread handles are waitable and
// signalled when the thread ends. Every call is thread-safe.
#pragma once

#include "winsim/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define STILL_ACTIVE 259

#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
#define THREAD_ALL_ACCESS 0x1FFFFF

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define TLS_MINIMUM_AVAILABLE 64
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

// Starts `start(parameter)` on a new thread (security attributes and stack size are ignored).
// With CREATE_SUSPENDED it waits for ResumeThread before it runs. Returns the handle, and the
// thread id in *threadId (may be null). Null with ERROR_NOT_ENOUGH_MEMORY when the host cannot
// start a thread, ERROR_INVALID_PARAMETER for a null routine.
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, DWORD* threadId);
// The suspend count before the call, decreased by one when above 0 (at 0 the thread runs).
// (DWORD)-1 with ERROR_INVALID_HANDLE for a handle that is no thread.
DWORD ResumeThread(HANDLE thread);
// The suspend count before the call, increased by one. Only a thread that has not started yet
// (created suspended) can be suspended: for a running thread (DWORD)-1 with ERROR_NOT_SUPPORTED.
DWORD SuspendThread(HANDLE thread);
// TRUE with STILL_ACTIVE while the thread runs, else its exit code (0 for a thread that was not
// started by CreateThread). FALSE with ERROR_INVALID_HANDLE.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// Ends the calling thread with the code (its stack unwinds; the handle becomes signalled).
[[noreturn]] void ExitThread(DWORD exitCode);

// A stable id of the calling thread (the host's thread id), never 0.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Id of the thread behind a handle (GetCurrentThread() included); 0 with ERROR_INVALID_HANDLE.
DWORD GetThreadId(HANDLE thread);
// A new handle to a running thread of this process. Null with ERROR_INVALID_PARAMETER (87) when
// no thread has that id (also once it has ended).
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD threadId);

// Recorded per thread, with no effect on scheduling. FALSE with ERROR_INVALID_PARAMETER for a
// value outside the THREAD_PRIORITY_* set, ERROR_INVALID_HANDLE.
BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN with ERROR_INVALID_HANDLE.
int GetThreadPriority(HANDLE thread);

void Sleep(DWORD milliseconds);
// Yields the processor; TRUE.
BOOL SwitchToThread();

// Thread-local storage: 1088 slots (64 plus 1024 expansion slots), each starting as null in every
// thread, also when a freed index is allocated again.
// A free index, or TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS.
DWORD TlsAlloc();
// TRUE; FALSE with ERROR_INVALID_PARAMETER for an index not allocated.
BOOL TlsFree(DWORD index);
// The calling thread's value, last error 0. Null with ERROR_INVALID_PARAMETER for an index out
// of range.
LPVOID TlsGetValue(DWORD index);
// TRUE; FALSE with ERROR_INVALID_PARAMETER for an index out of range.
BOOL TlsSetValue(DWORD index, LPVOID value);
