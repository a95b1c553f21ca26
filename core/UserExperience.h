// The suite's user-experience switch, read from the registry on each call. Safe from any thread.
#pragma once

namespace pellan3 {

// 1 when HKEY_LOCAL_MACHINE "Software\ZorSuite\Experience" value "UserExperience" is not 0,
// otherwise 1 when HKEY_CURRENT_USER "Software\ZorSafe" value "EnableUE" is not 0, else 0.
// Each value is read as raw 4-byte data; a missing or shorter value counts as 0.
int IsUserExperienceEnabled();

}  // namespace pellan3
