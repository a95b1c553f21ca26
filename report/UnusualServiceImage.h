// The test whether a service or driver start-up entry starts an image from a place where the
// suite's own images never lie (an ".exe" service under the application-data folders, a driver
// outside the system drivers folders, an image of an unexpected kind). Stateless apart from the
// configuration it reads: safe from any thread.
#pragma once

#include "pellan3/EnumItem.h"

namespace pellan3 {

// Start-up positions the test knows.
inline constexpr DWORD kAutorunPositionDriver = 76;
inline constexpr DWORD kAutorunPositionService = 77;

// Flag-word bits ("euatflg" for the rule log, "ecatflg" for the query fields).
inline constexpr int kUnusualImageServiceTest = 0x1;
inline constexpr int kUnusualImageDriverTest = 0x2;

// True when `entry` is a service (position 77) or driver (76) entry whose image file exists and
// is unusual, and the flag word chosen by `ruleLogSelector` ("euatflg" when true, else "ecatflg")
// enables that test. False for a null entry, any other position, a disabled test or a missing file.
bool IsUnusualServiceImage(IAutorunItem* entry, bool ruleLogSelector);

}  // namespace pellan3
