// Writing a small data file whole: the bytes go to a new file beside the target, which is then
// renamed over the target, so a reader (in this or another process) sees the old file or the new
// one, never a half-written one. Safe from any thread; callers serialise writers of one file.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

// Writes `bytes` to `path` + ".new" (others may read it meanwhile), flushes it and renames it
// over `path`. True when `path` now holds the bytes; false (the last error of the failing call
// kept, the new file removed, `path` left as it was) otherwise.
bool ReplaceFileContents(const std::u16string& path, const std::vector<BYTE>& bytes);

// Appends the object's bytes to `out` (little-endian structures written as they lie in memory).
template <class T>
void AppendBytes(std::vector<BYTE>* out, const T& value) {
  const BYTE* first = reinterpret_cast<const BYTE*>(&value);
  out->insert(out->end(), first, first + sizeof(T));
}

}  // namespace pellan3
