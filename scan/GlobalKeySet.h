// The process-wide set of 32-bit record values item intake offers for type-180 items: the first
// item with a given value in a scan keeps its record mark, later ones lose it. Emptied when a scan
// over targets starts. Thread-safe: one lock guards the set.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Inserts `value` when absent. 1 when it was already present, 0 when it was inserted now.
DWORD GlobalKeySetInsertIfAbsent(DWORD value);
// Empties the set.
void GlobalKeySetClear();

}  // namespace pellan3
