// Folder listings: FindFirstFileW / FindNextFileW / FindClose. A listing's names are taken whole
// when it starts, in the order NTFS gives (names compared upper-cased), "." and ".." first; each
// entry's facts are read as it is delivered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "open_folders.h"
#include "winsim/hostnames.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// The entry `shownName` describing host path `host`; false when the host entry vanished.
bool MakeEntry(const std::string& host, std::u16string_view shownName, std::u16string_view shortName,
               WIN32_FIND_DATAW* out);

// A listing: the names are taken whole when it starts, each entry's facts are read when it is
// delivered, so a listing holds names, not a find record for each of its entries. The names are
// the Windows names back to back (the host name of each is given back by the lossless mapping
// when it is delivered) and each short name is kept as its number, so a folder of a few hundred
// thousand files stays small. An entry whose host file vanished meanwhile is left out.
class FindObject : public KernelObject {
 public:
  FindObject(std::string folder, std::string parent, FolderNames names, std::vector<std::uint32_t> shortNumbers,
             std::vector<std::uint32_t> order)
      : folder_(std::move(folder)), parent_(std::move(parent)), names_(std::move(names)),
        shortNumbers_(std::move(shortNumbers)), order_(std::move(order)) {}
  // Fills the next entry that still exists; false at the end.
  bool Next(WIN32_FIND_DATAW* out) {
    std::lock_guard<std::mutex> guard(lock_);
    while (next_ < order_.size()) {
      const std::uint32_t at = order_[next_++];
      if (at == kDot && MakeEntry(folder_, u".", u"", out)) return true;
      if (at == kDotDot && MakeEntry(parent_, u"..", u"", out)) return true;
      if (at >= names_.size()) continue;
      const std::u16string_view name = names_[at];
      if (MakeEntry(JoinHost(folder_, winsim::WindowsNameToHost(name)), name, ShortNameFor(name, shortNumbers_[at]), out))
        return true;
    }
    return false;
  }

  // Places of the folder's own entries in the order.
  static constexpr std::uint32_t kDot = 0xFFFFFFFEu;
  static constexpr std::uint32_t kDotDot = 0xFFFFFFFFu;

 private:
  std::mutex lock_;
  const std::string folder_;
  const std::string parent_;
  const FolderNames names_;                       // the entries' Windows names
  const std::vector<std::uint32_t> shortNumbers_;  // the number of each one's short name (0: none)
  const std::vector<std::uint32_t> order_;         // what is delivered: places in the lists, or kDot/kDotDot
  std::size_t next_ = 0;
};

// Adds the Windows name of every entry of host folder `host` to `names`; 0, or why the folder
// cannot be listed (ERROR_NOT_ENOUGH_MEMORY when its names do not fit a listing). The folder is
// read twice: first for the room its names need (a host name's bytes are at least its Windows
// name's characters), so that a large folder's names are never copied to a larger text.
DWORD ListWindowsNames(const std::string& host, FolderNames& names) {
  const int fd = OpenFolderForListing(host);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const DWORD error = ErrnoToWin32(errno);
    if (fd >= 0) ::close(fd);
    return error;
  }
  const auto entryName = [](const dirent* e) {
    const std::string_view name = e->d_name;
    return name == "." || name == ".." ? std::string_view() : name;
  };
  std::size_t entries = 0, bytes = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = entryName(e);
    entries += name.empty() ? 0 : 1;
    bytes += name.size();
  }
  if (entries >= FindObject::kDot || bytes > UINT32_MAX) {
    ::closedir(dir);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  names.Reserve(entries, bytes);
  ::rewinddir(dir);
  DWORD error = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = entryName(e);
    if (name.empty()) continue;
    if (names.size() + 1 >= FindObject::kDot || !names.Add(winsim::HostNameToWindows(name))) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
  }
  ::closedir(dir);
  return error;
}

