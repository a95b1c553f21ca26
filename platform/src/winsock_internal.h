// Internal: the address-text parser shared by inet_addr and the resolver.
#pragma once

#include <optional>

#include "winsim/types.h"

namespace winsim::internal {
// The address of IPv4 text in inet_addr's notations (network byte order); nothing when the text
// is null, empty or malformed. Unlike inet_addr, "255.255.255.255" is told apart from bad text.
std::optional<ULONG> ParseIpv4Text(const char* text);
}  // namespace winsim::internal
