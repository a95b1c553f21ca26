#include "config/ApkModelReadiness.h"

#include <atomic>

namespace pellan3 {
namespace {

std::atomic<ReadinessProbe>& FeatureProbe() {
  static std::atomic<ReadinessProbe> probe{nullptr};
  return probe;
}

std::atomic<ReadinessProbe>& VyxProbe() {
  static std::atomic<ReadinessProbe> probe{nullptr};
  return probe;
}

bool Ask(const std::atomic<ReadinessProbe>& slot) {
  const ReadinessProbe probe = slot.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

}  // namespace

bool FeatureLibraryInitialised() { return Ask(FeatureProbe()); }
bool CloudQueryHasVyxEntries() { return Ask(VyxProbe()); }
void SetFeatureLibraryProbe(ReadinessProbe probe) { FeatureProbe().store(probe, std::memory_order_release); }
void SetCloudQueryVyxProbe(ReadinessProbe probe) { VyxProbe().store(probe, std::memory_order_release); }

}  // namespace pellan3