void CopyName(std::u16string_view name, char16_t* out, std::size_t capacity) {
  const std::size_t n = std::min(name.size(), capacity - 1);
  std::copy_n(name.begin(), n, out);
  out[n] = 0;
}

bool MakeEntry(const std::string& host, std::u16string_view shownName, std::u16string_view shortName,
               WIN32_FIND_DATAW* out) {
  auto facts = QueryHost(host, false, nullptr);
  if (!facts) return false;
  *out = WIN32_FIND_DATAW{};
  out->dwFileAttributes = facts->attributes;
  out->ftCreationTime = facts->creation;
  out->ftLastAccessTime = facts->lastAccess;
  out->ftLastWriteTime = facts->lastWrite;
  out->nFileSizeHigh = static_cast<DWORD>(facts->size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(facts->size);
  if (facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT) out->dwReserved0 = facts->reparseTag;
  CopyName(shownName, out->cFileName, MAX_PATH);
  CopyName(shortName, out->cAlternateFileName, 14);
  return true;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData) {
  if (auto e = TakeFault("FindFirstFileW")) return Fail(*e);
  if (fileName == nullptr || fileName[0] == 0 || findData == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
  std::u16string text(fileName);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  if (text.back() == u'\\') return Fail(ERROR_FILE_NOT_FOUND);

  std::u16string folderText, pattern;
  const std::size_t sep = text.rfind(u'\\');
  if (sep != std::u16string::npos) {
    folderText = text.substr(0, sep + 1);
    pattern = text.substr(sep + 1);
  } else if (HasDrivePrefix(text)) {
    folderText = text.substr(0, 2);
    pattern = text.substr(2);
  } else {
    folderText = u".";
    pattern = text;
  }
  if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  Resolved folder;
  if (DWORD error = ResolveForCall(folderText.c_str(), &folder, true))
    return Fail(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  struct stat st{};
  const NearHostPath near(folder.host);
  if (::fstatat(near.dir(), near.name(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);

  FolderNames names;
  std::vector<std::uint32_t> shortNumbers;
  std::vector<std::uint32_t> order;
  if (!HasWildcards(pattern) && pattern != u"." && pattern != u"..") {
    if (!IsValidComponent(pattern)) return Fail(ERROR_INVALID_NAME);
    if (auto name = FindEntry(folder.host, pattern)) {
      names.Add(winsim::HostNameToWindows(*name));
      shortNumbers.push_back(ShortNameNumberOf(folder.host, *name));
      order.push_back(0);
    }
  } else {
    if (!folder.isRoot) {
      if (WildcardMatch(pattern, u".")) order.push_back(FindObject::kDot);
      if (WildcardMatch(pattern, u"..")) order.push_back(FindObject::kDotDot);
    }
    if (DWORD listError = ListWindowsNames(folder.host, names)) return Fail(listError);
    shortNumbers = NumberShortNames(names);
    const std::size_t dots = order.size();
    order.reserve(dots + names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      if (WildcardMatch(pattern, names[i]) ||
          (shortNumbers[i] != 0 && WildcardMatch(pattern, ShortNameFor(names[i], shortNumbers[i]))))
        order.push_back(i);
    }
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(dots), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return NameLess(names[a], names[b]); });
    order.shrink_to_fit();
  }
  auto object = std::make_shared<FindObject>(folder.host, folder.ParentHost(), std::move(names), std::move(shortNumbers),
                                             std::move(order));
  if (!object->Next(findData)) return Fail(ERROR_FILE_NOT_FOUND);
  HANDLE handle = InsertHandle(std::move(object));
  SetLastError(0);
  return handle;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData) {
  if (auto e = TakeFault("FindNextFileW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto object = LookupHandleAs<FindObject>(find);
  if (!object || findData == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->Next(findData)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (auto e = TakeFault("FindClose")) {
    SetLastError(*e);
    return FALSE;
  }
  if (!LookupHandleAs<FindObject>(find) || !RemoveHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
