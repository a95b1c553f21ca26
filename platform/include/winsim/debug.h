// Debug output of the simulated machine: OutputDebugString goes to a process-wide sink that tests
// read back. Thread-safe.
#pragma once

#include <string>

#include "winsim/types.h"

// Appends the text (null is ignored) to the debug sink.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(const char* text);  // UTF-8 text
// Whether a debugger is attached to this process: FALSE unless a test says otherwise.
BOOL IsDebuggerPresent();

namespace winsim::test {
// Everything written since the last ClearDebugOutput, in order.
std::u16string DebugOutput();
void ClearDebugOutput();
// Makes IsDebuggerPresent answer `present`.
void SetDebuggerPresent(bool present);
}  // namespace winsim::test
