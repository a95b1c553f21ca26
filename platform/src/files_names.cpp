// Path names: long and 8.3 forms of existing paths, the full-path text, the current directory.
#include <sys/stat.h>

#include <algorithm>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "winsim/hostnames.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// "/a/b.txt" gives "b.txt"; a name without a slash is returned whole.
std::string BaseName(const std::string& host) {
  const std::size_t slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::u16string LastComponent(std::u16string_view path) {
  const std::size_t sep = path.find_last_of(u'\\');
  return std::u16string(sep == std::u16string_view::npos ? path : path.substr(sep + 1));
}

// Rewrites every component of an existing path into its on-disk long name or its 8.3 name,
// keeping the root and any "." or ".." as written. 0 or the error (2 missing, 3 missing folder).
DWORD ConvertPath(LPCWSTR input, bool toShort, std::u16string* out) {
  if (input == nullptr) return ERROR_INVALID_PARAMETER;
  if (input[0] == 0) return ERROR_FILE_NOT_FOUND;
  std::u16string text(input);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  const std::size_t rootLength = RootLength(text);
  const std::u16string prefix = text.substr(0, rootLength);
  const std::u16string rest = text.substr(rootLength);
  const auto components = SplitComponents(rest);
  const bool trailing = !rest.empty() && rest.back() == u'\\';

  // Two paths grow side by side: acc keeps the caller's spelling and is what gets looked up,
  // result collects the converted names. For "C:\PROGRA~1\x" the second look-up still uses
  // "C:\PROGRA~1\x" while result may already hold the long folder name.
  std::u16string acc = prefix, result = prefix;
  // With no components there is nothing to convert, so only the existence of the root is checked,
  // or of the current directory when the prefix is empty.
  if (components.empty()) {
    DWORD error = 0;
    auto r = Resolve(prefix.empty() ? u"." : prefix, &error);
    if (!r) return error == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : error;
    if (!r->exists) return ERROR_FILE_NOT_FOUND;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::u16string& c = components[i];
    const bool last = i + 1 == components.size();
    // The prefix is joined as written, so the first component gets no separator of its own.
    const std::u16string sep = i == 0 ? u"" : u"\\";
    const std::u16string next = acc + sep + c;
    // Dots stay in acc as well, so later components are looked up relative to the folder they lead
    // to.
    if (c == u"." || c == u"..") {
      result += sep + c;
      acc = next;
      continue;
    }
    DWORD error = 0;
    auto r = Resolve(next, &error);
    if (!r) return error == ERROR_INVALID_DRIVE || error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
    // A missing last component is error 2, a missing earlier one error 3; a device counts as
    // missing.
    if (!r->exists || r->isDevice) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    std::string parent = r->ParentHost(), onDisk = BaseName(r->host);
    // WOW64 redirection may have swapped this very component (System32 -> SysWOW64): name it as
    // the folder the caller asked for.
    if (!NamesEqual(LastComponent(r->windows), c) && !NamesEqual(winsim::HostNameToWindows(onDisk), c)) {
      auto plain = Resolve(next, &error, false);
      if (plain && plain->exists) {
        parent = plain->ParentHost();
        onDisk = BaseName(plain->host);
      }
    }
    result += sep + (toShort ? ShortNameOf(parent, onDisk) : winsim::HostNameToWindows(onDisk));
    acc = next;
  }
  if (trailing && !components.empty()) result += u'\\';
  *out = std::move(result);
  return 0;
}

// Common body of the long and short calls; `name` selects the fault to take. Returns 0 with the
// last error set on failure, otherwise whatever CopyOut reports for the buffer.
DWORD ConvertCall(const char* name, LPCWSTR input, LPWSTR buffer, DWORD size, bool toShort) {
  if (auto e = TakeFault(name)) {
    SetLastError(*e);
    return 0;
  }
  std::u16string converted;
  if (DWORD error = ConvertPath(input, toShort, &converted)) {
    SetLastError(error);
    return 0;
  }
  return CopyOut(converted, buffer, size);
}

}  // namespace

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
  return ConvertCall("GetLongPathNameW", shortPath, longPath, size, false);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
  return ConvertCall("GetShortPathNameW", longPath, shortPath, size, true);
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  if (auto e = TakeFault("GetFullPathNameW")) {
    SetLastError(*e);
    return 0;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Works on text and the current directory; the result is not looked up here, so a path that does
  // not exist is no error.
  auto full = FullPathText(fileName, CurrentDirectoryText());
  if (!full) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const DWORD n = CopyOut(*full, buffer, size);
  // filePart is written only when CopyOut returned exactly the text's length, and is otherwise
  // left untouched. For "C:\dir\a.txt" the last separator is at 6, so it points to buffer + 7;
  // "C:\dir\" ends in a separator and gives null.
  if (filePart != nullptr && n == full->size()) {
    const std::size_t sep = full->rfind(u'\\');
    *filePart = (full->back() == u'\\' || sep == std::u16string::npos) ? nullptr : buffer + sep + 1;
  }
  return n;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  if (auto e = TakeFault("GetCurrentDirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  return CopyOut(CurrentDirectoryText(), buffer, size);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
  if (auto e = TakeFault("SetCurrentDirectoryW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (pathName == nullptr || pathName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto full = FullPathText(pathName, CurrentDirectoryText());
  if (!full) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  DWORD error = 0;
  auto r = Resolve(*full, &error);
  // The null test comes first because the others dereference r; a failed resolution reports its
  // own error, a device or a missing path ERROR_FILE_NOT_FOUND.
  if (!r || r->isDevice || !r->exists) {
    SetLastError(!r ? error : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  struct stat st{};
  // stat follows links, so a link to a folder is accepted. Resolve does not follow the last
  // component, so a dangling link gets this far and fails with ERROR_DIRECTORY.
  if (::stat(r->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // Stores the path as asked for, not r->windows, so a redirected folder keeps the name the caller
  // used.
  std::u16string text = *full;
  while (text.size() > 3 && text.back() == u'\\') text.pop_back();
  // Keeps the stored form uniform: "C:\dir\" loses its backslash, "C:\" is too short to be
  // trimmed, and a bare "C:" gains one.
  if (text.size() == 2) text += u'\\';
  SetCurrentDirectoryText(std::move(text));
  return TRUE;
}
