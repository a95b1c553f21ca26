// The machine's BIOS facts from the registry.
#include "config/BiosFacts.h"

#include "winsim/registry.h"

namespace pellan3 {

std::u16string ReadBiosRegistry() {
  std::u16string facts;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBiosRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return facts;
  constexpr DWORD kNameUnits = 260;
  constexpr DWORD kDataBytes = 520;
  for (DWORD index = 0;; ++index) {
    char16_t name[kNameUnits] = {};
    char16_t data[kDataBytes / sizeof(char16_t) + 1] = {};
    DWORD nameSize = kNameUnits;
    DWORD dataSize = kDataBytes;
    DWORD type = 0;
    LSTATUS status = RegEnumValueW(key, index, name, &nameSize, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &dataSize);
    if (status == ERROR_MORE_DATA) continue;  // too long to be read: skipped
    if (status != ERROR_SUCCESS) break;        // the end, or the key went away
    if (type != REG_SZ) continue;
    // The stored text may or may not carry its terminator; the spare unit ends it either way.
    std::u16string_view text(data, dataSize / sizeof(char16_t));
    facts.append(text.substr(0, text.find(u'\0')));
  }
  RegCloseKey(key);
  return facts;
}

}  // namespace pellan3
