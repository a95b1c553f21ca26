// One file of the emp scan as the deep-scan library's enumeration gives it, and the texts of a
// file record that the emp scan and its cloud log read. Plain values: no locking.
#pragma once

#include <string>
#include <string_view>

#include "pellan3/FileInfo.h"
#include "winsim/types.h"

namespace pellan3 {

struct EmpRecord {
  DWORD kind = 0;
  DWORD md5Present = 0;
  DWORD extraPresent = 0;
  BYTE md5[16] = {};
  BYTE sha1[20] = {};
  BYTE extra[16] = {};
  std::u16string kernelPath;  // a device path or a path under \SystemRoot\, as given
};

// The text between the first "<sha1>" and the following "</sha1>" of a tagged digest text; empty
// when there is none.
std::u16string_view TaggedSha1Text(std::u16string_view tagged);
// Lower-case hexadecimal text of `count` bytes.
std::u16string HexText(const BYTE* bytes, std::size_t count);

}  // namespace pellan3
