// SearchPathW: a file name looked up along a folder list.
#include <algorithm>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/sysdir.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// Finds a file by building an ordered list of candidate paths and returning the first that
// resolves to an existing entry. An absolute name is its own sole candidate; other names are
// joined to the caller's folders or, without a list, to the default ones. Splitting a list drops
// quotes and empty items, so the join can look at a folder's last character.
std::vector<std::u16string> SplitList(std::u16string_view list) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(u';', i);
    if (j == std::u16string_view::npos) j = list.size();
    std::u16string item(list.substr(i, j - i));
    item.erase(std::remove(item.begin(), item.end(), u'"'), item.end());
    if (!item.empty()) out.push_back(std::move(item));
    i = j + 1;
  }
  return out;
}

// The folders searched when the caller gives none, in Windows order.
std::vector<std::u16string> DefaultFolders() {
  std::vector<std::u16string> folders;
  const std::u16string exe = winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", "hostexe", ""));
  const std::size_t sep = exe.rfind(u'\\');
  if (sep != std::u16string::npos) folders.push_back(exe.substr(0, sep));
  folders.push_back(CurrentDirectoryText());
  const std::u16string windir = WindowsDirText();
  folders.push_back(windir + u"\\system32");
  folders.push_back(windir);
  // PATH comes last, so the fixed folders win when a name exists in both.
  if (auto path = EnvironmentValue(u"PATH"))
    for (auto& f : SplitList(*path)) folders.push_back(std::move(f));
  return folders;
}

// Only a dot after the last separator counts: "dir.d\tool" has its dot at 3 and separator at 5, so
// it has no extension.
bool HasExtension(std::u16string_view name) {
  const std::size_t sep = name.find_last_of(u"\\/");
  const std::size_t dot = name.rfind(u'.');
  return dot != std::u16string_view::npos && (sep == std::u16string_view::npos || dot > sep);
}

// "C:\x" and "\x" are absolute; "C:x" is not, and is joined to the folders like a plain name.
bool IsAbsolute(std::u16string_view name) {
  return (HasDrivePrefix(name) && name.size() > 2 && IsSeparator(name[2])) ||
         (!name.empty() && IsSeparator(name[0]));
}

}  // namespace

DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD size, LPWSTR buffer,
                  LPWSTR* filePart) {
  if (auto e = TakeFault("SearchPathW")) {
    SetLastError(*e);
    return 0;
  }
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name(fileName);
  if (extension != nullptr && extension[0] != 0 && !HasExtension(name)) name += extension;

  std::vector<std::u16string> candidates;
  if (IsAbsolute(name)) {
    candidates.push_back(name);
  } else {
    // A given list replaces the defaults entirely, so an empty but non-null one leaves no
    // candidates and ends in ERROR_FILE_NOT_FOUND.
    for (const auto& folder : path ? SplitList(path) : DefaultFolders())
      candidates.push_back(folder + (IsSeparator(folder.back()) ? u"" : u"\\") + name);
  }
  const std::u16string cwd = CurrentDirectoryText();
  for (const auto& candidate : candidates) {
    auto full = FullPathText(candidate, cwd);
    if (!full) continue;
    DWORD error = 0;
    auto r = Resolve(*full, &error);
    // Resolution errors are discarded so that one bad folder does not stop the search; device
    // names never match.
    if (!r || !r->exists || r->isDevice) continue;
    const DWORD n = CopyOut(*full, buffer, size);
    // Set only when the result equals the path's length. For "C:\a\b.txt" the last separator is at
    // 4, so it points at offset 5, "b.txt".
    if (filePart != nullptr && n == full->size()) *filePart = buffer + full->rfind(u'\\') + 1;
    return n;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}
