// The PE header reader over kernel memory and the kernel image header digest (MD5 of a loaded
// module's headers with the image base cleared, so it does not depend on where the module was
// loaded), with the small pieces the PE debug-directory readers share: the growable buffer, the
// PE information record and the section-name joiner. No shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair/MemoryStreams.h"
#include "winsim/types.h"

namespace pellan3 {

// A byte buffer that grows on demand: Reserve(n) answers where n more bytes can be written.
class GrowBuffer {
 public:
  explicit GrowBuffer(std::size_t capacity) { data_.reserve(capacity); capacity_ = capacity; }
  std::uint8_t* Reserve(std::size_t n) {
    if (capacity_ - used_ < n) capacity_ = used_ + n;
    data_.resize(capacity_);
    return data_.data() + used_;
  }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  void SetUsed(std::size_t used) { used_ = used; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// The facts the PE debug-directory readers take from an image (1,304 bytes, byte-exact).
struct PeInfoRecord {
  std::uint32_t IsPe;
  std::uint32_t Is64;
  std::uint32_t TimeDateStamp;
  std::uint32_t CheckSum;
  char16_t DebugPath[260];
  char16_t DebugId[64];
  char SectionNames[128];
  std::uint8_t HeaderBytes[512];

  static void Clear(PeInfoRecord* record);
};
static_assert(sizeof(PeInfoRecord) == 1304);

// The section-name writer's limit inside the 128-byte field: names stop at 126 bytes, so ";" and
// the terminator always fit.
inline constexpr std::size_t kSectionNamesWriteLimit = 126;

// Appends the 8-byte section name (up to its first zero byte) and ";" to `text` at *position,
// then a terminator; nothing is written at or past byte 128 of the field.
void AppendSectionName(char* text, std::size_t* position, const std::uint8_t* name8);

// Reads the headers of the image behind `stream`: 1 with the header buffer (SizeOfHeaders bytes
// as read), the image-base field's offset and the 64-bit flag; 0 on any failure (a machine other
// than 0x14C or 0x8664, a header offset of 10 MiB or more, unread bytes).
int ReadPeHeaders(KernelMemStream* stream, std::vector<std::uint8_t>* headers, DWORD* imageBaseOffset, int* is64);

// The MD5 of the headers of the module at (low, high) of `size` bytes, with the image-base field
// zeroed; 1 on success, 0 otherwise.
int HashKernelImageHeaders(DWORD size, BYTE* digest16, DWORD addressLow, DWORD addressHigh);
// The same; any fault while reading gives 0.
int HashKernelImageHeadersGuarded(DWORD size, BYTE* digest16, DWORD addressLow, DWORD addressHigh);

}  // namespace pellan3
