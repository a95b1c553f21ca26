// Internal: the selected machine's settings, shared by every part of the platform.
#pragma once

#include <cstdint>
#include <string>

namespace winsim::internal {
// Increases whenever the machine or one of its settings changes, so caches derived from the
// settings (environment, drive map, version facts) know to rebuild.
std::uint64_t MachineGeneration();
// Selects PELLAN3_MACHINE on first use when nothing was selected; true when a machine is selected.
bool EnsureMachine();
}  // namespace winsim::internal
