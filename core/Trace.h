// Trace lines of the library, written through the base library's trace function:
// "[md=<module>][op=<operation>][e=<error>]<message>" (no op field for operation 0).
// No state: safe from any thread.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Units of the line buffer, and of the message room of an over-long line.
inline constexpr unsigned kTraceLineUnits = 520;
inline constexpr unsigned kTraceLongMessageUnits = 4096;

// Builds one line and writes it with BaseTraceWrite. Answers the write's result; E_FAIL for module
// 0 (nothing written) or when the long buffer cannot be had; the formatter's error (nothing
// written) for a bad format. A message that does not fit the 520-unit line is formatted into 4,096
// units after the prefix (at most 4,095 characters). `format` may be null (no message).
HRESULT TraceModuleEvent(DWORD module, DWORD operation, DWORD error, const char16_t* format, ...);

// Module of the initialisation trace.
inline constexpr DWORD kTraceModuleInit = 8;

// The initialisation failure line: module 8, operation 1; with no system error (0) the error
// 0xE0210000 + operation and no message, else 0xE0810000 + operation and "[se=<system error>]".
// `operation` is a 16-bit step number. Answers TraceModuleEvent's result.
HRESULT TraceSysError(WORD operation, DWORD systemError);

}  // namespace pellan3
