// Per-engine timing of engine task runs: run count, total, longest and shortest milliseconds per
// engine id, and the one-line text a host reads at the end of a scan over targets. The functions
// keep no state; a map is used by one thread at a time (the caller locks a shared one).
#pragma once

#include <map>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

struct EngineTimingRecord {
  DWORD count;
  DWORD totalMs;
  DWORD longestMs;
  DWORD shortestMs;
};

// Engine id -> record, in ascending id order; a record exists only after one run was added.
using EngineTimingMap = std::map<DWORD, EngineTimingRecord>;

// Adds one run of `milliseconds` to the engine's record (created with the run when missing).
// Sums wrap at 32 bits.
void EngineTimingAdd(EngineTimingMap& map, DWORD engineId, DWORD milliseconds);

// Adds every record of `source` into `destination`: counts and totals summed, the smaller
// shortest and the larger longest kept; records missing in `destination` are copied.
void EngineTimingMerge(const EngineTimingMap& source, EngineTimingMap& destination);

// "id,total,count,average,longest,shortest;" per record in id order, the average with two
// decimals (single precision); empty for an empty map.
std::u16string EngineTimingFormat(const EngineTimingMap& map);

}  // namespace pellan3
