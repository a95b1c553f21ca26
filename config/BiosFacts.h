// The machine's BIOS facts as one text, read from the registry: every text value under
// HKEY_LOCAL_MACHINE "HARDWARE\DESCRIPTION\System\BIOS" joined without separators. Used to tell
// devices apart for the new-device report. Safe from any thread.
#pragma once

#include <string>

namespace pellan3 {

inline constexpr char16_t kBiosRegistryKey[] = u"HARDWARE\\DESCRIPTION\\System\\BIOS";

// The data of every REG_SZ value of the BIOS key, in the registry's enumeration order, joined
// without separators (names up to 259 characters and data up to 520 bytes are read; longer ones
// and values of other types are skipped). Empty when the key cannot be opened for reading or holds
// no text value.
std::u16string ReadBiosRegistry();

}  // namespace pellan3
