// Shell path text functions. Only PathFileExistsW and PathIsDirectoryW look at the file system.
#include "winsim/shlwapi.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using winsim::WideLength;
using winsim::internal::FoldNameChar;
using winsim::internal::HasDrivePrefix;
using winsim::internal::TakeFault;

// Functions that cannot fail still count their calls (a fault armed for them has no effect).
void Count(const char* name) { (void)TakeFault(name); }

// Writes text (with its terminator) into a MAX_PATH buffer; false when it does not fit.
bool Store(LPWSTR out, std::u16string_view text) {
  // The test leaves room for the terminator. On failure the buffer is untouched, so callers that
  // must not leave old text in it empty it themselves.
  if (text.size() >= MAX_PATH) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return true;
}

// Length of the root of a path as the shell sees it ("X:\", "X:", "\\server\share\", "\").
std::size_t ShellRootLength(std::u16string_view p) {
  // For "\\srv\share\dir" the separators after the server and the share are at 5 and 11, so the
  // root is 12 long and includes the second one. If either is missing, the whole path is root.
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    std::size_t s1 = p.find(u'\\', 2);
    if (s1 == std::u16string_view::npos) return p.size();
    std::size_t s2 = p.find(u'\\', s1 + 1);
    return s2 == std::u16string_view::npos ? p.size() : s2 + 1;
  }
  // "C:\dir" has a root of 3, the drive-relative "C:dir" one of 2.
  if (HasDrivePrefix(p)) return (p.size() > 2 && p[2] == u'\\') ? 3 : 2;
  if (!p.empty() && p[0] == u'\\') return 1;
  return 0;
}

// Resolves "." and ".." purely as text, without looking at the disk. Components after the root go
// on a stack and ".." pops one, so "C:\a\.\b\..\c" becomes "C:\a\c". The root is kept apart, so
// ".." can't climb above it.
std::u16string Canonical(std::u16string_view source) {
  const std::size_t rootLength = ShellRootLength(source);
  std::u16string root(source.substr(0, rootLength));
  const std::u16string_view rest = source.substr(rootLength);
  std::vector<std::u16string_view> stack;
  bool trailing = false;
  std::size_t i = 0;
  // The bound includes the end, so the last component is handled even without a separator after
  // it. Empty components from doubled separators are dropped.
  while (i <= rest.size()) {
    std::size_t j = rest.find(u'\\', i);
    if (j == std::u16string_view::npos) j = rest.size();
    std::u16string_view c = rest.substr(i, j - i);
    const bool hasSeparator = j < rest.size();
    if (c == u"..") {
      if (!stack.empty()) stack.pop_back();
      // The ending follows the last non-empty component, even one that is itself removed:
      // "C:\a\b\.." gives "C:\a", while "C:\a\b\..\" gives "C:\a\".
      trailing = hasSeparator;
    } else if (c == u".") {
      trailing = hasSeparator;
    } else if (!c.empty()) {
      stack.push_back(c);
      trailing = hasSeparator;
    }
    i = j + 1;
  }
  std::u16string out = root;
  for (std::size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out += u'\\';
    out += stack[k];
  }
  if (trailing && !stack.empty()) out += u'\\';
  // A relative path that cancels itself out, such as "a\..", ends as "\", and so does an empty
  // source.
  if (out.empty()) out = u"\\";
  return out;
}

// On failure the last error is set and isDir is left unwritten, so callers must initialize it. A
// null isDir is allowed.
bool PathExists(LPCWSTR path, bool* isDir) {
  winsim::internal::Resolved r;
  if (DWORD error = winsim::internal::ResolveForCall(path, &r, true)) {
    SetLastError(error);
    return false;
  }
  DWORD error = 0;
  auto facts = winsim::internal::QueryHost(r.host, false, &error);
  if (!facts) {
    SetLastError(error);
    return false;
  }
  if (isDir) *isDir = facts->isDir;
  return true;
}

