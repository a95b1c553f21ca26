/*
 * Remembers the latest signature error separately for each thread, with a flag telling a Win32
 * error code from a library code.
 */
#include "report/SignatureError.h"

#include "winsim/error.h"

namespace pellan3 {
namespace {
thread_local SignatureErrorRecord t_lastError;
}  // namespace

void RecordSignatureError(DWORD libraryCode) { t_lastError = {false, libraryCode}; }

void RecordSignatureWin32Error() { t_lastError = {true, GetLastError()}; }

SignatureErrorRecord LastSignatureError() { return t_lastError; }

void ClearSignatureError() { t_lastError = {}; }

}  // namespace pellan3
