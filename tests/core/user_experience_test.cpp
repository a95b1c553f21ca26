/*
 * Checks how two registry values combine into one yes or no. The tests seed a machine value, a
 * user value, both or neither, then call the function and compare its answer. A nonzero value in
 * either place is enough, so a machine value of 0 does not overrule the user. The value's bytes
 * count and its registry type does not.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/UserExperience.h"
#include "support/machine_fixture.h"
#include "winsim/registry.h"

namespace {

class UserExperience : public pellan3::testing::MachineTest {
 protected:
  static void SetRaw(HKEY root, const char16_t* key, const char16_t* name, const void* data, DWORD size,
                     DWORD type = REG_DWORD) {
    ASSERT_EQ(SHSetValueW(root, key, name, type, data, size), ERROR_SUCCESS);
  }
  // An empty optional writes nothing, which keeps an absent value apart from a stored 0.
  void Set(std::optional<DWORD> machine, std::optional<DWORD> user) {
    if (machine)
      SetRaw(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", &*machine, 4);
    if (user) SetRaw(HKEY_CURRENT_USER, u"Software\\ZorSafe", u"EnableUE", &*user, 4);
  }
};

struct Switches {
  std::optional<DWORD> machine;
  std::optional<DWORD> user;
  int expected;
};

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in a
// second ::testing::Test base.
class UserExperienceTable : public UserExperience, public ::testing::WithParamInterface<Switches> {};

TEST_P(UserExperienceTable, MachineValueFirstThenUserValue) {
  Set(GetParam().machine, GetParam().user);
  EXPECT_EQ(pellan3::IsUserExperienceEnabled(), GetParam().expected);
}

// 0x100 has a zero low byte, so the whole DWORD must be tested.
INSTANTIATE_TEST_SUITE_P(Cases, UserExperienceTable,
                         ::testing::Values(Switches{std::nullopt, std::nullopt, 0},
                                           Switches{1u, std::nullopt, 1}, Switches{0u, 1u, 1},
                                           Switches{0u, 0u, 0}, Switches{std::nullopt, 7u, 1},
                                           Switches{0x100u, 0u, 1}));

TEST_F(UserExperience, ValuesAreReadAsRawBytesWhateverTheirType) {
  // Read little-endian, these bytes are 0x00010000, which is nonzero.
  const BYTE bytes[4] = {0, 0, 1, 0};
  SetRaw(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", bytes, 4, REG_BINARY);
  EXPECT_EQ(pellan3::IsUserExperienceEnabled(), 1);
}

TEST_F(UserExperience, ShortValueCountsAsZero) {
  // Both bytes are nonzero, yet two bytes do not make a DWORD and the answer is 0.
  const BYTE bytes[2] = {1, 1};
  SetRaw(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", bytes, 2, REG_BINARY);
  EXPECT_EQ(pellan3::IsUserExperienceEnabled(), 0);
}

}  // namespace
