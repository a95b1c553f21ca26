/*
 * Gives callers one shared do-nothing recorder, so none needs a null test.
 */
#include "engines/KillFailStats.h"

namespace pellan3 {

IKillFailStats& DefaultKillFailStats() {
  // Built on the first call; C++11 makes that initialisation thread-safe, so callers need no lock
  // of their own.
  static NullKillFailStats recorder;
  return recorder;
}

}  // namespace pellan3
