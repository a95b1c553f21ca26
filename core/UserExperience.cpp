/*
 * Asks two registry values in turn, machine first, and stops at the first that is not 0.
 */
#include "core/UserExperience.h"

#include "winsim/registry.h"

namespace pellan3 {
namespace {

// A 32-bit value read as raw bytes; 0 when missing or shorter than 4 bytes.
DWORD ReadRawDword(HKEY root, LPCWSTR subKey, LPCWSTR name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  // A value longer than 4 bytes fails the query with ERROR_MORE_DATA and so counts as 0 too.
  if (status != ERROR_SUCCESS || size < sizeof data) return 0;
  // Lowest byte first, whatever the registry type: 01 00 00 00 gives 1.
  return static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
         (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
}

}  // namespace

int IsUserExperienceEnabled() {
  if (ReadRawDword(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience") != 0) return 1;
  if (ReadRawDword(HKEY_CURRENT_USER, u"Software\\ZorSafe", u"EnableUE") != 0) return 1;
  return 0;
}

}  // namespace pellan3
