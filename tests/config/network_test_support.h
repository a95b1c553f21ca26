// Shared fixture of the network-configuration tests: a fresh machine with this library's module in
// the deepscan folder and the base library bound (for digests), a fresh configuration object per
// test, and small readers and writers of the scan key's registry values.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/BlackWhiteRuleTypes.h"
#include "core/base_library_support.h"
#include "winsim/registry.h"
#include "winsim/timectl.h"

namespace pellan3::testing {

class NetworkConfigTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
    CBlackWhiteRuleTypes::ResetForTesting();
  }
  void TearDown() override {
    winsim::test::ResetClock();
    CBlackWhiteRuleTypes::ResetForTesting();
    BaseLibraryTest::TearDown();
  }

  static void SetScanDword(const char16_t* name, DWORD value) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
  }
  static std::optional<DWORD> ScanDword(const char16_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, nullptr, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  // Stored as the library stores its own texts: without a terminating zero.
  static void SetScanText(const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, REG_SZ, text.data(),
                          static_cast<DWORD>(text.size() * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
  static std::optional<std::u16string> ScanText(const char16_t* name) {
    char16_t buffer[512] = {};
    DWORD size = sizeof(buffer) - sizeof(char16_t);
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, nullptr, buffer, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::u16string(buffer);
  }
};

}  // namespace pellan3::testing
