#include "handles.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "winsim/error.h"
#include "winsim/handle.h"
#include "sync_internal.h"

namespace winsim::internal {
namespace {

// Every file, event and thread call looks its handle up, from every thread at once: the table is
// split in shards by handle value, each with its own lock, so that calls on different handles
// rarely meet. Values come from one counter and are never given out twice.
struct HandleTable {
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  };
  Shard shards[kShards];
  std::atomic<std::uintptr_t> next{0x100};

  Shard& ShardOf(std::uintptr_t value) { return shards[(value >> 2) % kShards]; }
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = Table();
  const std::uintptr_t value = t.next.fetch_add(4, std::memory_order_relaxed);
  auto& shard = t.ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  shard.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  auto& shard = Table().ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto it = shard.objects.find(value);
  return it == shard.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the table lock
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  auto& shard = Table().ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return false;
  doomed = std::move(it->second);
  shard.objects.erase(it);
  return true;
}

std::mutex& WaitLock() {
  static auto* m = new std::mutex;
  return *m;
}

std::condition_variable& WaitCondition() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

void NotifyWaiters() {
  { std::lock_guard<std::mutex> guard(WaitLock()); }
  WaitCondition().notify_all();
}

}  // namespace winsim::internal

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

BOOL CloseHandle(HANDLE handle) {
  if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return TRUE;
  if (!winsim::internal::RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL, DWORD options) {
  // The thread pseudo-handle duplicates into a real handle of the calling thread, as on Windows.
  auto object = source == GetCurrentThread() ? winsim::internal::CurrentThreadObject()
                                             : winsim::internal::LookupHandle(source);
  if (!object || target == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = winsim::internal::InsertHandle(object);
  if (options & DUPLICATE_CLOSE_SOURCE) winsim::internal::RemoveHandle(source);
  return TRUE;
}
