// Processes of the simulated machine: the current process and processes a test seeds (id, image
// path, identity), opened with access checks; programs started with CreateProcessW never run a
// host program: the call is recorded and a simulated process with a test-chosen run time and exit
// code takes its place. Process and main-thread handles are waitable. Every call is thread-safe.
#pragma once

#include "winsim/thread.h"
#include "winsim/types.h"

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

// CreateProcessW flags besides CREATE_SUSPENDED (thread.h); the others are accepted and ignored.
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NO_WINDOW 0x08000000u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u

#define STARTF_USESHOWWINDOW 0x00000001u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1

// QueryFullProcessImageNameW flag: the native form "\Device\HarddiskVolume1\..." (not supported).
#define PROCESS_NAME_NATIVE 0x00000001u

struct STARTUPINFOW {
  DWORD cb;  // sizeof(STARTUPINFOW)
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts a program. The program is `applicationName` when given, else the first token of
// `commandLine` (quoted, or up to the first blank); ".exe" is tried when the name has no
// extension, and a name without a folder is searched in the host executable's folder, the current
// folder, the system folder and the Windows folder. The program file must exist in the machine.
// Nothing runs on the host: the command line is recorded (winsim/processctl.h) and a simulated
// process starts whose run time and exit code a test chooses per program file name (default: it
// ends at once with code 0). With CREATE_SUSPENDED its run begins at ResumeThread of the main
// thread. TRUE and *processInformation filled on success; FALSE with ERROR_INVALID_PARAMETER (no
// program named, `processInformation` or `startupInfo` null), ERROR_FILE_NOT_FOUND (2) or
// ERROR_PATH_NOT_FOUND (3) when the program is not there.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// A handle to a process of the machine. Null with ERROR_INVALID_PARAMETER (87) when no process
// has that id (also once a started process has ended and its last handle is closed), and with
// ERROR_ACCESS_DENIED (5) when the current process's identity may not open it with that access
// (an ordinary user can open only PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE of an
// administrator's or the system's processes, an administrator only those of the system's, and
// nobody more of a protected process).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// STILL_ACTIVE while the process runs, else its exit code. FALSE with ERROR_INVALID_HANDLE.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Ends a simulated process started by CreateProcessW with the code. FALSE with
// ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED for the current process, a seeded one, or a handle
// without PROCESS_TERMINATE.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// The id behind a process handle (the pseudo-handle included); 0 with ERROR_INVALID_HANDLE.
DWORD GetProcessId(HANDLE process);

// The process's image path. `module` must be null (the main module). The handle needs
// PROCESS_QUERY_INFORMATION and PROCESS_VM_READ. Success: the length without terminator; a
// buffer too small gets the text cut to size-1 units and terminated (answer size-1, last error
// ERROR_INSUFFICIENT_BUFFER). 0 with ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (missing access),
// ERROR_INVALID_PARAMETER (a module other than null, a null buffer or size 0).
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

// The process's image path in Windows form. The handle needs PROCESS_QUERY_LIMITED_INFORMATION or
// PROCESS_QUERY_INFORMATION. *size: the buffer in units; on success the length without
// terminator. FALSE with ERROR_INSUFFICIENT_BUFFER (*size unchanged), ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER (null buffer or size, flags other than 0).
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size);

// Native process information (reached through "ntdll"). Class 33 is the I/O priority, a 4-byte
// value 0 (very low) to 3 (high); the current process starts at 2 (normal). The handle needs
// PROCESS_SET_INFORMATION / PROCESS_QUERY_INFORMATION (the pseudo-handle has all access).
// STATUS_SUCCESS; STATUS_INVALID_INFO_CLASS for another class, STATUS_INFO_LENGTH_MISMATCH for a
// length other than 4, STATUS_INVALID_PARAMETER for a value above 3 or a null buffer,
// STATUS_INVALID_HANDLE, STATUS_ACCESS_DENIED.
#define ProcessIoPriority 33
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
NTSTATUS NtSetInformationProcess(HANDLE process, ULONG infoClass, LPVOID info, ULONG length);
// Also sets *returnLength (optional) to 4 on success.
NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG infoClass, LPVOID info, ULONG length,
                                   ULONG* returnLength);
