// One heap block for objects that are always made together but may die apart (a scan item and
// its own file information): one allocation instead of one per object. Each object is destroyed
// in place on its own last release and then reports it; after the last report the block is given
// back. The next Make (on any thread) takes given-back blocks of its size again instead of asking
// the heap: items are made by the scan thread at a high rate and mostly die on pool workers, and
// reusing their blocks spares the scan thread a heap allocation and a free for every item (the
// heap is slow with blocks freed in bulk and then asked for one by one). Blocks of another size
// are freed. Reports may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace pellan3 {

class alignas(std::max_align_t) SharedAllocation {
 public:
  // A block with `bytes` of room for `parts` objects; null when memory runs out.
  static SharedAllocation* Make(std::size_t bytes, int parts) {
    if (SharedAllocation* block = TakeSpare(bytes)) {
      block->parts_.store(parts, std::memory_order_relaxed);
      block->nextGivenBack_ = nullptr;
      return block;
    }
    void* memory = ::operator new(sizeof(SharedAllocation) + bytes, std::nothrow);
    return memory != nullptr ? new (memory) SharedAllocation(bytes, parts) : nullptr;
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

  // Frees every block given back so far and not yet taken again (also called when a scan ends,
  // so that none stays).
  static void FreeGivenBack() {
    std::lock_guard<std::mutex> guard(spareLock_);
    FreeList(spare_);
    spare_ = nullptr;
    FreeList(givenBack_.exchange(nullptr, std::memory_order_acquire));
  }

 private:
  SharedAllocation(std::size_t bytes, int parts) : bytes_(bytes), parts_(parts) {}
  ~SharedAllocation() = default;

  // A given-back block with `bytes` of room, or null. The given-back list is taken all at once
  // into the spare list, which only makers touch, under their own lock: no block is ever taken
  // off the lock-free list alone, so no thread can see a block leave and come back under it.
  static SharedAllocation* TakeSpare(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(spareLock_);
    if (spare_ == nullptr) spare_ = givenBack_.exchange(nullptr, std::memory_order_acquire);
    while (spare_ != nullptr) {
      SharedAllocation* block = spare_;
      spare_ = block->nextGivenBack_;
      if (block->bytes_ == bytes) return block;
      Free(block);
    }
    return nullptr;
  }

  static void Free(SharedAllocation* block) {
    block->~SharedAllocation();
    ::operator delete(static_cast<void*>(block));
  }

  static void FreeList(SharedAllocation* block) {
    while (block != nullptr) {
      SharedAllocation* next = block->nextGivenBack_;
      Free(block);
      block = next;
    }
  }

  const std::size_t bytes_;
  std::atomic<int> parts_;
  SharedAllocation* nextGivenBack_ = nullptr;
  // Blocks whose objects are all gone, newest first (pushed from any thread).
  static inline std::atomic<SharedAllocation*> givenBack_{nullptr};
  // Given-back blocks a maker has taken over and not used yet.
  static inline std::mutex spareLock_;
  static inline SharedAllocation* spare_ = nullptr;
  // What is still given back when the module goes.
  struct FreeWhenUnloaded {
    ~FreeWhenUnloaded() { FreeGivenBack(); }
  };
  static inline FreeWhenUnloaded freeWhenUnloaded_;
};

}  // namespace pellan3
