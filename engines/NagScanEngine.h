// The pop-up software removal after a repair: one call loads "nagscan.dll" beside this library
// through the trusted loader, creates its remover, hands it the file and frees everything again.
// No state; safe from any thread (each call has its own remover).
#pragma once

#include "winsim/types.h"

namespace pellan3 {

class NagScanEngine {
 public:
  NagScanEngine() = delete;

  // Removes the pop-up software of the existing file `path` through the library's remover: 1
  // when the remove call succeeded; 0 for a null or missing path, a path of 1,040 characters or
  // more, a library or export that is missing, a remover that cannot be made or initialised, or
  // a failed remove call. The remover is uninitialised and released and the library freed on
  // every path that created them.
  static DWORD Remove(LPCWSTR path);
};

}  // namespace pellan3
