#include "core/PackageConstants.h"

#include <cstring>
#include <string>

#include "core/Unscramble.h"

namespace pellan3::datapackage {
namespace {

// Each value is the XOR of its two halves, so neither appears whole in the module.
constexpr BYTE kKeyHalf[kAesBytes] = {0xA5, 0xB5, 0x18, 0xF0, 0xC2, 0x81, 0xFE, 0xB6,
                                      0x2D, 0xD5, 0xC4, 0x9F, 0x80, 0xC7, 0x00, 0x4D};
constexpr BYTE kKeyMask[kAesBytes] = {0x29, 0x82, 0x7A, 0x33, 0xB2, 0x66, 0xDA, 0xF7,
                                      0x44, 0x0A, 0x4E, 0x25, 0x14, 0xC0, 0x56, 0x7D};
constexpr BYTE kIvHalf[kAesBytes] = {0x0C, 0x08, 0x8D, 0x4B, 0xA7, 0xBA, 0x28, 0x2B,
                                     0x6C, 0x05, 0x57, 0x1B, 0x4B, 0xCC, 0x9A, 0xAF};
constexpr BYTE kIvMask[kAesBytes] = {0x54, 0x4E, 0x94, 0xF1, 0x50, 0xEF, 0xBF, 0xDB,
                                     0x55, 0x35, 0x31, 0x04, 0xA7, 0xE0, 0xC5, 0xAE};

void Join(BYTE out[kAesBytes], const BYTE* half, const BYTE* mask) {
  std::string joined;
  UnscrambleStringA(joined, half, static_cast<int>(kAesBytes), mask, static_cast<int>(kAesBytes));
  std::memcpy(out, joined.data(), kAesBytes);
  // The joined value is not left behind in the temporary.
  volatile char* wipe = joined.data();
  for (std::size_t i = 0; i < joined.size(); ++i) wipe[i] = 0;
}

}  // namespace

void BuildPackageAesKey(BYTE out[kAesBytes]) { Join(out, kKeyHalf, kKeyMask); }
void BuildPackageAesIv(BYTE out[kAesBytes]) { Join(out, kIvHalf, kIvMask); }

}  // namespace pellan3::datapackage
