// Target of a reparse point (symbolic link or mount point) as the file system stores it.
// Safe from any thread.
#pragma once

#include <string>

#include "winsim/types.h"

namespace pellan3 {

// Opens the path itself (not what it points to) and asks FSCTL_GET_REPARSE_POINT.
// True with `target` set when the path is a reparse point whose target can be told:
//   - a tag without the name-surrogate bit: `target` is the path itself;
//   - a symbolic link or mount point: `target` is its substitute name (long form when known) and
//     *isLink becomes true.
// False when the path can't be opened, is no reparse point, carries another name-surrogate tag, or
// its substitute name lies outside the data the control returned. *isLink is cleared first.
bool GetReparsePointTarget(LPCWSTR path, std::u16string& target, bool* isLink);

}  // namespace pellan3
