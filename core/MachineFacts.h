// The process-wide facts the foundation takes from the machine once and keeps: the WOW64 helper,
// the operating-system version, the system folder texts and the access-layer binding. On Windows
// the machine never changes under a process; a test process gives each test a new one.
#pragma once

namespace pellan3::testing {

// Returns every one of those objects to its first-use state for the current machine: the WOW64
// facts are asked again at once (they follow the machine's settings only), the rest is asked
// again at its next use. Not safe while other threads read them.
void ForgetMachineFacts();

}  // namespace pellan3::testing
