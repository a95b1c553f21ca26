/*
 * Keeps two maps keyed by stage id, tick counts and values, behind one lock. Record fills both
 * within a single hold, so Lookup cannot pair the tick of one call with the value of another.
 */
#include "report/StatsRegistry.h"

namespace pellan3 {
namespace {

StatsRegistry& Registry() {
  static StatsRegistry registry;
  return registry;
}
// Made when the library is loaded, so the first recording thread never races its construction.
[[maybe_unused]] const bool g_registryMadeAtLoad = (Registry(), true);

}  // namespace

StatsRegistry& StatsRegistry::Instance() { return Registry(); }

void StatsRegistry::Record(DWORD stageId, DWORD tickCount, DWORD value) {
  _BaseModule::CAutoLocker hold(&lock_);
  ticks_[stageId] = tickCount;
  values_[stageId] = value;
}

std::optional<std::pair<DWORD, DWORD>> StatsRegistry::Lookup(DWORD stageId) const {
  _BaseModule::CAutoLocker hold(&lock_);
  const auto tick = ticks_.find(stageId);
  // The tick map alone decides whether a stage is known; a missing value would read as 0.
  if (tick == ticks_.end()) return std::nullopt;
  const auto value = values_.find(stageId);
  return std::make_pair(tick->second, value != values_.end() ? value->second : 0);
}

void StatsRegistry::Clear() {
  _BaseModule::CAutoLocker hold(&lock_);
  ticks_.clear();
  values_.clear();
}

}  // namespace pellan3
