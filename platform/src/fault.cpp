#include "fault.h"

#include <atomic>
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

struct FaultRegistry {
  std::mutex lock;
  std::unordered_map<std::string, Fault> faults;
  std::unordered_map<std::string, std::size_t> counts;
};

FaultRegistry& Registry() {
  static auto* r = new FaultRegistry;
  return *r;
}

}  // namespace

std::optional<DWORD> TakeFault(const char* call) {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.counts[call];
  auto it = r.faults.find(call);
  if (it == r.faults.end()) return std::nullopt;
  Fault& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  DWORD error = f.error;
  if (--f.times <= 0) r.faults.erase(it);
  return error;
}

}  // namespace winsim::internal

namespace winsim::test {

void InjectFault(std::string_view call, DWORD error, int times, int skip) {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.faults[std::string(call)] = internal::Fault{error, times, skip};
}

void ClearFaults() {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.faults.clear();
}

std::size_t CallCount(std::string_view call) {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.counts.find(std::string(call));
  return it == r.counts.end() ? 0 : it->second;
}

void ResetCallCounts() {
  auto& r = internal::Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.counts.clear();
}

}  // namespace winsim::test
