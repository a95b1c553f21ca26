// The process-wide slot of the engine library's text-matching callback, which the settings lists
// use to match paths against their patterns. Null until the engine-library binding stores it.
// The slot is atomic: any thread may read or set it.
#pragma once

#include <atomic>

#include "winsim/types.h"

namespace pellan3 {

// Non-zero when `text` matches `pattern`.
using PathMatchCallback = BOOL (*)(LPCWSTR text, LPCWSTR pattern);

// Address of the slot.
std::atomic<PathMatchCallback>* GetPathMatchCallbackSlot();

}  // namespace pellan3
