// Test control of the simulated machine: create and seed a machine, change its facts, inject
// failures into named calls and count what was called. Used by tests and the host program, never
// by the engine itself. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

namespace winsim::test {

struct Setting {
  std::string section;
  std::string key;
  std::string value;
};

// Creates a fresh machine in hostDir (emptied first when it exists), writes machine.ini with the
// default facts overridden by `settings`, lays out the standard folders (Windows, System32,
// SysWOW64, Program Files, ProgramData, the user's profile, Temp) and selects the machine.
bool CreateMachine(const std::string& hostDir, const std::vector<Setting>& settings = {});

// Changes one machine fact now (kept in memory and written to machine.ini).
void SetMachineSetting(std::string_view section, std::string_view key, std::string_view value);

// Makes the next `times` calls of `call` (after `skip` successful ones) fail with `error`.
// `call` is the Windows name of the call ("CreateFileW", "RegOpenKeyExW", ...).
void InjectFault(std::string_view call, DWORD error, int times = 1, int skip = 0);
void ClearFaults();

// How often a named call was entered since the last ResetCallCounts.
std::size_t CallCount(std::string_view call);
void ResetCallCounts();

}  // namespace winsim::test
