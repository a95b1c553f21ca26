#include "config/ApkModelReadiness.h"

#include <atomic>

#include "core/FeatureLibBinding.h"

namespace pellan3 {
namespace {

std::atomic<ReadinessProbe>& VyxProbe() {
  static std::atomic<ReadinessProbe> probe{nullptr};
  return probe;
}

bool Ask(const std::atomic<ReadinessProbe>& slot) {
  const ReadinessProbe probe = slot.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

}  // namespace

bool FeatureLibraryInitialised() { return FeatureLibBinding::Instance().Ready(); }
bool CloudQueryHasVyxEntries() { return Ask(VyxProbe()); }
void SetCloudQueryVyxProbe(ReadinessProbe probe) { VyxProbe().store(probe, std::memory_order_release); }

}  // namespace pellan3
