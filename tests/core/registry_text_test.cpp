/*
 * Checks the text helpers for registry paths: root handles become their short names, and
 * lower-casing changes ASCII capitals alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/RegistryText.h"

namespace {

// Roots without a short name, here the performance data root and a null handle, give an empty
// text.
TEST(RegistryText, RootNames) {
  const struct {
    HKEY root;
    const char16_t* name;
  } cases[] = {{HKEY_LOCAL_MACHINE, u"HKLM"},
               {HKEY_CURRENT_USER, u"HKCU"},
               {HKEY_CLASSES_ROOT, u"HKCR"},
               {HKEY_USERS, u"HKU"},
               {HKEY_CURRENT_CONFIG, u"HKCC"},
               {HKEY_PERFORMANCE_DATA, u""},
               {nullptr, u""}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::u16string(pellan3::RegistryRootName(c.root)), c.name);
  }
}

TEST(RegistryText, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(pellan3::LowerCaseRegistryText(u"SOFTWARE\\Zor_\u00C4\u0130x"), u"software\\zor_\u00C4\u0130x");
}

}  // namespace
