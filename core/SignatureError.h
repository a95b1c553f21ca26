// The last low-level error of the module signature check, kept per thread in the thread's shared
// error record (core/ErrorTrace.h): the two recording calls forward to it, and LastSignatureError
// reads it back for tests. Each thread sees only its own record.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Library error codes of the signature check.
inline constexpr DWORD kSignatureErrorMalformed = 1;        // malformed data or short read
inline constexpr DWORD kSignatureErrorNoEntry = 2;          // certificate entry not found
inline constexpr DWORD kSignatureErrorEntryTooLarge = 5;    // entry larger than the buffer
inline constexpr DWORD kSignatureErrorZeroRange = 8;        // zero-filled range above 32 KiB
inline constexpr DWORD kSignatureErrorTooManyEntries = 16;  // more than 256 certificate entries
inline constexpr DWORD kSignatureErrorDigest = 17;          // a digest update was refused

struct SignatureErrorRecord {
  bool win32 = false;  // true: `code` is a Win32 last error; false: a library error code
  DWORD code = 0;      // 0: nothing recorded
};

// Records a library error code for the calling thread.
void RecordSignatureError(DWORD libraryCode);
// Records the calling thread's current Win32 last error.
void RecordSignatureWin32Error();
// The calling thread's last record; ClearSignatureError resets it.
SignatureErrorRecord LastSignatureError();
void ClearSignatureError();

}  // namespace pellan3
