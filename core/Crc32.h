// CRC-32 of the encoded data files: width 32, polynomial 0x04C10DB7 (bit 12 clear, unlike the
// common 0x04C11DB7), most significant bit first, no reflection, initial value 0, no final XOR.
// An object is immutable after construction: Compute may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellan3 {

class CCrc32 {
 public:
  static constexpr std::uint32_t kPolynomial = 0x04C10DB7u;

  // Builds the object with its table filled.
  CCrc32();
  virtual ~CCrc32() = default;
  CCrc32(const CCrc32&) = delete;
  CCrc32& operator=(const CCrc32&) = delete;

  // Fills the 256-entry table: entry b is b << 24 shifted left eight times, the polynomial XOR-ed
  // in after every shift whose outgoing bit was 1.
  void InitTable();

  // CRC of `length` bytes at `bytes`; 0 for length 0 (bytes may then be null).
  std::uint32_t Compute(const void* bytes, std::size_t length) const;

  // Continues a CRC over more bytes: Compute(a+b) == Update(Compute(a), b).
  std::uint32_t Update(std::uint32_t crc, const void* bytes, std::size_t length) const;

 private:
  std::uint32_t table_[256];
};

}  // namespace pellan3
