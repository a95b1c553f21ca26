/*
 * Builds a bracketed prefix and an optional message in one buffer and hands the line to
 * BaseTraceWrite. Both public functions end in TraceWithArgs, which tries a stack buffer first and
 * goes to the heap only for a message that does not fit.
 */
#include "core/Trace.h"

#include <cstdarg>
#include <new>

#include "core/BaseServices.h"
#include "core/FormatBounded.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

HRESULT TraceWithArgs(DWORD module, DWORD operation, DWORD error, const char16_t* format, va_list args) {
  if (module == 0) return E_FAIL;
  char16_t line[kTraceLineUnits] = {};
  HRESULT hr = operation != 0
                   ? FormatBoundedF(line, kTraceLineUnits, u"[md=%u][op=%u][e=%u]", module, operation, error)
                   : FormatBoundedF(line, kTraceLineUnits, u"[md=%u][e=%u]", module, error);
  if (FAILED(hr)) return hr;
  if (format == nullptr) return BaseTraceWrite(line);
  const std::size_t prefix = wcslen(line);
  va_list copy;
  // Formatting uses up an argument list, so each attempt works on its own copy and `args` stays
  // fresh for the second one.
  va_copy(copy, args);
  hr = FormatBounded(line + prefix, kTraceLineUnits - prefix, format, copy);
  va_end(copy);
  if (hr == S_OK) return BaseTraceWrite(line);
  // Only a lack of room is worth a second attempt; another formatter error ends here with nothing
  // written.
  if (hr != STRSAFE_E_INSUFFICIENT_BUFFER) return hr;

  char16_t* longLine = new (std::nothrow) char16_t[prefix + kTraceLongMessageUnits];
  if (longLine == nullptr) return E_FAIL;
  for (std::size_t i = 0; i < prefix; ++i) longLine[i] = line[i];
  va_copy(copy, args);
  FormatBounded(longLine + prefix, kTraceLongMessageUnits, format, copy);
  va_end(copy);
  // The second formatting's result is not looked at, so the terminator is set by hand and a cut
  // message is still written.
  longLine[prefix + kTraceLongMessageUnits - 1] = 0;
  hr = BaseTraceWrite(longLine);
  delete[] longLine;
  return hr;
}

}  // namespace

HRESULT TraceModuleEvent(DWORD module, DWORD operation, DWORD error, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = TraceWithArgs(module, operation, error, format, args);
  va_end(args);
  return hr;
}

HRESULT TraceSysError(WORD operation, DWORD systemError) {
  // Operation 5 gives error 0xE0210005 here, and 0xE0810005 with a system error.
  if (systemError == 0) return TraceModuleEvent(kTraceModuleInit, 1, 0xE0210000u + operation, nullptr);
  return TraceModuleEvent(kTraceModuleInit, 1, 0xE0810000u + operation, u"[se=%u]", systemError);
}

}  // namespace pellan3
