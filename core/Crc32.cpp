/*
 * Computes the checksum one byte at a time from a table that the constructor fills.
 */
#include "core/Crc32.h"

namespace pellan3 {

CCrc32::CCrc32() { InitTable(); }

void CCrc32::InitTable() {
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t reg = b << 24;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
    }
    table_[b] = reg;
  }
}

std::uint32_t CCrc32::Update(std::uint32_t crc, const void* bytes, std::size_t length) const {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    // The register's top byte XOR the input selects the entry: from 0, byte 0x01 gives table_[1],
    // which is 0x04C10DB7.
    crc = (crc << 8) ^ table_[((crc >> 24) ^ p[i]) & 0xFFu];
  }
  return crc;
}

std::uint32_t CCrc32::Compute(const void* bytes, std::size_t length) const {
  return Update(0, bytes, length);
}

}  // namespace pellan3
