/*
 * Hashes a byte string through the base services and spells the 16 digest bytes as 32 hexadecimal
 * digits, expecting the digest call to answer 1.
 */
#include "engines/cloud_library_fixture.h"

#include <cstdio>

#include "core/BaseServices.h"

namespace pellan3::testing {

std::string Md5Hex(const std::string& bytes) {
  BYTE digest[16] = {};
  EXPECT_EQ(BaseDigestMd5(bytes.data(), static_cast<DWORD>(bytes.size()), digest), 1);
  std::string hex;
  char pair[3];
  for (BYTE b : digest) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
  }
  return hex;
}

}  // namespace pellan3::testing
