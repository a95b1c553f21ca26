// For fuzz targets whose readers go through the base library (XML, decompression): installs the
// engine's own module and the base library's two stand-ins into the deepscan folder of the
// current machine and binds them. A target cannot run without them, so a failure aborts.
#pragma once

#include <cstdlib>

#include "core/BaseLibrary.h"
#include "support/suite_install.h"

namespace pellan3::testing {

inline void BindBaseLibraryOrAbort() {
  if (InstallSelfModule() == nullptr) std::abort();
  if (InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty()) std::abort();
  if (InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty()) std::abort();
  if (BaseLibraryLoad() != 1) std::abort();
}

}  // namespace pellan3::testing
