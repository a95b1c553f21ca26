/*
 * Names the predefined registry roots and lowers key names by plain arithmetic, independent of the
 * locale.
 */
#include "core/RegistryText.h"

namespace pellan3 {

LPCWSTR RegistryRootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return u"HKLM";
  if (root == HKEY_CURRENT_USER) return u"HKCU";
  if (root == HKEY_CLASSES_ROOT) return u"HKCR";
  if (root == HKEY_USERS) return u"HKU";
  if (root == HKEY_CURRENT_CONFIG) return u"HKCC";
  return u"";
}

std::u16string LowerCaseRegistryText(std::u16string_view text) {
  std::u16string lowered(text);
  for (char16_t& c : lowered) {
    // 'Q' (0x51) becomes 0x51 - 0x41 + 0x61 = 0x71, 'q'.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lowered;
}

}  // namespace pellan3
