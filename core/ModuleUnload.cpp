/*
 * Keeps a mutex-guarded stack of clean-up functions: registration pushes onto the back, and the
 * unload run pops from the back until the list is empty.
 */
#include "core/ModuleUnload.h"

#include <mutex>
#include <vector>

namespace pellan3 {
namespace {

std::mutex g_lock;
// Built on first use, so a registration made during another file's static initialisation still
// finds a constructed vector.
std::vector<UnloadCleanUp>& CleanUps() {
  static std::vector<UnloadCleanUp> cleanUps;
  return cleanUps;
}

}  // namespace

void RegisterUnloadCleanUp(UnloadCleanUp cleanUp) {
  if (cleanUp == nullptr) return;
  std::lock_guard<std::mutex> hold(g_lock);
  CleanUps().push_back(cleanUp);
}

void RunUnloadCleanUps() {
  for (;;) {
    UnloadCleanUp next = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (CleanUps().empty()) return;
      next = CleanUps().back();
      CleanUps().pop_back();
    }
    next();  // outside the lock: a clean-up may register another
  }
}

}  // namespace pellan3
