// Internal: thread start and end notifications, delivered to every loaded module that exports
// DllMain (DLL_THREAD_ATTACH / DLL_THREAD_DETACH), as Windows does for threads it creates.
#pragma once

namespace winsim::internal {
void NotifyThreadAttach();
void NotifyThreadDetach();
}  // namespace winsim::internal
