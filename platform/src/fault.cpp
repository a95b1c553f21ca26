#include "fault.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winsim/testctl.h"

namespace winsim::internal {
namespace {

struct Fault {
  DWORD error = 0;
  int times = 0;
  int skip = 0;
};

using Counter = std::atomic<std::size_t>;

// Every call of the platform enters here, from every thread, while faults are armed only by
// tests: counting takes no lock (a counter per call name, found once per thread), and while no
// fault is armed nothing else is looked at.
struct FaultRegistry {
  std::mutex lock;
  std::unordered_map<std::string, Fault> faults;
  std::atomic<std::size_t> armed{0};  // faults.size(), readable without the lock
  std::unordered_map<std::string, std::unique_ptr<Counter>> counts;  // never shrinks: threads keep pointers

  Counter& CounterLocked(const std::string& call) {
    auto& counter = counts[call];
    if (!counter) counter = std::make_unique<Counter>(0);
    return *counter;
  }
};

FaultRegistry& Registry() {
  static auto* r = new FaultRegistry;
  return *r;
}

// This thread's counters by the address of the call's name (a string literal at every call site):
// a small open-addressed table of plain data, so that it needs no destruction and serves calls
// made while the thread's other objects are destroyed. Names beyond its room are found under the
// lock each time.
struct KnownCounters {
  static constexpr std::size_t kSlots = 512;
  const char* names[kSlots];
  Counter* counters[kSlots];
};

Counter& CounterOf(FaultRegistry& r, const char* call) {
  thread_local KnownCounters known{};
  const std::size_t start = (reinterpret_cast<std::uintptr_t>(call) >> 3) % KnownCounters::kSlots;
  for (std::size_t probe = 0; probe < 8; ++probe) {
    const std::size_t slot = (start + probe) % KnownCounters::kSlots;
    if (known.names[slot] == call) return *known.counters[slot];
    if (known.names[slot] == nullptr) {
      std::lock_guard<std::mutex> guard(r.lock);
      known.counters[slot] = &r.CounterLocked(call);
      known.names[slot] = call;
      return *known.counters[slot];
    }
  }
  std::lock_guard<std::mutex> guard(r.lock);
  return r.CounterLocked(call);
}

}  // namespace

std::optional<DWORD> TakeFault(const char* call) {
  auto& r = Registry();
  CounterOf(r, call).fetch_add(1, std::memory_order_relaxed);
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
  auto it = r.counts.find(std::string(call));
  return it == r.counts.end() ? 0 : it->second->load(std::memory_order_relaxed);
}

void ResetCallCounts() {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto& [call, counter] : r.counts) counter->store(0, std::memory_order_relaxed);
}

}  // namespace winsim::test
