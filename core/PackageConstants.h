// The packaging side's fixed values of signed data packages, shared by the engine's reader and
// the package writer: the package marker and the AES-128 key and initialisation vector. The key
// and the vector are kept only as two scrambled halves and put together when needed.
// Constants and pure functions: safe from any thread.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3::datapackage {

// The marker text a package's signed data carries (compared without regard to letter case).
inline constexpr char16_t kPackageMarker[] = u"update.pellan3.example";

inline constexpr std::size_t kAesBytes = 16;

// Writes the 16-byte AES-128 key / initialisation vector of the package bodies into `out`.
void BuildPackageAesKey(BYTE out[kAesBytes]);
void BuildPackageAesIv(BYTE out[kAesBytes]);

}  // namespace pellan3::datapackage
