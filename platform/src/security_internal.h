// Internal: what other parts of the platform ask of token handles. Thread-safe.
#pragma once

#include "winsim/types.h"

namespace winsim::internal {
// The process id a token handle belongs to, and the access it was opened with (*access, when
// given); 0 when the handle is no token handle.
DWORD TokenProcessId(HANDLE token, DWORD* access);
}  // namespace winsim::internal
