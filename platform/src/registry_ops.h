// Internal: the registry operations behind the Reg* and SH* calls, without the fault hook, so one
// public call that is built on others is counted (and can be failed) once, under its own name.
// Error codes as winsim/registry.h describes them.
#pragma once

#include <cstdint>
#include <vector>

#include "fault.h"
#include "registry_store.h"
#include "winsim/error.h"
#include "winsim/registry.h"

namespace winsim::internal::reg {

// ---- Handles and paths (registry_access.cpp) ----

// What a key handle refers to, read from the handle table without the registry lock.
struct HandleRef {
  HKEY root = nullptr;  // set for a predefined root
  std::uint64_t epoch = 0;
  std::uint64_t keyId = 0;
  REGSAM access = 0;
};
// ERROR_INVALID_HANDLE when `key` is neither a predefined root nor an open key handle.
LSTATUS LookupKeyHandle(HKEY key, HandleRef* ref);
// The key a handle refers to in this session; null with ERROR_KEY_DELETED (or
// ERROR_FILE_NOT_FOUND for a root whose key is missing) in *status.
Key* ResolveHandle(const Session& session, const HandleRef& ref, LSTATUS* status);
// Whether the handle carries every right in `needed` (roots carry all).
bool HasAccess(const HandleRef& ref, REGSAM needed);
// A new handle to `key` with the given (normalised) rights.
HKEY NewKeyHandle(const Session& session, const Key& key, REGSAM access);
// Key rights with generic and maximum-allowed requests mapped, view bits removed.
REGSAM NormalizeAccess(REGSAM access);
// Full path of base\subKey in the view that `viewFlags` (KEY_WOW64_*) and the process select.
// ERROR_BAD_PATHNAME for a subkey starting with a backslash, ERROR_INVALID_PARAMETER for a name
// segment longer than 255 units or both view flags.
LSTATUS TargetPath(const Session& session, const Key& base, LPCWSTR subKey, REGSAM viewFlags,
                   KeyPath* path);
// Whether `path` is the key of a predefined root or the top of a hive: such keys are not deleted.
bool IsProtectedKey(const Session& session, const KeyPath& path);

// ---- Keys (registry_keys.cpp) ----
LSTATUS OpenKey(HKEY base, LPCWSTR subKey, REGSAM access, HKEY* result);
LSTATUS CreateKey(HKEY base, LPCWSTR subKey, REGSAM access, HKEY* result, DWORD* disposition);
LSTATUS CloseKey(HKEY key);
LSTATUS DeleteKey(HKEY base, LPCWSTR subKey, REGSAM viewFlags);
// Deletes base\subKey and everything below; subKey null empties base's own key instead.
LSTATUS DeleteTree(HKEY base, LPCWSTR subKey);
LSTATUS EnumKey(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, LPWSTR keyClass,
                DWORD* classSize, FILETIME* lastWrite);
LSTATUS QueryInfoKey(HKEY hKey, LPWSTR keyClass, DWORD* classSize, DWORD* subKeys,
                     DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                     DWORD* maxValueNameLength, DWORD* maxValueLength,
                     DWORD* securityDescriptorSize, FILETIME* lastWrite);
LSTATUS Flush(HKEY hKey);

// ---- Values (registry_values.cpp) ----
// A copy of a value: its type and raw bytes. ERROR_FILE_NOT_FOUND when missing.
LSTATUS QueryValue(HKEY key, LPCWSTR name, DWORD* type, std::vector<BYTE>* data);
LSTATUS SetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size);
LSTATUS DeleteValue(HKEY key, LPCWSTR name);
LSTATUS EnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize);

// String data made complete for callers that expect it: REG_SZ and REG_EXPAND_SZ end with one
// terminator, REG_MULTI_SZ with two; other types are left alone.
void TerminateString(DWORD type, std::vector<BYTE>* data);
// REG_EXPAND_SZ data with its %NAME% references expanded (terminated); other data unchanged.
void ExpandString(DWORD type, std::vector<BYTE>* data);
// Copies `bytes` to the caller's buffer: with data null only *size is set; a buffer that is too
// small gives ERROR_MORE_DATA with *size the needed size; ERROR_INVALID_PARAMETER for data without
// a size.
LSTATUS CopyOut(const std::vector<BYTE>& bytes, void* data, DWORD* size);

}  // namespace winsim::internal::reg

// First statement of every public registry call: counts the call and, when a fault is armed for
// it, answers the injected error (also left as the last error).
#define REGISTRY_FAULT(name)                                  \
  if (auto injected = ::winsim::internal::TakeFault(name)) { \
    SetLastError(*injected);                                  \
    return static_cast<LSTATUS>(*injected);                   \
  }
