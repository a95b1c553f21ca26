// The process-wide value of the option "generic.offlinemode" (0 = off): written when the
// controller's options are set, read by the dispatch script's engine checks. Lock-free; any
// thread may read or write it.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// The option's current value; 0 until it is first set.
DWORD OfflineModeWord();

// Stores the option's value for the whole process (any 32-bit value; non-zero means on).
void SetOfflineModeWord(DWORD value);

}  // namespace pellan3
