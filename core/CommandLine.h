// Command lines resolved to the program file they start: search path, App Paths registration and
// the unquoted "C:\Program Files\x.exe a" form. Safe from any thread.
#pragma once

#include <string>

#include "winsim/types.h"

namespace pellan3 {

// Finds the program that `commandLine` runs. On success answers true with *program the program's
// path, *fixedCommandLine the command line - unchanged, or rebuilt as "\"candidate\" rest" when an
// unquoted candidate had to be extended past separators - and *arguments the text after the
// program (each output may be null). When nothing is found answers false and clears the outputs.
//
// A quoted line is never split inside its quotes (a missing closing quote finds nothing).
// Otherwise the candidate ends at the first space, tab, comma, CR or LF and is extended to the
// next separator as long as nothing is found. A candidate is looked up on the search path
// (".exe" appended when it has no extension); a bare name is then looked up in the App Paths key
// of HKEY_LOCAL_MACHINE; a found directory counts as not found.
bool ResolveAppPath(LPCWSTR commandLine, std::u16string* program, std::u16string* fixedCommandLine,
                    std::u16string* arguments);

// Writes "\"program\"" or "\"program\" arguments" (leading white space of the arguments removed)
// for the program that ResolveAppPath finds, its short names expanded; answers true. Writes
// nothing and answers false when no program is found.
bool NormalizeCommandLine(LPCWSTR commandLine, std::u16string& out);

}  // namespace pellan3
