// One heap block for objects that are always made together but may die apart (a scan item and
// its own file information): one allocation and one free instead of one per object. Each object
// is destroyed in place on its own last release and then reports it; the block is freed after the
// last report. Reports may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace pellan3 {

class alignas(std::max_align_t) SharedAllocation {
 public:
  // A block with `bytes` of room for `parts` objects; null when memory runs out.
  static SharedAllocation* Make(std::size_t bytes, int parts) {
    void* memory = ::operator new(sizeof(SharedAllocation) + bytes, std::nothrow);
    return memory != nullptr ? new (memory) SharedAllocation(parts) : nullptr;
  }
  SharedAllocation(const SharedAllocation&) = delete;
  SharedAllocation& operator=(const SharedAllocation&) = delete;

  // The room after the header, aligned for any object.
  void* Room() { return this + 1; }

  // One object placed in the room has been destroyed; the last one frees the block.
  void PartDestroyed() {
    if (parts_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~SharedAllocation();
    ::operator delete(static_cast<void*>(this));
  }

 private:
  explicit SharedAllocation(int parts) : parts_(parts) {}
  ~SharedAllocation() = default;

  std::atomic<int> parts_;
};

}  // namespace pellan3
