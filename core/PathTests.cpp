/*
 * Answers yes-or-no and index questions about paths, mostly by comparing text without touching the
 * disk. Only the zip probe opens a file, and only after the extension test has passed. Null paths
 * are turned away before any text is built from them, and the normalised comparison runs both
 * paths through the separator clean-up first.
 */
#include "core/PathTests.h"

#include <iterator>
#include <string_view>

#include "core/Fsapi.h"
#include "core/TextSearch.h"
#include "winsim/file.h"

namespace pellan3 {
namespace {

// `upper` must be an ASCII capital, whose small letter lies 32 higher: 'P' is 0x50 and 'p' 0x70.
bool IsLetter(BYTE b, char upper) {
  return b == static_cast<BYTE>(upper) || b == static_cast<BYTE>(upper + 32);
}

}  // namespace

bool HasApkExtension(LPCWSTR text) {
  // Only the end of the path is looked at: a search of the whole text costs its length per item.
  static constexpr std::u16string_view kApk = u".apk";
  if (text == nullptr) return false;
  const std::u16string_view path(text);
  // The size test comes first, as the subtraction would wrap round for a text shorter than four
  // characters.
  return path.size() >= kApk.size() && EqualsNoCase(path.substr(path.size() - kApk.size()), kApk);
}

bool IsZipFile(LPCWSTR path) {
  if (!HasApkExtension(path)) return false;
  FsapiHandleHolder file(FsapiCreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  BYTE head[3] = {};
  DWORD read = 0;
  if (!FsapiReadFile(file.get(), head, sizeof head, &read, nullptr) || read < sizeof head) return false;
  const bool zip = IsLetter(head[0], 'P') && IsLetter(head[1], 'K');
  const bool dex = IsLetter(head[0], 'D') && IsLetter(head[1], 'E') && IsLetter(head[2], 'X');
  return zip || dex;
}

bool PathHasExtensionInSet(LPCWSTR path, const NoCaseStringSet& extensions, int maxDots) {
  if (path == nullptr || path[0] == 0 || extensions.empty()) return false;
  const std::u16string_view text(path);
  int dots = 0;
  // The index is tested before it is lowered, so the body sees the last character down to 0. For
  // "a.tar.gz", a `maxDots` of 2 looks up ".gz" and then ".tar.gz", while 1 looks up only ".gz".
  for (std::size_t i = text.size(); i-- > 0 && dots < maxDots;) {
    const char16_t c = text[i];
    if (c == u'\\' || c == u'/') break;
    if (c != u'.') continue;
    ++dots;
    // The suffix includes its dot, so entries of the set must begin with one.
    if (extensions.find(text.substr(i)) != extensions.end()) return true;
  }
  return false;
}

int FindPathPrefixIndex(LPCWSTR path, const std::vector<std::u16string>& prefixes, bool appendSlash) {
  if (path == nullptr || prefixes.empty()) return -1;
  std::u16string text(path);
  if (text.size() < 2) return -1;
  // Lets the path "C:\Dir" match a prefix written as "C:\Dir\".
  if (appendSlash && text.back() != u'\\') text.push_back(u'\\');
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // List order decides, not length: an earlier short prefix wins over a later, longer one.
    if (StartsWithNoCase(text, prefixes[i])) return static_cast<int>(i);
  }
  return -1;
}

bool IsPathUnderFolder(LPCWSTR path, LPCWSTR folder) {
  if (path == nullptr || folder == nullptr) return false;
  const std::u16string_view p(path);
  const std::u16string_view f(folder);
  if (p.size() < f.size()) return false;
  // Keeps "C:\Abc" from counting as under "C:\Ab". The folder must come without a trailing
  // backslash: for "C:\Ab\" the character tested in "C:\Ab\x" is 'x', and the answer is false.
  if (p.size() > f.size() && p[f.size()] != u'\\') return false;
  return EqualsNoCase(p.substr(0, f.size()), f);
}

void NormalizePathSeparators(std::u16string& text) {
  std::u16string normal;
  normal.reserve(text.size());
  // One pass gives what replacing "\\\\" by "\\" until none is left gives: every run of
  // separators becomes one backslash.
  for (char16_t c : text) {
    // Converted before the repeat test, so mixed runs such as "/\" shrink too. A leading double
    // backslash of a network path also becomes single.
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !normal.empty() && normal.back() == u'\\') continue;
    normal.push_back(c);
  }
  text.swap(normal);
}

bool PathsEqualNormalized(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return false;
  std::u16string left(a);
  std::u16string right(b);
  NormalizePathSeparators(left);
  NormalizePathSeparators(right);
  return EqualsNoCase(TrimWideRight(left), TrimWideRight(right));
}

bool FileNameHasStreamColon(LPCWSTR path) {
  if (path == nullptr) return false;
  const std::u16string_view text(path);
  const std::size_t slash = text.rfind(u'\\');
  if (slash != std::u16string_view::npos) {
    // Only the last component counts, so the colon of "C:\a.txt" is ignored while "C:\a.txt:s"
    // answers true.
    return text.substr(slash + 1).find(u':') != std::u16string_view::npos;
  }
  // Without a backslash a drive prefix ("C:name") is no stream: the full path tells the file part.
  char16_t full[MAX_PATH * 4];
  LPWSTR filePart = nullptr;
  const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(std::size(full)), full, &filePart);
  // A result as large as the buffer or larger means the path did not fit, and the buffer can't be
  // used.
  if (length == 0 || length >= std::size(full) || filePart == nullptr) return false;
  return std::u16string_view(filePart).find(u':') != std::u16string_view::npos;
}

}  // namespace pellan3
