// One-byte XOR keys of the encoded data files that this build ships. The packer that writes the
// files and the readers that load them use these same values. Constants: safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Settings files "dscon.dat" and "dsconz.dat".
inline constexpr BYTE kSettingsFileKey = 0x5C;
// Name-server list "dsns.dat".
inline constexpr BYTE kNameServerFileKey = 0xA3;
// Pre-scan fix data "fchk.dat".
inline constexpr BYTE kFixDataFileKey = 0x37;

}  // namespace pellan3
