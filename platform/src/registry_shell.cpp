// The shell's registry helpers (SHGetValueW and friends), built on the registry operations.
#include "registry_ops.h"

using namespace winsim::internal;

namespace {

// Reads a value in the form the shell calls give out: expanded, terminated, then copied, so sizes
// count the final text. A REG_SZ stored as 4 bytes without a terminator is reported as 6. With
// data and size both null the call still tells whether the value exists.
LSTATUS QueryForShell(HKEY key, LPCWSTR value, DWORD* type, void* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD valueType = 0;
  std::vector<BYTE> bytes;
  if (LSTATUS rc = reg::QueryValue(key, value, &valueType, &bytes)) return rc;
  if (valueType == REG_EXPAND_SZ) {
    reg::ExpandString(valueType, &bytes);
    // Expanded text is plain text, so callers are told REG_SZ instead of the stored type.
    valueType = REG_SZ;
  }
  reg::TerminateString(valueType, &bytes);
  // Set before the copy, so a size query or ERROR_MORE_DATA still reports the type.
  if (type != nullptr) *type = valueType;
  return reg::CopyOut(bytes, data, size);
}

bool HasSubKey(LPCWSTR subKey) { return subKey != nullptr && subKey[0] != 0; }

}  // namespace

LSTATUS SHQueryValueExW(HKEY hKey, LPCWSTR value, DWORD* /*reserved*/, DWORD* type, void* data,
                        DWORD* size) {
  REGISTRY_FAULT("SHQueryValueExW");
  return QueryForShell(hKey, value, type, data, size);
}

LSTATUS SHGetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value, DWORD* type, void* data, DWORD* size) {
  REGISTRY_FAULT("SHGetValueW");
  // Works on the caller's own handle, which must itself carry the query right and stays open.
  if (!HasSubKey(subKey)) return QueryForShell(hKey, value, type, data, size);
  HKEY key = nullptr;
  if (LSTATUS rc = reg::OpenKey(hKey, subKey, KEY_QUERY_VALUE, &key)) return rc;
  // The result is held until the opened key is closed, so a failed read does not leak the handle.
  const LSTATUS rc = QueryForShell(key, value, type, data, size);
  reg::CloseKey(key);
  return rc;
}

LSTATUS SHSetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value, DWORD type, LPCVOID data, DWORD size) {
  REGISTRY_FAULT("SHSetValueW");
  const BYTE* bytes = static_cast<const BYTE*>(data);
  if (!HasSubKey(subKey)) return reg::SetValue(hKey, value, type, bytes, size);
  HKEY key = nullptr;
  if (LSTATUS rc = reg::CreateKey(hKey, subKey, KEY_SET_VALUE, &key, nullptr)) return rc;
  const LSTATUS rc = reg::SetValue(key, value, type, bytes, size);
  reg::CloseKey(key);
  return rc;
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR subKey) {
  REGISTRY_FAULT("SHDeleteKeyW");
  // An empty subkey becomes null, so both forms select base's own key.
  return reg::DeleteTree(hKey, HasSubKey(subKey) ? subKey : nullptr);
}

LSTATUS SHDeleteValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR value) {
  REGISTRY_FAULT("SHDeleteValueW");
  if (!HasSubKey(subKey)) return reg::DeleteValue(hKey, value);
  HKEY key = nullptr;
  if (LSTATUS rc = reg::OpenKey(hKey, subKey, KEY_SET_VALUE, &key)) return rc;
  const LSTATUS rc = reg::DeleteValue(key, value);
  reg::CloseKey(key);
  return rc;
}
