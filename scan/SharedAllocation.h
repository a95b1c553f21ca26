// One heap block for objects that are always made together but may die apart (a scan item and
// its own file information): one allocation and one free instead of one per object. Each object
// is destroyed in place on its own last release and then reports it; after the last report the
// block is given back, and the next Make (on any thread) frees every block given back so far.
// Items are made by the scan thread and mostly die on pool workers: freeing them where they are
// made keeps the workers and the scan thread from queuing on the allocator's lock for every item.
// Reports may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace pellan3 {

class alignas(std::max_align_t) SharedAllocation {
 public:
  // A block with `bytes` of room for `parts` objects; null when memory runs out.
  static SharedAllocation* Make(std::size_t bytes, int parts) {
    FreeGivenBack();
    void* memory = ::operator new(sizeof(SharedAllocation) + bytes, std::nothrow);
    return memory != nullptr ? new (memory) SharedAllocation(parts) : nullptr;
  }
  SharedAllocation(const SharedAllocation&) = delete;
  SharedAllocation& operator=(const SharedAllocation&) = delete;

  // The room after the header, aligned for any object.
  void* Room() { return this + 1; }

  // One object placed in the room has been destroyed; the last one gives the block back.
  void PartDestroyed() {
    if (parts_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SharedAllocation* head = givenBack_.load(std::memory_order_relaxed);
    do {
      nextGivenBack_ = head;
    } while (!givenBack_.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  }

  // Frees every block given back so far (also called when a scan ends, so that none stays).
  static void FreeGivenBack() {
    // Taken all at once: no block is ever taken off the list alone, so no other thread can see
    // a block leave and come back under it.
    SharedAllocation* block = givenBack_.exchange(nullptr, std::memory_order_acquire);
    while (block != nullptr) {
      SharedAllocation* next = block->nextGivenBack_;
      block->~SharedAllocation();
      ::operator delete(static_cast<void*>(block));
      block = next;
    }
  }

 private:
  explicit SharedAllocation(int parts) : parts_(parts) {}
  ~SharedAllocation() = default;

  std::atomic<int> parts_;
  SharedAllocation* nextGivenBack_ = nullptr;
  // Blocks whose objects are all gone, newest first.
  static inline std::atomic<SharedAllocation*> givenBack_{nullptr};
  // What is still given back when the module goes.
  struct FreeWhenUnloaded {
    ~FreeWhenUnloaded() { FreeGivenBack(); }
  };
  static inline FreeWhenUnloaded freeWhenUnloaded_;
};

}  // namespace pellan3
