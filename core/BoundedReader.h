// A bounded view of outside bytes (driver lists, PE images, signature blobs): every read names
// its offset and length, is checked in 64-bit arithmetic against the view's end, and fails rather
// than reading past it. Reads are little-endian. A value type over memory it does not own; safe
// to use from any thread that owns the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pellan3 {

class BoundedReader {
 public:
  BoundedReader(const void* data, std::uint64_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(data == nullptr ? 0 : size) {}

  std::uint64_t size() const { return size_; }
  // Whether [offset, offset + length) lies inside the view (an empty range at the end does).
  bool Fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The bytes at offset when `length` of them fit; null otherwise.
  const std::uint8_t* At(std::uint64_t offset, std::uint64_t length) const {
    return Fits(offset, length) ? data_ + offset : nullptr;
  }
  bool U16(std::uint64_t offset, std::uint16_t* value) const { return Read(offset, value); }
  bool U32(std::uint64_t offset, std::uint32_t* value) const { return Read(offset, value); }
  bool U64(std::uint64_t offset, std::uint64_t* value) const { return Read(offset, value); }
  // A 32-bit or 64-bit unsigned field, widened.
  bool Word(std::uint64_t offset, bool wide, std::uint64_t* value) const {
    if (wide) return U64(offset, value);
    std::uint32_t narrow = 0;
    if (!U32(offset, &narrow)) return false;
    *value = narrow;
    return true;
  }

 private:
  template <class T>
  bool Read(std::uint64_t offset, T* value) const {
    const std::uint8_t* p = At(offset, sizeof(T));
    if (p == nullptr) return false;
    std::memcpy(value, p, sizeof(T));
    return true;
  }

  const std::uint8_t* data_;
  std::uint64_t size_;
};

}  // namespace pellan3
