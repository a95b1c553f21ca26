// Loaded modules of the simulated machine: shared objects loaded by Windows path with real
// reference counts and DllMain notifications, the system's own DLLs provided by the platform
// ("kernel32", "ntdll", ...), and files mapped as data for their resources.
// The module table is process-wide and every call is safe from any thread.
#pragma once

#include "winsim/types.h"

// LoadLibraryExW flags.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

// DllMain reasons.
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// The entry a module may export (with C linkage) to hear of process and thread events.
using DllMainFunction = BOOL (*)(HMODULE module, DWORD reason, LPVOID reserved);

// Loads a module by Windows path, as LoadLibraryExW(name, nullptr, 0).
HMODULE LoadLibraryW(LPCWSTR fileName);

// Loads a module. A name without a folder (".dll" added when it has no extension) is first
// matched against the loaded modules and the system's own DLLs, then searched in the host
// executable's folder, the system folder, the Windows folder and the current folder; a path is
// resolved like a file name. Loading a file that is already loaded returns the same handle and adds
// a reference. After the first load the module's DllMain (when exported) hears
// DLL_PROCESS_ATTACH. LOAD_LIBRARY_AS_DATAFILE(_EXCLUSIVE) and LOAD_LIBRARY_AS_IMAGE_RESOURCE map
// the file as data only (for its resources; no code runs) unless it is already loaded as a module,
// whose handle then gains a reference. LOAD_LIBRARY_SEARCH_APPLICATION_DIR / _SYSTEM32 /
// _DEFAULT_DIRS narrow the search of a bare name to those folders; DONT_RESOLVE_DLL_REFERENCES
// loads without calling DllMain. The other flags are accepted.
// Failure null with: ERROR_INVALID_PARAMETER (null or empty name, `file` not null),
// ERROR_MOD_NOT_FOUND (no such file, or a library it needs is missing), ERROR_BAD_EXE_FORMAT
// (the file is not a loadable module), ERROR_DLL_INIT_FAILED (DllMain answered FALSE; it then
// hears DLL_PROCESS_DETACH and the module is unloaded), or a path error of the file calls.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// Drops one reference; the last one sends DLL_PROCESS_DETACH and unloads the module. The system's
// own DLLs, the host executable and modules pinned by GetModuleHandleExW stay loaded.
// FALSE with ERROR_MOD_NOT_FOUND for a handle that is not loaded.
BOOL FreeLibrary(HMODULE module);

// Stops DLL_THREAD_ATTACH / DLL_THREAD_DETACH notifications to the module.
// FALSE with ERROR_MOD_NOT_FOUND for a handle that is not loaded.
BOOL DisableThreadLibraryCalls(HMODULE module);

// Handle of a loaded module without adding a reference. Null name: the host executable. A name
// without a folder matches a loaded module's file name without regard to case (".dll" added when
// it has no extension); a path matches the file it resolves to. Data-file mappings are not found.
// Null with ERROR_MOD_NOT_FOUND when no such module is loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// As GetModuleHandleW, adding a reference unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
// GET_MODULE_HANDLE_EX_FLAG_PIN keeps the module loaded for good. With
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `moduleName` is an address and the answer is the module
// that contains it, including code the host's own loader brought in (the platform library, the
// executable). Failure FALSE with *module null: ERROR_INVALID_PARAMETER (module null, or PIN with
// UNCHANGED_REFCOUNT), ERROR_MOD_NOT_FOUND.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// Address of an exported entry. `procName` below 0x10000 is an ordinal, which only the system's
// own DLLs may provide. Null module: the host executable. Failure null with ERROR_PROC_NOT_FOUND
// (no such entry, or a test made it absent) or ERROR_MOD_NOT_FOUND (not a loaded module, or a data
// file mapping).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Windows path the module was loaded under, in its on-disk spelling; for null the host
// executable's path ([machine] hostexe). Success: the length without terminator. When `size` is
// too small: the text is cut to size-1 units and terminated, the answer is `size` and the last
// error ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for a handle that is not loaded.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// The same in the ANSI code page; sizes in bytes.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
