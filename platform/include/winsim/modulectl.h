// Test control of loaded modules: make a module or a single exported entry absent, to exercise the
// paths that cope with a missing library or entry (works for the system's own DLLs and for files).
// Used by tests and the host program only. Thread-safe.
#pragma once

#include <string_view>

namespace winsim::test {

// While hidden, loading a module of that file name ("winmm.dll", "Sfc.dll"; ".dll" added when the
// name has no extension; compared without case) fails with ERROR_MOD_NOT_FOUND, and
// GetModuleHandleW does not find it.
void SetModuleHidden(std::string_view fileName, bool hidden);

// While hidden, GetProcAddress of `entry` in a module of that file name fails with
// ERROR_PROC_NOT_FOUND.
void SetModuleEntryHidden(std::string_view fileName, std::string_view entry, bool hidden);

// Shows every hidden module and entry again.
void ClearHiddenModules();

}  // namespace winsim::test
