// Internal: text rules of Windows path names, shared by the path resolver, the file calls and the
// shell path functions: case folding as the file system compares names, component checks, the
// full-path normalisation of GetFullPathNameW, wildcard matching and the buffer rule.
// Pure functions: safe from any thread.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

namespace winsim::internal {

// Upper-case form used to compare file names (simple Unicode case mapping).
char16_t FoldNameChar(char16_t c);
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);
// Order of folded names, then of the raw text, so sorting is total and deterministic.
bool NameLess(std::u16string_view a, std::u16string_view b);
// Whether `prefix` starts `text`, without case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);

inline bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
inline bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// "X:" at the start.
inline bool HasDrivePrefix(std::u16string_view p) { return p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == u':'; }
inline char16_t UpperDrive(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Whether two texts are the same unit for unit, compared as bytes: the library's comparison of
// UTF-16 texts goes one unit at a time, and deep paths are long.
inline bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// A component may not hold < > " | ? * or control characters (nor ':' outside the drive part).
bool IsValidComponent(std::u16string_view component);
// Non-empty runs between backslashes (the text must already use backslashes only).
std::vector<std::u16string> SplitComponents(std::u16string_view text);

// GetFullPathNameW's text rules: "/" becomes "\\", the path is made absolute against `cwd`
// (drive-relative "X:name" uses cwd when it is on drive X, else "X:\"; "\name" uses cwd's root),
// "." and ".." collapse without climbing above the root, runs of separators merge, a component
// loses one trailing dot, and the last component loses trailing dots and spaces unless the path
// ends with a separator (which is kept). "\\?\" paths are returned unchanged. Null when the path
// is empty.
std::optional<std::u16string> FullPathText(std::u16string_view path, std::u16string_view cwd);

// Length of the root of a full path: "X:\" (3), "X:" (2), "\\server\share\" (through the
// separator after the share), "\\?\X:\"; 0 when there is none.
std::size_t RootLength(std::u16string_view fullPath);

// Windows wildcard match without case: '*' any run, '?' one character (or none before a dot or at
// the end), a '.' before only wildcards also matches the end of a name, "*.*" matches everything,
// and a pattern ending in "." matches names without a dot.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);
inline bool HasWildcards(std::u16string_view s) {
  return s.find_first_of(u"*?") != std::u16string_view::npos;
}

// The buffer rule of the Windows text calls: when `size` holds the text and its terminator, the
// text is copied and its length returned; otherwise the needed size (terminator included) is
// returned and nothing is written.
DWORD CopyOut(std::u16string_view text, char16_t* buffer, DWORD size);

}  // namespace winsim::internal
