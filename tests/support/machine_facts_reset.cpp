// Linked into every test program above the platform layer: the foundation's machine facts are
// forgotten with each test's machine.
#include "core/MachineFacts.h"
#include "support/machine_fixture.h"

namespace {
const bool registered = pellan3::testing::RegisterMachineFactsReset(&pellan3::testing::ForgetMachineFacts);
}  // namespace
