#include "winsim/heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "fault.h"
#include "winsim/error.h"

namespace winsim::internal {
namespace {

// Blocks larger than this are refused as out of memory rather than handed to the allocator.
constexpr SIZE_T kLargestBlock = SIZE_T{1} << 36;

// The one heap of the process. Blocks come from the C allocator; the table keeps their sizes in
// address order, which is the walk order.
struct ProcessHeap {
  std::recursive_mutex lock;
  std::map<std::uintptr_t, SIZE_T> blocks;
  // HeapLock nesting per thread is tracked by the mutex itself; this counts the holds by HeapLock
  // so HeapUnlock without a HeapLock can be refused.
  std::map<std::thread::id, int> explicitHolds;
};

ProcessHeap& Heap() {
  static auto* heap = new ProcessHeap;  // never destroyed: modules may free blocks at exit
  return *heap;
}

bool IsProcessHeap(HANDLE heap) { return heap == static_cast<HANDLE>(&Heap()); }

std::uintptr_t Address(LPCVOID block) { return reinterpret_cast<std::uintptr_t>(block); }

bool Fault(const char* call) {
  if (auto e = TakeFault(call)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

}  // namespace
}  // namespace winsim::internal

using namespace winsim::internal;

HANDLE GetProcessHeap() { return static_cast<HANDLE>(&Heap()); }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (Fault("HeapAlloc")) return nullptr;
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > kLargestBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes == 0 ? 1 : bytes)
                                           : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  h.blocks[Address(block)] = bytes;
  return block;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
  if (Fault("HeapReAlloc")) return nullptr;
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  auto it = block == nullptr ? h.blocks.end() : h.blocks.find(Address(block));
  if (it == h.blocks.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const SIZE_T old = it->second;
  if (bytes <= old) {  // shrinking always stays in place
    it->second = bytes;
    return block;
  }
  if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) || bytes > kLargestBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* moved = std::malloc(bytes);
  if (moved == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(moved, block, old);
  if (flags & HEAP_ZERO_MEMORY) std::memset(static_cast<BYTE*>(moved) + old, 0, bytes - old);
  h.blocks.erase(it);
  std::free(block);
  h.blocks[Address(moved)] = bytes;
  return moved;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (Fault("HeapFree")) return FALSE;
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (block == nullptr) return TRUE;
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  auto it = h.blocks.find(Address(block));
  if (it == h.blocks.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  h.blocks.erase(it);
  std::free(block);
  return TRUE;
}

SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID block) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<SIZE_T>(-1);
  }
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  auto it = h.blocks.find(Address(block));
  if (it == h.blocks.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  return it->second;
}

BOOL HeapLock(HANDLE heap) {
  if (Fault("HeapLock")) return FALSE;
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& h = Heap();
  h.lock.lock();
  ++h.explicitHolds[std::this_thread::get_id()];
  return TRUE;
}

BOOL HeapUnlock(HANDLE heap) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& h = Heap();
  // Only the holder can find its own count non-zero, so reading it without the lock is safe for
  // the caller's own entry; the map itself changes only under the lock.
  std::unique_lock<std::recursive_mutex> guard(h.lock, std::try_to_lock);
  auto it = guard.owns_lock() ? h.explicitHolds.find(std::this_thread::get_id()) : h.explicitHolds.end();
  if (it == h.explicitHolds.end() || it->second == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--it->second == 0) h.explicitHolds.erase(it);
  h.lock.unlock();  // the HeapLock hold; the guard gives back its own
  return TRUE;
}

BOOL HeapWalk(HANDLE heap, LPPROCESS_HEAP_ENTRY entry) {
  if (Fault("HeapWalk")) return FALSE;
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  auto it = entry->lpData == nullptr ? h.blocks.begin() : h.blocks.upper_bound(Address(entry->lpData));
  if (it == h.blocks.end()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  std::memset(entry, 0, sizeof *entry);
  entry->lpData = reinterpret_cast<LPVOID>(it->first);
  entry->cbData = static_cast<DWORD>(it->second > 0xFFFFFFFFu ? 0xFFFFFFFFu : it->second);
  entry->cbOverhead = 0;
  entry->iRegionIndex = 0;
  entry->wFlags = PROCESS_HEAP_ENTRY_BUSY;
  return TRUE;
}

namespace winsim::test {
SIZE_T HeapBlockCount() {
  auto& h = Heap();
  std::lock_guard<std::recursive_mutex> guard(h.lock);
  return h.blocks.size();
}
}  // namespace winsim::test
