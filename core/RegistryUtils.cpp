/*
 * Puts two argument checks in front of RegCreateKeyExW; a null result pointer is reported first
 * when both arguments are bad.
 */
#include "core/RegistryUtils.h"

namespace pellan3 {

LSTATUS RegCreateKeyReadWrite(HKEY root, LPCWSTR subKey, DWORD /*reserved*/, HKEY* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  if (subKey == nullptr || subKey[0] == 0) return ERROR_BADKEY;
  return RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key, nullptr);
}

}  // namespace pellan3
