// Shell path text functions of the simulated machine (the shlwapi family). All but PathFileExistsW
// and PathIsDirectoryW work on text only; buffers that they write are MAX_PATH characters unless
// said otherwise. Pure functions apart from those two: safe from any thread.
#pragma once

#include "winsim/types.h"

// TRUE when the file or folder exists (GetFileAttributesW succeeds); FALSE for null.
BOOL PathFileExistsW(LPCWSTR path);
// FILE_ATTRIBUTE_DIRECTORY (0x10) when the path is an existing folder, else FALSE.
BOOL PathIsDirectoryW(LPCWSTR path);

// Appends `more` to `path` with one backslash between (leading backslashes of `more` are skipped)
// and canonicalises the result. FALSE when the result does not fit MAX_PATH (path unchanged).
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
// Removes "." and ".." components: ".." drops the component before it and never climbs above the
// root; an empty result becomes "\\". FALSE for null arguments or a result over MAX_PATH.
BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR source);
// `file` when it is absolute, the root of `dir` and `file` when `file` starts with a backslash,
// else dir + "\\" + file; canonicalised. Returns dest, or null (dest emptied) when both are null
// or the result does not fit.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
// The last component (after the last "\\", "/" or ":"); a trailing backslash stays with it.
LPWSTR PathFindFileNameW(LPCWSTR path);
// The last "." of the last component, or the terminator when there is none (a space after the dot
// ends the extension search). Null for null.
LPWSTR PathFindExtensionW(LPCWSTR path);
// Removes the last component and its backslash ("C:\a" -> "C:\", "\a" -> "\"). TRUE when something
// was removed.
BOOL PathRemoveFileSpecW(LPWSTR path);
// Adds a trailing backslash unless there is one or the path is empty. Returns the terminator's
// address, or null when the result would not fit.
LPWSTR PathAddBackslashW(LPWSTR path);
// Removes one trailing backslash unless the path is a root. Returns the address of the removed
// backslash (now the terminator) or of the last character.
LPWSTR PathRemoveBackslashW(LPWSTR path);
// FALSE when the path starts with "\\" or a drive ("X:"), else TRUE.
BOOL PathIsRelativeW(LPCWSTR path);
// Leaves only the last component in the buffer.
void PathStripPathW(LPWSTR path);
// Replaces the extension (or appends `extension` when there is none). FALSE when it does not fit.
BOOL PathRenameExtensionW(LPWSTR path, LPCWSTR extension);
// Removes the extension found by PathFindExtensionW.
void PathRemoveExtensionW(LPWSTR path);
// Appends `extension` (".exe" when null) when the path has none. FALSE when it has one or it does
// not fit.
BOOL PathAddExtensionW(LPWSTR path, LPCWSTR extension);
// TRUE for "\\server..." UNC paths ("\\?\UNC\..." included), FALSE for "\\?\C:\..." and others.
BOOL PathIsUNCW(LPCWSTR path);
// The text after the root ("C:\", "\", "\\server\share\"); null for a path without a root.
LPWSTR PathSkipRootW(LPCWSTR path);
// TRUE for "\", "X:\", "X:", "\\server" and "\\server\share".
BOOL PathIsRootW(LPCWSTR path);
// Cuts the path to its root. FALSE when no root is left.
BOOL PathStripToRootW(LPWSTR path);
// 0-25 for a path starting with a drive letter and ':', else -1.
int PathGetDriveNumberW(LPCWSTR path);
// "X:\" for drive 0-25 into a buffer of at least 4 characters; returns it (empty for other numbers).
LPWSTR PathBuildRootW(LPWSTR root, int drive);
// Matches the file name against ';'-separated patterns with * and ?, without case; "*.*" matches
// every name.
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec);
// TRUE when the text has no ":" and no "\\".
BOOL PathIsFileSpecW(LPCWSTR path);
// The component after the next backslash (the terminator after the last one); null at the end.
LPWSTR PathFindNextComponentW(LPCWSTR path);
// Removes a surrounding pair of double quotes.
void PathUnquoteSpacesW(LPWSTR path);
// Surrounds a path that holds a space with double quotes. FALSE when it has none or does not fit.
BOOL PathQuoteSpacesW(LPWSTR path);
// Removes leading and trailing spaces.
void PathRemoveBlanksW(LPWSTR path);
