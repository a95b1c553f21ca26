#include "fault.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "winsim/testctl.h"

namespace winsim::internal {
namespace {

struct Fault {
  DWORD error = 0;
  int times = 0;
  int skip = 0;
};

struct ThreadCounts;

// Every call of the platform enters here, from every thread, while faults are armed and counts
// read only by tests: each thread counts its calls in its own table, without a lock and without
// sharing a cache line with another thread, and while no fault is armed nothing else is looked at.
struct FaultRegistry {
  std::mutex lock;
  std::unordered_map<std::string, Fault> faults;
  std::atomic<std::size_t> armed{0};  // faults.size(), readable without the lock
  std::vector<ThreadCounts*> threads;  // the tables of the threads running now
  // Calls counted under the lock: those of ended threads, and those a thread's table had no room for.
  std::unordered_map<std::string, std::size_t> settled;
  // The totals at the last ResetCallCounts: counts only grow, a count is its total minus this.
  std::unordered_map<std::string, std::size_t> resetAt;

  std::size_t TotalLocked(const std::string& call) const;
};

FaultRegistry& Registry() {
  static auto* r = new FaultRegistry;
  return *r;
}

// Set once this thread's table is gone (plain data, valid while the thread's objects are destroyed).
thread_local bool t_countsGone = false;

// One thread's counts, by the address of the call's name (a string literal at every call site).
// Written by its thread only; read under the registry lock by CallCount.
struct ThreadCounts {
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kProbes = 8;
  std::atomic<const char*> names[kSlots] = {};
  std::atomic<std::size_t> counts[kSlots] = {};

  ThreadCounts() {
    auto& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads.push_back(this);
  }
  ~ThreadCounts() {
    auto& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      if (const char* name = names[slot].load(std::memory_order_relaxed)) r.settled[name] += counts[slot].load(std::memory_order_relaxed);
    r.threads.erase(std::find(r.threads.begin(), r.threads.end(), this));
    t_countsGone = true;
  }

  // Counts one call; false when the table has no room for a new name.
  bool Count(const char* call) {
    const std::size_t start = (reinterpret_cast<std::uintptr_t>(call) >> 3) % kSlots;
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
      const std::size_t slot = (start + probe) % kSlots;
      const char* name = names[slot].load(std::memory_order_relaxed);
      if (name == nullptr) names[slot].store(name = call, std::memory_order_release);
      if (name == call) {
        counts[slot].store(counts[slot].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  std::size_t CountOf(const std::string& call) const {
    std::size_t n = 0;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      const char* name = names[slot].load(std::memory_order_acquire);
      if (name != nullptr && call == name) n += counts[slot].load(std::memory_order_relaxed);
    }
    return n;
  }
};

std::size_t FaultRegistry::TotalLocked(const std::string& call) const {
  auto it = settled.find(call);
  std::size_t n = it == settled.end() ? 0 : it->second;
  for (const ThreadCounts* thread : threads) n += thread->CountOf(call);
  return n;
}

void CountCall(FaultRegistry& r, const char* call) {
  if (!t_countsGone) {
    thread_local ThreadCounts counts;
    if (counts.Count(call)) return;
  }
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.settled[call];
}

}  // namespace

std::optional<DWORD> TakeFault(const char* call) {
  auto& r = Registry();
  CountCall(r, call);
  if (r.armed.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.faults.find(call);
  if (it == r.faults.end()) return std::nullopt;
  Fault& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  DWORD error = f.error;
  if (--f.times <= 0) {
    r.faults.erase(it);
    r.armed.store(r.faults.size(), std::memory_order_release);
  }
  return error;
}

}  // namespace winsim::internal

namespace winsim::test {

void InjectFault(std::string_view call, DWORD error, int times, int skip) {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.faults[std::string(call)] = internal::Fault{error, times, skip};
  r.armed.store(r.faults.size(), std::memory_order_release);
}

void ClearFaults() {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.faults.clear();
  r.armed.store(0, std::memory_order_release);
}

std::size_t CallCount(std::string_view call) {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const std::string name(call);
  auto reset = r.resetAt.find(name);
  return r.TotalLocked(name) - (reset == r.resetAt.end() ? 0 : reset->second);
}

void ResetCallCounts() {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::unordered_set<std::string> names;
  for (const auto& [name, n] : r.settled) names.insert(name);
  for (const internal::ThreadCounts* thread : r.threads)
    for (const auto& slot : thread->names)
      if (const char* name = slot.load(std::memory_order_acquire)) names.emplace(name);
  for (const std::string& name : names) r.resetAt[name] = r.TotalLocked(name);
}

}  // namespace winsim::test
