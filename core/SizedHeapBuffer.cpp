#include "core/SizedHeapBuffer.h"

#include <cstdlib>

namespace pellan3 {

void* SizedHeapBuffer::Allocate(std::size_t size) {
  Free();
  // malloc(0) may answer null; a zero-byte block still counts as allocated.
  data_ = std::malloc(size == 0 ? 1 : size);
  size_ = data_ ? size : 0;
  return data_;
}

void SizedHeapBuffer::Free() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace pellan3
