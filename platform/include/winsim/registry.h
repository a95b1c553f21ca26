// The registry of the simulated machine: keys, values and the shell's registry helpers.
// The whole registry is one file in the machine root, shared by every process of the machine under
// a host file lock; a change is written through at once. Key handles belong to the process.
// Every call is safe from any thread.
#pragma once

#include "winsim/types.h"

using REGSAM = DWORD;

// Key access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x00020019u
#define KEY_EXECUTE 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// RegCreateKeyExW options and dispositions.
#define REG_OPTION_RESERVED 0x0000u
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_OPTION_CREATE_LINK 0x0002u
#define REG_OPTION_BACKUP_RESTORE 0x0004u
#define REG_OPTION_OPEN_LINK 0x0008u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Value types; the data of every type is kept as the raw bytes it was set with.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// RegGetValueW type filters and flags.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD 0x00000018u
#define RRF_RT_QWORD 0x00000048u
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_SUBKEY_WOW6464KEY 0x00010000u
#define RRF_SUBKEY_WOW6432KEY 0x00020000u
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

// Common rules of the Reg* calls:
// - They answer a Windows error code (ERROR_SUCCESS on success) and leave the last error alone.
// - Roots: HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER (HKEY_USERS\<user SID>),
//   HKEY_CLASSES_ROOT (HKLM\Software\Classes), HKEY_CURRENT_CONFIG
//   (HKLM\System\CurrentControlSet\Hardware Profiles\Current). A root needs no opening or closing.
// - Key and value names compare without regard to case and keep the spelling they were created
//   with. A value name that is null or empty is the key's default value.
// - ERROR_INVALID_HANDLE: the key handle is neither a root nor an open key handle.
//   ERROR_KEY_DELETED: the key of an open handle was deleted (by this or another process).
//   ERROR_ACCESS_DENIED: the handle was opened without the right the call needs (KEY_QUERY_VALUE to
//   read values, KEY_SET_VALUE to change them, KEY_ENUMERATE_SUB_KEYS to list subkeys,
//   KEY_CREATE_SUB_KEY to create one below it).
//   ERROR_FILE_NOT_FOUND: a key on the subkey path or the named value does not exist.
//   ERROR_BAD_PATHNAME: a subkey path starts with a backslash.
// - WOW64 view: in a WOW64 process HKLM\Software\... names HKLM\Software\WOW6432Node\... unless
//   KEY_WOW64_64KEY is given; KEY_WOW64_32KEY selects that view in a native process too.
//   HKLM\Software\Classes is shared by both views.
// - Enumeration lists subkeys sorted without regard to case and values in creation order.

// Opens hKey\subKey with every right. A null or empty subKey gives back hKey itself.
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR subKey, HKEY* result);
// Opens hKey\subKey with `access` (KEY_* rights, KEY_WOW64_* view; generic rights map to the key
// rights). A null or empty subKey opens a new handle to hKey's key. ERROR_INVALID_PARAMETER for a
// null result pointer.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
// Opens or creates hKey\subKey (every missing key on the path is created) with every right.
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR subKey, HKEY* result);
// As RegCreateKeyW with `access`; *disposition (optional) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. Volatile keys are kept like others. The class text is not stored.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, HKEY* result,
                        DWORD* disposition);
// Closes a key handle; closing a root succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// Reads a value of hKey. *type (optional) receives its type. With data null and size given,
// *size receives the stored size. With a buffer: when *size is too small ERROR_MORE_DATA and *size
// the stored size; otherwise the raw bytes are copied and *size is their count (strings count
// their terminator only when it was stored). ERROR_INVALID_PARAMETER: data without size.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size);
// Reads value `valueName` of hKey\subKey (subKey optional), filtered by the RRF_RT_* bits of
// `flags`. Strings come back terminated (the size counts the terminator, added when not stored);
// REG_EXPAND_SZ is expanded and reported as REG_SZ unless RRF_NOEXPAND. ERROR_UNSUPPORTED_TYPE
// when the type is not in the filter; ERROR_DATATYPE_MISMATCH when RRF_RT_DWORD/QWORD meets
// binary data of another size; ERROR_MORE_DATA with the needed size; ERROR_INVALID_PARAMETER
// for a filter of 0 or one naming RRF_RT_REG_EXPAND_SZ (other than RRF_RT_ANY) without
// RRF_NOEXPAND. RRF_ZEROONFAILURE zeroes the buffer on failure.
LSTATUS RegGetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type,
                     void* data, DWORD* size);
// Stores `size` raw bytes under `valueName` (replacing a value of any type in its place, or
// appending a new one). ERROR_NOACCESS: data null with a non-zero size.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
// Deletes a value of hKey; ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName);

// Deletes hKey\subKey, which must have no subkeys (else ERROR_ACCESS_DENIED, as Windows). An empty
// subKey deletes hKey's own key. Roots cannot be deleted (ERROR_ACCESS_DENIED). Handles still open
// on the deleted key answer ERROR_KEY_DELETED afterwards. ERROR_INVALID_PARAMETER: subKey null.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey);
// As RegDeleteKeyW in the view `access` selects (KEY_WOW64_32KEY / KEY_WOW64_64KEY).
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM access, DWORD reserved);
// Deletes hKey\subKey with all its subkeys and values; with subKey null, empties hKey's own key
// (its subkeys and values) and keeps the key.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey);

// Name of subkey number `index`: ERROR_NO_MORE_ITEMS past the end; ERROR_MORE_DATA when the
// buffer of `nameSize` units cannot hold the name and its terminator.
LSTATUS RegEnumKeyW(HKEY hKey, DWORD index, LPWSTR name, DWORD nameSize);
// As RegEnumKeyW; *nameSize is the buffer in units and receives the length without terminator.
// The class is always empty; *lastWrite (optional) receives the subkey's last change.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved,
                      LPWSTR keyClass, DWORD* classSize, FILETIME* lastWrite);
// Value number `index` (creation order): name as RegEnumKeyExW, type and data as
// RegQueryValueExW (ERROR_MORE_DATA with the needed *dataSize when the data does not fit; the name
// and type are still given). ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize);
// Counts and maxima of hKey (every pointer optional): subkeys, longest subkey name (units, no
// terminator), values, longest value name, largest value data (bytes), last change. The class is
// empty and the security descriptor size 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, DWORD* classSize, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptorSize, FILETIME* lastWrite);
// Every change is already on disk: succeeds for any valid handle.
LSTATUS RegFlushKey(HKEY hKey);

// Shell helpers (shlwapi). They answer error codes like the Reg* calls.
// Reads value `value` of hKey\subKey (subKey optional) as SHQueryValueExW does.
LSTATUS SHGetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value, DWORD* type, void* data, DWORD* size);
// Creates hKey\subKey when needed and stores the value.
LSTATUS SHSetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value, DWORD type, LPCVOID data, DWORD size);
// Deletes hKey\subKey with everything below it; a null or empty subKey empties hKey's own key.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR subKey);
// Deletes value `value` of hKey\subKey.
LSTATUS SHDeleteValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value);
// As RegQueryValueExW, except that strings come back terminated (a terminator that was not
// stored is added and counted) and REG_EXPAND_SZ is expanded and reported as REG_SZ.
LSTATUS SHQueryValueExW(HKEY hKey, LPCWSTR value, DWORD* reserved, DWORD* type, void* data,
                        DWORD* size);
