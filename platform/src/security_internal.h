// Internal: what other parts of the platform ask of token handles. Thread-safe.
#pragma once

#include "winsim/types.h"

namespace winsim::internal {
// The process id a token handle belongs to, and the access it was opened with (*access, when
// given); 0 when the handle is no token handle.
DWORD TokenProcessId(HANDLE token, DWORD* access);
}  // namespace winsim::internal

namespace winsim::internal {
// Which identities a security descriptor lets open a named object, as a mask of
// IdentityBit(identity); every identity for a null descriptor, no DACL or a null DACL.
unsigned IdentitiesAllowedBy(const void* securityDescriptor);
unsigned IdentityBit(int identity);  // a test::Identity value
inline constexpr unsigned kAllIdentities = 0xF;
// Whether the current process's identity is in the mask.
bool CurrentIdentityAllowed(unsigned mask);
}  // namespace winsim::internal
