// System-folder forms of paths: short names expanded, System32 <-> SysNative as a WOW64 process
// sees them, driver and service image paths resolved under the Windows folder, and the Windows
// folder as a BSTR. Safe from any thread (the WOW64 answer is computed once per process).
#pragma once

#include <string>
#include <string_view>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// When the path holds '~', writes its long form into `buffer` through the access layer; true when
// that result is not empty and shorter than `bufferSize`. False (buffer untouched) without '~'.
bool ExpandShortPathName(LPCWSTR path, LPWSTR buffer, DWORD bufferSize);

// Whether this process runs under WOW64 (CWow64Helper::Instance().isWow64).
bool IsWow64ProcessCached();

// Always true. A path with '~' is first replaced by its long form (260 characters; when that fails,
// a copy cut at 259 characters). Then, in a WOW64 process whose system Windows directory W is
// known, a path that begins (without case) with W\fromName followed by '\\' or its end becomes
// W\toName followed by the rest; any other path is written unchanged. A null path writes "".
bool MapRedirectedSystemPath(LPCWSTR path, std::u16string& out, std::u16string_view fromName,
                             std::u16string_view toName);
// MapRedirectedSystemPath from "Sysnative" to "System32", and the reverse.
bool SysnativeToSystem32(LPCWSTR path, std::u16string& out);
bool System32ToSysnative(LPCWSTR path, std::u16string& out);

// The System32 form of a scan-result item's path when that path lies in the SysNative folder:
// false for a null item, an item whose property 23 (look past redirection) is VT_BOOL true, or a
// path that does not begin, without case, with the process's SysNative folder text (the system
// directory joined with "..\\sysnative\\" and canonicalised, built once); otherwise `out` is
// SysnativeToSystem32 of the path and the answer is its result. `out` is untouched on false.
bool ToSysnativePath(IDSScanResultItem* item, std::u16string& out);

// Turns a driver or service image path in any of its registry forms into a full path under the
// Windows directory `windowsDir`:
//   "\\SystemRoot\\x" and "%SystemRoot%\\x" -> windowsDir + "\\x";
//   "\\??\\x" -> "x"; "system32\\x", "syswow64\\x" -> windowsDir\\system32\\x (syswow64 likewise);
//   "\\WINDOWS\\system32\\x" -> windowsDir\\system32\\x;
//   on Windows XP and Server 2003 a bare file name -> windowsDir\\system32\\drivers\\name when
//   that file exists; anything else unchanged. An empty or null image path writes nothing.
void ResolveDriverImagePath(LPCWSTR windowsDir, LPCWSTR imagePath, std::u16string& out);

// The system Windows directory as a new BSTR (caller frees it with SysFreeString); an empty BSTR
// when the directory can't be read.
BSTR GetWindowsDirBstr();

// A new BSTR holding the text with '\\' appended unless it already ends with one; an empty BSTR
// for a null or empty text.
BSTR BstrWithTrailingSlash(LPCWSTR text);

}  // namespace pellan3
