// Texts about registry keys: short names of the predefined roots and the lowering used for key
// names. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

// "HKLM", "HKCU", "HKCR", "HKU" or "HKCC" for the predefined roots; "" for any other handle.
LPCWSTR RegistryRootName(HKEY root);

// A copy in which only the letters A-Z are lowered.
std::u16string LowerCaseRegistryText(std::u16string_view text);

}  // namespace pellan3
