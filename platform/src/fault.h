// Internal: fault injection and call counting behind the test-control API.
#pragma once

#include <optional>

#include "winsim/types.h"

namespace winsim::internal {
// Counts one entry into `call` and answers the injected error when a fault is armed for it.
// A call that gets an error sets it as last error and fails the way the real call would.
// `call` is a string literal (its address names the call's counter on each thread).
std::optional<DWORD> TakeFault(const char* call);
}  // namespace winsim::internal
