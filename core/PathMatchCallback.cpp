/*
 * Holds one atomic callback pointer, initially null, and hands out its address.
 */
#include "core/PathMatchCallback.h"

namespace pellan3 {

std::atomic<PathMatchCallback>* GetPathMatchCallbackSlot() {
  static std::atomic<PathMatchCallback> slot{nullptr};
  return &slot;
}

}  // namespace pellan3
