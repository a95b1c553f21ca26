// The simulated machine lives in a host folder, the machine root. Its facts (OS version, WOW64,
// drives, UI language, code page, host executable path, environment) are settings in
// "<root>/machine.ini", read when the machine is selected.
//
// The machine is selected once per process: by UseMachine (host program, tests) or, on first use,
// from the environment variable PELLAN3_MACHINE. Selection and reads are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace winsim {

// Selects the machine rooted at hostRoot (an existing folder) and loads its settings.
// Returns false when the folder does not exist.
bool UseMachine(const std::string& hostRoot);

// Host path of the machine root; empty when no machine is selected.
std::string MachineRoot();

// A machine setting as UTF-8 text (sections and keys compare without regard to case).
std::optional<std::string> MachineSetting(std::string_view section, std::string_view key);
std::string MachineSettingOr(std::string_view section, std::string_view key, std::string_view fallback);
long long MachineSettingInt(std::string_view section, std::string_view key, long long fallback);

// Every (key, value) of a section, keys in their written spelling, ordered by key without regard
// to case; empty when the section is missing.
std::vector<std::pair<std::string, std::string>> MachineSection(std::string_view section);

}  // namespace winsim
