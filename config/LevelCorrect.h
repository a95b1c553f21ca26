// The level-correction test that the level-correction engine and the dispatch check
// "CheckLevelCorrect" share: does the script engine's verdict ask for the item's level to be
// corrected. A pure function of the item: safe from any thread that may use it.
#pragma once

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kLevelCorrectSourceEngine = 23;     // the script engine
inline constexpr DWORD kLevelCorrectThreatId = 2065;

// True when the item has a result record of engine 23 whose threat identifier is 2065 and whose
// result flags have bit 0x1, and its file information reports the pre-snapshot level -1 (no
// level taken before). False for a null item, an item without such a record or without file
// information, and otherwise.
bool NeedsLevelCorrect(IDSScanResultItem* item);

}  // namespace pellan3
