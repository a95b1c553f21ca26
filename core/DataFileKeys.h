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

// The local emp list "libemp.dat": the package's inner name and the text whose first 13 bytes
// descramble its records (byte i of a record is XOR-ed with byte i mod 13).
inline constexpr char16_t kEmpListInnerName[] = u"libemp.sign";
inline constexpr char kEmpListDescrambleKey[] = "p3-emp-list-k";
inline constexpr unsigned kEmpListKeyBytes = 13;
static_assert(sizeof(kEmpListDescrambleKey) - 1 >= kEmpListKeyBytes);
inline constexpr unsigned kEmpListRecordBytes = 36;  // 16-byte MD5, 20-byte SHA-1
// Scrambles or descrambles (the same XOR) one record of the list in place.
inline void ScrambleEmpListRecord(BYTE* record) {
  for (unsigned i = 0; i < kEmpListRecordBytes; ++i) record[i] ^= static_cast<BYTE>(kEmpListDescrambleKey[i % kEmpListKeyBytes]);
}

}  // namespace pellan3
