// Internal: the entries of the system's own DLLs. Each part of the platform that provides an
// entry of "kernel32", "ntdll", "shlwapi", ... adds it here; the union is registered as the
// pseudo-module, so parts never replace one another's entries.
#pragma once

#include <string_view>
#include <vector>

#include "module_internal.h"

namespace winsim::internal {
// Adds entries to the system DLL `name` (".dll" added when it has no extension) and registers
// it again with every entry added so far. An entry added again under the same name or ordinal
// replaces the earlier one.
void AddSystemDllEntries(std::string_view name, const std::vector<PseudoEntry>& entries);
}  // namespace winsim::internal
