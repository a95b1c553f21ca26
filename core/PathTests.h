// Path-class tests against extension sets, folder lists and prefixes, path normalisation, and the
// two file-kind probes (APK / zip and named streams). Texts are UTF-16 and "without case" means
// the system's case-insensitive comparison. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/WideText.h"
#include "winsim/types.h"

namespace pellan3 {

// True when the last ".apk" (found without case) stands at the very end of the text; false for null.
bool HasApkExtension(LPCWSTR text);

// True when the path has an APK extension (checked first: nothing is opened otherwise) and its
// file's first 3 bytes begin with "PK" or are "DEX" (letters without case). The file is opened
// and read through the access layer and always closed; a file that can't be opened or gives
// fewer than 3 bytes answers false.
bool IsZipFile(LPCWSTR path);

// Scans the path backwards from its last character; at each '.' counts it and looks the suffix
// from that dot to the end up in the set; a hit answers true. Stops after `maxDots` dots or at the
// first '\\' or '/'. False for a null or empty path or an empty set.
bool PathHasExtensionInSet(LPCWSTR path, const NoCaseStringSet& extensions, int maxDots);

// Index of the first entry of `prefixes` that the path begins with (without case); -1 when none,
// the list is empty, or the path is null or shorter than 2 characters. With `appendSlash` a path
// that does not end with '\\' is tested with '\\' appended.
int FindPathPrefixIndex(LPCWSTR path, const std::vector<std::u16string>& prefixes, bool appendSlash);

// True when the path equals the folder or continues it after a '\\' (compared without case);
// false for null texts.
bool IsPathUnderFolder(LPCWSTR path, LPCWSTR folder);

// Replaces every '/' by '\\' and collapses "\\\\" to '\\' until none is left, in place.
void NormalizePathSeparators(std::u16string& text);

// Both normalised as NormalizePathSeparators does, trailing white space trimmed, then compared
// without case; false when either is null.
bool PathsEqualNormalized(LPCWSTR a, LPCWSTR b);

// True when the last path component (after the last '\\', or the file part that GetFullPathNameW
// gives for a name without a backslash) holds ':' (a named stream); false for null.
bool FileNameHasStreamColon(LPCWSTR path);

}  // namespace pellan3
