#include "files_text.h"

#include <algorithm>

#include "winsim/strings.h"

namespace winsim::internal {

// The file system compares names upper-cased with the simple Unicode mapping (for ASCII, the
// letters a-z alone: the common case needs no table).
char16_t FoldNameChar(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  return ToUpperW(c);
}

std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = FoldNameChar(c);
  return out;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldNameChar(a[i]) != FoldNameChar(b[i])) return false;
  return true;
}

bool NameLess(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const char16_t fa = FoldNameChar(a[i]), fb = FoldNameChar(b[i]);
    if (fa != fb) return fa < fb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && NamesEqual(text.substr(0, prefix.size()), prefix);
}

bool IsValidComponent(std::u16string_view component) {
  for (char16_t c : component) {
    if (c < 0x20) return false;
    switch (c) {
      case u'<': case u'>': case u'"': case u'|': case u'?': case u'*': case u':':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::vector<std::u16string> SplitComponents(std::u16string_view text) {
  std::vector<std::u16string> out;
  // Sized once: a deep path would otherwise move its components again at every growth.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\\')) + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(u'\\', i);
    if (j == std::u16string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// Root of a full path with its separator ("X:\", "\\server\share\", "\\.\NAME\") and the rest.
struct Rooted {
  std::u16string root;
  std::u16string rest;
};

// Splits a backslash-only absolute text; a text with no recognisable root is taken as "X:\"-less
// rest (the caller has already made it absolute).
Rooted SplitRoot(std::u16string_view p) {
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    // "\\server\share\" or "\\.\NAME\": two components form the root.
    std::size_t first = p.find(u'\\', 2);
    if (first == std::u16string_view::npos) return {std::u16string(p) + u"\\", u""};
    std::size_t second = p.find(u'\\', first + 1);
    if (p.substr(2, first - 2) == u".") second = first;  // device root is one component
    if (second == std::u16string_view::npos) return {std::u16string(p) + u"\\", u""};
    return {std::u16string(p.substr(0, second + 1)), std::u16string(p.substr(second + 1))};
  }
  if (HasDrivePrefix(p)) {
    std::u16string root{p[0], u':', u'\\'};
    std::size_t skip = (p.size() > 2 && p[2] == u'\\') ? 3 : 2;
    return {root, std::u16string(p.substr(skip))};
  }
  return {u"\\", std::u16string(p.substr(!p.empty() && p[0] == u'\\' ? 1 : 0))};
}

// Whether the components of `text` ("a\\b\\c", no separator at either end) are each kept as they
// stand when more follow them: none empty, "." or "..", none ending in a dot the normalisation
// would drop, no forward slash.
bool FoldersStayAsTheyAre(std::u16string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char16_t c = i < text.size() ? text[i] : u'\\';
    if (c == u'/') return false;
    if (c != u'\\') continue;
    const std::u16string_view component = text.substr(start, i - start);
    start = i + 1;
    const std::size_t n = component.size();
    if (n == 0) return false;
    if (component.back() == u'.' && (n == 1 || component[n - 2] != u'.')) return false;  // "." or "x."
    if (n == 2 && component[0] == u'.' && component[1] == u'.') return false;            // ".."
  }
  return true;
}

// Whether `path` is a drive path the normalisation below would give back unchanged: "X:\\" and
// components that are neither empty, "." nor "..", none ending in a dot it would drop, the last one
// (without a trailing separator) ending in neither a dot nor a space; no forward slash. The paths a
// folder walk produces are of this kind, and are taken as they stand.
bool IsAlreadyFull(std::u16string_view path) {
  if (path.size() < 3 || !HasDrivePrefix(path) || path[2] != u'\\') return false;
  std::u16string_view rest = path.substr(3);
  if (rest.empty()) return true;
  const bool trailing = rest.back() == u'\\';
  if (trailing) rest.remove_suffix(1);
  if (rest.empty()) return false;
  const std::size_t cut = rest.rfind(u'\\');
  const std::u16string_view last = cut == std::u16string_view::npos ? rest : rest.substr(cut + 1);
  if (trailing) {
    if (!FoldersStayAsTheyAre(last)) return false;
  } else if (last.empty() || last.back() == u'.' || last.back() == u' ' || last.find(u'/') != std::u16string_view::npos) {
    return false;
  }
  if (cut == std::u16string_view::npos) return true;
  // The folders before the last name: the files of one folder come one after another, each with
  // the same folder text, which is checked once per thread instead of once per file.
  const std::u16string_view folders = rest.substr(0, cut);
  thread_local std::u16string checkedFolders;
  if (SameText(folders, checkedFolders)) return true;
  if (!FoldersStayAsTheyAre(folders)) return false;
  checkedFolders.assign(folders);
  return true;
}

}  // namespace

std::optional<std::u16string> FullPathText(std::u16string_view path, std::u16string_view cwd) {
  if (path.empty()) return std::nullopt;
  if (path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\") return std::u16string(path);
  if (IsAlreadyFull(path)) return std::u16string(path);
  std::u16string p(path);
  std::replace(p.begin(), p.end(), u'/', u'\\');

  std::u16string base;  // absolute text the relative part is joined to
  std::u16string rel;   // the part still to be applied
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    base = p;
  } else if (HasDrivePrefix(p)) {
    if (p.size() > 2 && p[2] == u'\\') {
      base = p;
    } else if (HasDrivePrefix(cwd) && UpperDrive(cwd[0]) == UpperDrive(p[0])) {
      base = std::u16string(cwd);
      rel = p.substr(2);
    } else {
      base = std::u16string{p[0], u':', u'\\'};
      rel = p.substr(2);
    }
  } else if (p[0] == u'\\') {
    base = SplitRoot(cwd).root;
    rel = p;
  } else {
    base = std::u16string(cwd);
    rel = p;
  }

  Rooted rooted = SplitRoot(base);
  std::u16string all = rooted.rest;
  if (!rel.empty()) all += u"\\" + rel;
  const bool trailingSeparator = !all.empty() && all.back() == u'\\';

  std::vector<std::u16string> stack;
  const auto parts = SplitComponents(all);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::u16string c = parts[i];
    if (c == u".") continue;
    if (c == u"..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    const bool last = i + 1 == parts.size();
    if (last && !trailingSeparator) {
      while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
      if (c.empty()) continue;
    } else if (c.size() >= 2 && c.back() == u'.' && c[c.size() - 2] != u'.') {
      c.pop_back();
    }
    stack.push_back(std::move(c));
  }

  std::u16string out = rooted.root;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += u'\\';
    out += stack[i];
  }
  if (trailingSeparator && !stack.empty()) out += u'\\';
  // A UNC or device root without anything below it keeps no separator unless one was given.
  if (stack.empty() && out.size() > 3 && out[0] == u'\\' && !trailingSeparator) out.pop_back();
  return out;
}

std::size_t RootLength(std::u16string_view p) {
  if (p.size() >= 4 && p.substr(0, 4) == u"\\\\?\\") {
    std::u16string_view rest = p.substr(4);
    if (HasDrivePrefix(rest)) return 4 + ((rest.size() > 2 && rest[2] == u'\\') ? 3 : 2);
    if (StartsWithNoCase(rest, u"UNC\\")) {
      std::size_t s1 = p.find(u'\\', 8);
      if (s1 == std::u16string_view::npos) return p.size();
      std::size_t s2 = p.find(u'\\', s1 + 1);
      return s2 == std::u16string_view::npos ? p.size() : s2 + 1;
    }
    return 4;
  }
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    std::size_t s1 = p.find_first_of(u"\\/", 2);
    if (s1 == std::u16string_view::npos) return p.size();
    if (p.substr(2, s1 - 2) == u".") return s1 + 1;
    std::size_t s2 = p.find_first_of(u"\\/", s1 + 1);
    return s2 == std::u16string_view::npos ? p.size() : s2 + 1;
  }
  if (HasDrivePrefix(p)) return (p.size() > 2 && IsSeparator(p[2])) ? 3 : 2;
  if (!p.empty() && IsSeparator(p[0])) return 1;
  return 0;
}

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*" || pattern == u"*.*") return true;
  const std::size_t P = pattern.size(), N = name.size();
  const std::size_t lastDot = name.rfind(u'.');
  // memo[i * (N + 1) + j]: 0 unknown, 1 no, 2 yes.
  std::vector<unsigned char> memo((P + 1) * (N + 1), 0);
  auto onlyWild = [&](std::size_t i) {
    for (; i < P; ++i)
      if (pattern[i] != u'*' && pattern[i] != u'?' && pattern[i] != u'.') return false;
    return true;
  };
  // Iterative over a work stack would be longer; names and patterns are short, so recursion with
  // memoisation keeps the rules readable.
  auto match = [&](auto&& self, std::size_t i, std::size_t j) -> bool {
    unsigned char& m = memo[i * (N + 1) + j];
    if (m) return m == 2;
    bool r = false;
    if (i == P) {
      r = j == N;
    } else {
      const char16_t pc = pattern[i];
      if (pc == u'*') {
        // A star followed by a dot may not swallow the name's final dot.
        const bool dosStar = i + 1 < P && pattern[i + 1] == u'.';
        r = self(self, i + 1, j);
        if (!r && j < N && (!dosStar || lastDot == std::u16string_view::npos || j < lastDot))
          r = self(self, i, j + 1);
      } else if (pc == u'?') {
        if (j < N && name[j] != u'.') r = self(self, i + 1, j + 1);
        if (!r && (j == N || name[j] == u'.')) r = self(self, i + 1, j);
      } else if (pc == u'.') {
        if (j < N && name[j] == u'.') r = self(self, i + 1, j + 1);
        if (!r && j == N) r = onlyWild(i + 1);
      } else {
        r = j < N && FoldNameChar(pc) == FoldNameChar(name[j]) && self(self, i + 1, j + 1);
      }
    }
    m = r ? 2 : 1;
    return r;
  };
  return match(match, 0, 0);
}

DWORD CopyOut(std::u16string_view text, char16_t* buffer, DWORD size) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace winsim::internal
