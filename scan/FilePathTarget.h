// The target syntax of the file-path enumerator ("path[,[@]n]") and the rewriting of targets on
// mapped network drives into their network paths. Parsing is pure; the network-drive map is
// process-wide, built once under a lock on first use, and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

// Target flag bits (the n after the comma).
inline constexpr DWORD kTargetRecursive = 0x1;
inline constexpr DWORD kTargetHiddenEntrySearch = 0x2;

// The special target naming the key system folders.
inline constexpr char16_t kKeyPathTarget[] = u"key_path";

// Longest target text looked at, and the longest path and pattern kept (longer ones are cut).
inline constexpr std::size_t kTargetTextUnits = 1023;
inline constexpr std::size_t kTargetPathUnits = 519;
inline constexpr std::size_t kTargetPatternUnits = 259;

struct FilePathTarget {
  std::u16string path;     // the folder part, keeping its trailing backslash when split
  std::u16string pattern;  // what followed the last backslash; empty when the path ended with one
  DWORD flags = 0;         // n: kTargetRecursive, kTargetHiddenEntrySearch (other bits kept)
  bool asUser = false;     // '@' after the comma: walk as the logged-on user
  bool keyPath = false;    // the path is "key_path" (without case)
  bool wholeDrive = false; // the target text is exactly 5 units: the drive of its first unit
};

// The position of the ',' that starts the target's count: the last ',' when only an optional '@'
// and decimal digits follow it; npos when there is none (a ',' elsewhere belongs to the path, so a
// folder named "a,b" stays whole).
std::size_t FindTargetCountComma(std::u16string_view target);

// Splits one target: the path is what precedes the count's ',' (FindTargetCountComma); an
// optional '@' follows, then the decimal n (none gives 0). The path is split at its last '\\'
// into folder (with the '\\') and pattern; "key_path" is not split. Texts longer than the limits
// above are cut first.
FilePathTarget ParseFilePathTarget(std::u16string_view target);

// True with `out` = the remote name of the mapped network drive that `path` begins with (its
// first two units, a letter and ':') followed by the rest of the path; false (out empty) when
// the drive is not a mapped network drive. The drives C: to Z: are asked with
// WNetGetConnectionW once per process.
bool ExpandNetworkItem(std::u16string_view path, std::u16string& out);

// Forgets the network-drive map so that the next use asks again (for tests that change the
// machine; not safe while others use it).
void ResetNetworkDriveMap();

}  // namespace pellan3
