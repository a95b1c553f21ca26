// Loading the stand-in of the host's checker library ("ZorSafeChecker.dll") as a host has it
// loaded: installed into a folder of the test machine and loaded there, with its record of calls
// and its answer switches reachable.
#pragma once

#include <string>

#include "suite/zorsafechecker/zorsafechecker.h"
#include "support/suite_install.h"
#include "winsim/module.h"

namespace pellan3::testing {

// Where the engine looks for the checker: "Utils" in the suite folder.
inline std::u16string CheckerStandinFolder() { return std::u16string(kSuiteFolder) + u"\\Utils"; }

// Installs the stand-in into `folder` (created as needed) and loads it: its state, with *module
// the loaded module for the caller to free; null (and *module null) on failure.
inline zorsafechecker::State* LoadCheckerStandin(const std::u16string& folder, HMODULE* module) {
  *module = nullptr;
  const std::u16string path = InstallSuiteFile("ZorSafeChecker.dll", folder);
  if (path.empty()) return nullptr;
  *module = LoadLibraryW(path.c_str());
  if (*module == nullptr) return nullptr;
  auto state = reinterpret_cast<zorsafechecker::StandinStateFn>(GetProcAddress(*module, "StandinState"));
  return state != nullptr ? state() : nullptr;
}

}  // namespace pellan3::testing