// Simple wildcard match of PathMatchSpecW: '*' any run, '?' exactly one character.
bool SpecMatch(std::u16string_view spec, std::u16string_view name) {
  // "*.*" is a special case because it must also match names without a dot, which the loop below
  // would reject.
  if (spec == u"*.*" || spec == u"*") return true;
  std::size_t s = 0, n = 0, starS = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (s < spec.size() && (spec[s] == u'?' || FoldNameChar(spec[s]) == FoldNameChar(name[n]))) {
      ++s;
      ++n;
    } else if (s < spec.size() && spec[s] == u'*') {
      // The star first stands for an empty run. Its place and the current name position are
      // remembered for a later retry.
      starS = s++;
      starN = n;
    } else if (starS != std::u16string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      // With "*.txt" against "a.b.txt" the star grows until it covers "a.b". Remembering only the
      // latest star is enough, since an earlier one need not grow once a later one is reached.
      s = starS + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (s < spec.size() && spec[s] == u'*') ++s;
  // The name is used up here; what is left of the pattern may only have been stars, skipped above.
  return s == spec.size();
}

}  // namespace

BOOL PathFileExistsW(LPCWSTR path) {
  if (auto e = TakeFault("PathFileExistsW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr) return FALSE;
  return PathExists(path, nullptr) ? TRUE : FALSE;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  if (auto e = TakeFault("PathIsDirectoryW")) {
    SetLastError(*e);
    return FALSE;
  }
  bool isDir = false;
  if (path == nullptr || !PathExists(path, &isDir)) return FALSE;
  // Success is the directory attribute bit (16), not TRUE, so callers should test for nonzero
  // rather than compare with TRUE.
  return isDir ? static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY) : FALSE;
}

BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR source) {
  if (auto e = TakeFault("PathCanonicalizeW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (dest == nullptr || source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The result is built in a string of its own before dest is written, so dest and source may be
  // the same buffer.
  const std::u16string out = Canonical(source);
  if (!Store(dest, out)) {
    dest[0] = 0;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}

// The joined text always passes through Canonical, so "C:\a" with "..\b" gives "C:\b". It is
// complete before dest is written, which lets dest be the same buffer as dir or file.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
  if (auto e = TakeFault("PathCombineW")) {
    SetLastError(*e);
    return nullptr;
  }
  if (dest == nullptr) return nullptr;
  if (dir == nullptr && file == nullptr) {
    dest[0] = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view d = dir ? std::u16string_view(dir) : std::u16string_view();
  const std::u16string_view f = file ? std::u16string_view(file) : std::u16string_view();
  std::u16string joined;
  // A file part with its own drive or a UNC prefix replaces dir entirely.
  if (!f.empty() && (HasDrivePrefix(f) || (f.size() >= 2 && f[0] == u'\\' && f[1] == u'\\'))) {
    joined = f;
  } else if (!f.empty() && f[0] == u'\\') {
    // A file part with one leading backslash keeps only the root of dir: "C:\a" with "\b" takes
    // "C:\", loses the doubled backslash and becomes "C:\b".
    joined = std::u16string(d.substr(0, ShellRootLength(d)));
    if (!joined.empty() && joined.back() == u'\\') joined.pop_back();
    joined += f;
  } else {
    joined = d;
    if (!f.empty()) {
      // No separator is added after an empty dir, since that would turn a relative file part into
      // a rooted one.
      if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
      joined += f;
    }
  }
  if (!Store(dest, Canonical(joined))) {
    dest[0] = 0;
    return nullptr;
  }
  return dest;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (auto e = TakeFault("PathAppendW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr || more == nullptr) return FALSE;
  const std::u16string_view m(more);
  std::size_t skip = 0;
  // Leading backslashes are dropped so that "\b" lands below the path: "C:\a" becomes "C:\a\b",
  // where PathCombineW alone would give "C:\b". Text with a drive or a UNC prefix is passed on
  // whole and replaces the path.
  if (!HasDrivePrefix(m) && !(m.size() >= 2 && m[0] == u'\\' && m[1] == u'\\'))
    while (skip < m.size() && m[skip] == u'\\') ++skip;
  const std::u16string rest(m.substr(skip));
  // PathCombineW empties its destination on failure. Combining into a local buffer keeps the
  // caller's path unchanged in that case. A fault armed for PathCombineW takes effect here as
  // well.
  char16_t combined[MAX_PATH];
  if (PathCombineW(combined, path, rest.c_str()) == nullptr) return FALSE;
  std::copy_n(combined, WideLength(combined) + 1, path);
  return TRUE;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
  Count("PathFindFileNameW");
  if (path == nullptr) return nullptr;
  // The name starts after the last separator that is followed by an ordinary character. A trailing
  // separator therefore stays with the name: "C:\a\b\" gives "b\", and "C:\" gives the whole path.
  LPCWSTR last = path;
  for (LPCWSTR p = path; *p; ++p)
    if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/') last = p + 1;
  return const_cast<LPWSTR>(last);
}

LPWSTR PathFindExtensionW(LPCWSTR path) {
  Count("PathFindExtensionW");
  if (path == nullptr) return nullptr;
  LPCWSTR dot = nullptr;
  LPCWSTR p = path;
  for (; *p; ++p) {
    // A dot counts only in the last component and after its last space, so neither "C:\a.b\c" nor
    // "x.my file" has an extension.
    if (*p == u'\\' || *p == u' ') dot = nullptr;
    else if (*p == u'.') dot = p;
  }
  // Without an extension the result is the terminator, not null. The extension functions below
  // rely on this to append or cut at that place.
  return const_cast<LPWSTR>(dot ? dot : p);
}

BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (auto e = TakeFault("PathRemoveFileSpecW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr) return FALSE;
  const std::u16string_view p(path);
  const std::size_t rootLength = ShellRootLength(p);
  const std::size_t sep = p.rfind(u'\\');
  std::size_t cut;
  // The cut never goes into the root: "C:\a\b" is cut at 4 to "C:\a", but "C:\a" is cut at 3 and
  // keeps "C:\".
  if (sep == std::u16string_view::npos || sep < rootLength) cut = rootLength;
  else cut = sep;
  // Nothing lies behind the cut, as with "C:\" alone, so the path stays as it is and the answer is
  // FALSE.
  if (cut >= p.size()) return FALSE;
  path[cut] = 0;
  return TRUE;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
  if (auto e = TakeFault("PathAddBackslashW")) {
    SetLastError(*e);
    return nullptr;
  }
  if (path == nullptr) return nullptr;
  std::size_t n = WideLength(path);
  if (n > 0 && path[n - 1] != u'\\') {
    // The backslash and the terminator must both fit: 258 characters can still grow to 259, while
    // 259 are refused and left unchanged.
    if (n + 1 >= MAX_PATH) return nullptr;
    path[n++] = u'\\';
    path[n] = 0;
  }
  // The result points at the terminator, so a caller can append there directly.
  return path + n;
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
  Count("PathRemoveBackslashW");
  if (path == nullptr) return nullptr;
  const std::size_t n = WideLength(path);
  if (n == 0) return path;
  // A root keeps its backslash, because "C:" without it would mean the current folder of that
  // drive. The result points at the new terminator after a removal, otherwise at the last
  // character.
  if (path[n - 1] == u'\\' && !PathIsRootW(path)) {
    path[n - 1] = 0;
    return path + n - 1;
  }
  return path + n - 1;
}

BOOL PathIsRelativeW(LPCWSTR path) {
  Count("PathIsRelativeW");
  if (path == nullptr || path[0] == 0) return TRUE;
  if (path[0] == u'\\') return FALSE;
  // Any second character ":" makes the path absolute here, including the drive-relative "C:dir".
  // The empty case was handled above, so reading path[1] stays within the string.
  return path[1] == u':' ? FALSE : TRUE;
}

void PathStripPathW(LPWSTR path) {
  Count("PathStripPathW");
  if (path == nullptr) return;
  LPWSTR name = PathFindFileNameW(path);
  // Source and target overlap within one buffer, hence memmove; the extra character is the
  // terminator.
  if (name != path) std::memmove(path, name, (WideLength(name) + 1) * sizeof(char16_t));
}

BOOL PathRenameExtensionW(LPWSTR path, LPCWSTR extension) {
  if (auto e = TakeFault("PathRenameExtensionW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr || extension == nullptr) return FALSE;
  LPWSTR ext = PathFindExtensionW(path);
  // The new extension is copied as given, so it must bring its own dot: "a.txt" with ".md" keeps 1
  // character, adds 3 and gives "a.md". A path without an extension has the text appended.
  const std::size_t keep = static_cast<std::size_t>(ext - path), add = WideLength(extension);
  if (keep + add >= MAX_PATH) return FALSE;
  std::copy_n(extension, add + 1, ext);
  return TRUE;
}

// Without an extension this only writes a zero over the existing terminator.
void PathRemoveExtensionW(LPWSTR path) {
  Count("PathRemoveExtensionW");
  if (path == nullptr) return;
  *PathFindExtensionW(path) = 0;
}

BOOL PathAddExtensionW(LPWSTR path, LPCWSTR extension) {
  if (auto e = TakeFault("PathAddExtensionW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr) return FALSE;
  LPWSTR ext = PathFindExtensionW(path);
  // An existing extension is never replaced, and a lone dot at the end already counts as one.
  if (*ext != 0) return FALSE;
  const char16_t* add = extension ? extension : u".exe";
  const std::size_t n = WideLength(path), m = WideLength(add);
  if (n + m >= MAX_PATH) return FALSE;
  std::copy_n(add, m + 1, path + n);
  return TRUE;
}

BOOL PathIsUNCW(LPCWSTR path) {
  Count("PathIsUNCW");
  // The tests run left to right and stop at the first mismatch, so a short string is not read past
  // its terminator.
  if (path == nullptr || path[0] != u'\\' || path[1] != u'\\') return FALSE;
  if (path[2] != u'?') return TRUE;
  // Of the "\\?\" forms only "\\?\UNC\" is a network path; "\\?\C:\" is a local one.
  return winsim::internal::StartsWithNoCase(path, u"\\\\?\\UNC\\") ? TRUE : FALSE;
}

LPWSTR PathSkipRootW(LPCWSTR path) {
  Count("PathSkipRootW");
  if (path == nullptr) return nullptr;
  const std::u16string_view p(path);
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    if (winsim::internal::StartsWithNoCase(p, u"\\\\?\\")) {
      std::size_t root = winsim::internal::RootLength(p);
      // The prefix itself is 4 characters, so a root no longer than that means nothing usable
      // follows it.
      return root > 4 ? const_cast<LPWSTR>(path + root) : nullptr;
    }
    return const_cast<LPWSTR>(path + ShellRootLength(p));
  }
  // The backslash is required: "C:\a" gives "a", but "C:a" has no root to skip and gives null.
  if (HasDrivePrefix(p)) return p.size() > 2 && p[2] == u'\\' ? const_cast<LPWSTR>(path + 3) : nullptr;
  if (!p.empty() && p[0] == u'\\') return const_cast<LPWSTR>(path + 1);
  return nullptr;
}

BOOL PathIsRootW(LPCWSTR path) {
  Count("PathIsRootW");
  if (path == nullptr || path[0] == 0) return FALSE;
  std::u16string_view p(path);
  if (p == u"\\") return TRUE;
  // "C:" and "C:\" are roots; anything longer is not.
  if (HasDrivePrefix(p)) return (p.size() == 3 && p[2] == u'\\') || p.size() == 2 ? TRUE : FALSE;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    // "\\server" or "\\server\share": at most one more separator, none trailing after the share.
    const std::size_t s1 = p.find(u'\\', 2);
    if (s1 == std::u16string_view::npos) return TRUE;
    const std::size_t s2 = p.find(u'\\', s1 + 1);
    return s2 == std::u16string_view::npos ? TRUE : FALSE;
  }
  return FALSE;
}

BOOL PathStripToRootW(LPWSTR path) {
  if (auto e = TakeFault("PathStripToRootW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (path == nullptr) return FALSE;
  std::size_t root = ShellRootLength(path);
  // A path without a root is emptied, not left as it was, and the answer is FALSE.
  if (root == 0) {
    path[0] = 0;
    return FALSE;
  }
  if (root > 3 && path[root - 1] == u'\\') --root;  // "\\server\share" keeps no trailing backslash
  path[root] = 0;
  return TRUE;
}

int PathGetDriveNumberW(LPCWSTR path) {
  Count("PathGetDriveNumberW");
  if (path == nullptr) return -1;
  std::u16string_view p(path);
  // The "\\?\" prefix is skipped first, so "\\?\D:\x" gives 3, the same as "D:\x".
  if (p.size() >= 4 && p.substr(0, 4) == u"\\\\?\\") p.remove_prefix(4);
  if (!HasDrivePrefix(p)) return -1;
  return winsim::internal::UpperDrive(p[0]) - u'A';
}

LPWSTR PathBuildRootW(LPWSTR root, int drive) {
  Count("PathBuildRootW");
  if (root == nullptr) return nullptr;
  // A number outside 0 to 25 has no letter; the buffer then becomes an empty string but is still
  // returned. Otherwise it needs room for 4 characters.
  if (drive < 0 || drive > 25) {
    root[0] = 0;
    return root;
  }
  root[0] = static_cast<char16_t>(u'A' + drive);
  root[1] = u':';
  root[2] = u'\\';
  root[3] = 0;
  return root;
}

BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec) {
  Count("PathMatchSpecW");
  if (file == nullptr || spec == nullptr) return FALSE;
  std::u16string_view s(spec);
  std::size_t i = 0;
  // The patterns are separated by semicolons and blanks around each are ignored, as in "*.txt;
  // *.md". The first match decides, and empty entries match nothing.
  while (i <= s.size()) {
    std::size_t j = s.find(u';', i);
    if (j == std::u16string_view::npos) j = s.size();
    std::u16string_view one = s.substr(i, j - i);
    while (!one.empty() && one.front() == u' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == u' ') one.remove_suffix(1);
    // The whole text of file is compared, folders included: "*.txt" matches "C:\a\b.txt" because a
    // star also spans backslashes, but "b.txt" does not.
    if (!one.empty() && SpecMatch(one, file)) return TRUE;
    i = j + 1;
  }
  return FALSE;
}

BOOL PathIsFileSpecW(LPCWSTR path) {
  Count("PathIsFileSpecW");
  if (path == nullptr) return FALSE;
  for (LPCWSTR p = path; *p; ++p)
    if (*p == u'\\' || *p == u':') return FALSE;
  return TRUE;
}

LPWSTR PathFindNextComponentW(LPCWSTR path) {
  Count("PathFindNextComponentW");
  if (path == nullptr || path[0] == 0) return nullptr;
  LPCWSTR p = path;
  while (*p && *p != u'\\') ++p;
  // At the last component the result is the terminator, and a further call from there returns
  // null, which ends a loop over the components.
  return const_cast<LPWSTR>(*p ? p + 1 : p);
}

void PathUnquoteSpacesW(LPWSTR path) {
  Count("PathUnquoteSpacesW");
  if (path == nullptr) return;
  const std::size_t n = WideLength(path);
  // The length test keeps a single quote character from serving as both the opening and the
  // closing one.
  if (n >= 2 && path[0] == u'"' && path[n - 1] == u'"') {
    std::memmove(path, path + 1, (n - 2) * sizeof(char16_t));
    path[n - 2] = 0;
  }
}

BOOL PathQuoteSpacesW(LPWSTR path) {
  Count("PathQuoteSpacesW");
  if (path == nullptr) return FALSE;
  const std::size_t n = WideLength(path);
  // Room is needed for two quotes and the terminator, so 257 characters are the most that can be
  // quoted. A path without a space is left alone, also with FALSE.
  if (std::find(path, path + n, u' ') == path + n || n + 2 >= MAX_PATH) return FALSE;
  // The text moves right before the opening quote is written, which would otherwise overwrite its
  // first character. The move leaves the terminator behind, so it is written anew below.
  std::memmove(path + 1, path, n * sizeof(char16_t));
  path[0] = u'"';
  path[n + 1] = u'"';
  path[n + 2] = 0;
  return TRUE;
}

void PathRemoveBlanksW(LPWSTR path) {
  Count("PathRemoveBlanksW");
  if (path == nullptr) return;
  std::size_t n = WideLength(path), start = 0;
  while (start < n && path[start] == u' ') ++start;
  while (n > start && path[n - 1] == u' ') --n;
  // For a path of blanks only, start equals n by now: nothing is moved and the path becomes empty.
  std::memmove(path, path + start, (n - start) * sizeof(char16_t));
  path[n - start] = 0;
}
