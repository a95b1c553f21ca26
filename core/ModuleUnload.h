// The clean-ups this module runs when it is unloaded, as a Windows module's runtime keeps them:
// a process-wide object registers its clean-up when it is made, and the module's detach runs them
// once, newest first. A module that is never unloaded (the process ends) runs none. Thread-safe.
#pragma once

namespace pellan3 {

using UnloadCleanUp = void (*)();

// Adds `cleanUp` to the module's list.
void RegisterUnloadCleanUp(UnloadCleanUp cleanUp);
// Runs and forgets every registered clean-up, newest first (the module is being unloaded). A
// clean-up registered while they run is run too.
void RunUnloadCleanUps();

}  // namespace pellan3
