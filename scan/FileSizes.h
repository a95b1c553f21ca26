// File sizes through the low-level access layer, as the package and large-file passes count them.
// Stateless; safe from any thread.
#pragma once

#include <set>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

// 1 with *size when the file's attributes can be read; 0 otherwise (and for a null out).
DWORD GetFileSize64(LPCWSTR path, ULONGLONG* size);

// For every path of `paths` in order whose size can be read: 1 more in *count and its size added
// to *total (the caller zeroes both first). 1; 0 for a null out.
DWORD SumExistingFileSizes(const std::set<std::u16string>& paths, ULONGLONG* total, DWORD* count);

}  // namespace pellan3
