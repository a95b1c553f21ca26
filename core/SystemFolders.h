// Texts of the system folders as this process sees them (System32 or SysNative under WOW64,
// the last-good copy, the Windows folder) and cached tests whether a path lies in one of them.
// Safe from any thread: each cached text is built once under its own critical section and
// published through a done flag.
#pragma once

#include <string>

#include "winsim/types.h"

namespace pellan3 {

// The system Windows directory (GetSystemWindowsDirectoryW into 260 characters); false (and
// `out` empty) when the call fails or the text needs 260 characters or more.
bool GetSystemWindowsDirText(std::u16string& out);

// "SysNative" in a WOW64 process, else "System32"; "\\" and `fileName` appended when it is not
// null or empty; with `full`, prefixed by the system Windows directory and "\\" (left relative
// when that directory is not available: the call fails or needs 260 characters or more).
void BuildSystemDirPath(std::u16string& out, LPCWSTR fileName, bool full);
// "<system Windows directory>\\SysNative", or "SysNative".
void GetSysNativeDirPath(std::u16string& out);
// "<system Windows directory>\\System32", or "C:\\Windows\\System32".
void GetSystem32DirPath(std::u16string& out);
// "<system Windows directory>\\lastgood\\system32", or "C:\\Windows\\lastgood\\system32".
void GetLastGoodSystem32DirPath(std::u16string& out);

// Whether the path equals the folder or lies below it (IsPathUnderFolder, without case). The
// folder text is built on first use and kept for the process; where noted, short names in it
// are expanded first.
bool IsPathInSystemDir(LPCWSTR path);            // BuildSystemDirPath(no file, full); expanded
bool IsPathInSysNativeDir(LPCWSTR path);         // GetSysNativeDirPath; expanded
bool IsPathInSystem32Dir(LPCWSTR path);          // GetSystem32DirPath
bool IsPathInLastGoodSystem32Dir(LPCWSTR path);  // GetLastGoodSystem32DirPath
bool IsPathInWindowsDir(LPCWSTR path);           // GetWindowsDirectoryW; expanded
// Whether the path equals, without case, "<Windows directory, expanded>\\regedit.exe".
bool IsRegeditPath(LPCWSTR path);
// IsPathInSystemDir, IsPathInSystem32Dir, IsRegeditPath or IsPathInLastGoodSystem32Dir.
bool IsPathInKeySystemFolder(LPCWSTR path);

// Forgets the cached folder texts (for tests that change the machine; not safe while others
// read them).
void ResetSystemFolderCaches();

}  // namespace pellan3
