// The progress record a host receives with message 1 (its lparam): which enumerator or pass, the
// current path and the percentages. Plain data, valid only during the message.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// The lparam of host message 1. Zeroed by the controller before the meter fills it; a record the
// meter does not fill goes to the host all zero. Fields in their fixed order, pointers
// pointer-sized.
struct ProgressRecord {
  DWORD type;          // the enumerator type; 50 the package pass, 51 the large-file pass
  LPCWSTR path;        // the current path, valid only during the message
  DWORD kind;          // 100 for item progress; the pass message (123, 125, 153, 154)
  WORD percent;        // of that enumerator, or of the current pass
  WORD reserved1;      // 0
  DWORD doneWeight;    // the meter's done weight
  WORD overall;        // the overall percentage
  WORD reserved2;      // 0
};

}  // namespace pellan3
