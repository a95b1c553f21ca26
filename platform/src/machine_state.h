// Internal: the selected machine's settings, shared by every part of the platform.
#pragma once

#include <cstdint>
#include <string>

namespace winsim::internal {
// Increases whenever the machine or one of its settings changes, so caches derived from the
// settings (environment, drive map, version facts) know to rebuild.
std::uint64_t MachineGeneration();
// Increases only when a machine is selected (not when a setting changes), so state that test
// control scripts for one machine (resolver answers, physical drives) is dropped with it.
std::uint64_t MachineSelection();
// Selects PELLAN3_MACHINE on first use when nothing was selected; true when a machine is selected.
bool EnsureMachine();
}  // namespace winsim::internal
