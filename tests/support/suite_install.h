// Installing built stand-ins and test modules into a test machine in the suite's folder layout:
// the engine library lives in "<suite>\\deepscan", the siblings it names "..\\x" beside it and the
// ones it names "..\\..\\x" in the suite folder.
#pragma once

#include <string>
#include <string_view>

#include "SuiteLayout.h"
#include "winsim/types.h"

namespace pellan3::testing {

using pellan3::suite::kDeepscanFolder;
using pellan3::suite::kSuiteFolder;

// Host path of a built stand-in ("zorbase.dll") or test module.
std::string BuiltSuiteFile(std::string_view fileName);

// Copies the built file `fileName` into the Windows folder (created as needed), under
// `targetName` when given. Returns the Windows path of the copy; empty on failure.
std::u16string InstallSuiteFile(std::string_view fileName, std::u16string_view windowsFolder,
                                std::u16string_view targetName = {});

// Installs a stand-in "pellan3.dll" into the deepscan folder, loads it and makes it the engine's
// own module (pellan3::SetSelfModule), so sibling paths resolve as in an installation.
// Returns the loaded module (null on failure).
HMODULE InstallSelfModule();

// Gives the installed module at the Windows path `path` the embedded version
// major.minor.build.revision (its ".winsim.version" record, winsim/versionres.h), written as a
// new file renamed over the old one. False when the file has no such record or cannot be written.
bool SetEmbeddedVersion(std::u16string_view path, unsigned major, unsigned minor, unsigned build, unsigned revision);

}  // namespace pellan3::testing
