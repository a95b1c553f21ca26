// INI ("private profile") files of the simulated machine: sections of key=value lines.
// A file name without a folder names a file in the Windows folder. Files that start with the
// UTF-16LE byte-order mark are read and written as UTF-16LE, others in the ANSI code page; a written
// file keeps its encoding. Sections and keys compare without regard to case; lines starting with
// ';' are comments. Every call reads or writes the file itself, so changes are seen at once.
// Safe from any thread (writes of this process are serialised).
#pragma once

#include "winsim/types.h"

// Copies into `buffer` (of `size` units) and answers the number of units copied, without the
// terminator:
// - section and key given: the key's value (surrounding quotes removed), or `defaultValue`
//   (null: empty; trailing blanks removed) when the file, section or key is missing, with the last
//   error ERROR_FILE_NOT_FOUND. A value that does not fit is cut to size-1 units.
// - section null: every section name; key null: every key of the section. Each name is
//   terminated and the list ends with a second terminator. A list that does not fit is cut and
//   double-terminated, and the answer is size-2.
// A null buffer or a size of 0 answers 0.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName);

// The key's value read as a decimal number (optional leading minus, digits up to the first other
// character; no digits give 0), or `defaultValue` when the file, section or key is missing or the
// value is empty.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);

// Every "key=value" line of the section, each terminated, then a second terminator. A list that
// does not fit is cut and double-terminated and the answer is size-2; otherwise the number of units
// copied without the final terminator. A missing section answers 0 (an empty list).
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);

// Every section name, as GetPrivateProfileStringW with a null section.
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName);

// Sets key=value in the section, creating the file (ANSI, as Windows) and the section when
// missing; a null value deletes the key, a null key deletes the whole section. All three null
// succeeds and does nothing (there is no cache to flush). FALSE with ERROR_INVALID_PARAMETER (null
// section with a key or value, null file name), or the error of the file calls (for example
// ERROR_PATH_NOT_FOUND when the folder does not exist).
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
