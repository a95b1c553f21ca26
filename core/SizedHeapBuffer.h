// An owned heap block that remembers its size in bytes. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>

namespace pellan3 {

class SizedHeapBuffer {
 public:
  SizedHeapBuffer() = default;
  ~SizedHeapBuffer() { Free(); }
  SizedHeapBuffer(const SizedHeapBuffer&) = delete;
  SizedHeapBuffer& operator=(const SizedHeapBuffer&) = delete;

  // Frees the held block and allocates `size` bytes (contents undefined). Answers the block and
  // records the size; on allocation failure answers null and the size stays 0.
  void* Allocate(std::size_t size);
  // Frees the block; pointer and size become 0.
  void Free();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pellan3
