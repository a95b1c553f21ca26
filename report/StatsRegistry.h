// StatsRegistry: the process-wide stage timing registry. The controller's scan threads record, per
// stage id, the tick count and a counter value at the end of each stage; the registry only keeps
// them. Every call takes the registry's lock: safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <utility>

#include "core/Locks.h"
#include "winsim/types.h"

namespace pellan3 {

class StatsRegistry {
 public:
  // The process-wide registry, made when the library is loaded and kept until it is unloaded.
  static StatsRegistry& Instance();

  StatsRegistry() = default;
  StatsRegistry(const StatsRegistry&) = delete;
  StatsRegistry& operator=(const StatsRegistry&) = delete;

  // Sets the stage's tick count and value, inserting the stage when it is new.
  void Record(DWORD stageId, DWORD tickCount, DWORD value);
  // The stage's (tick count, value); none when the stage was never recorded.
  std::optional<std::pair<DWORD, DWORD>> Lookup(DWORD stageId) const;
  // Forgets every stage (for a fresh run in tests).
  void Clear();

 private:
  mutable _BaseModule::CCriticalSection lock_;
  std::map<DWORD, DWORD> ticks_;
  std::map<DWORD, DWORD> values_;
};

}  // namespace pellan3
