// Folder listings: FindFirstFileW / FindNextFileW / FindClose. A listing is taken whole when it
// starts, in the order NTFS gives (names compared upper-cased), "." and ".." first.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <numeric>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "winsim/hostnames.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

class FindObject : public KernelObject {
 public:
  explicit FindObject(std::vector<WIN32_FIND_DATAW> entries) : entries_(std::move(entries)) {}
  // Copies the next entry; false at the end.
  bool Next(WIN32_FIND_DATAW* out) {
    std::lock_guard<std::mutex> guard(lock_);
    if (next_ >= entries_.size()) return false;
    *out = entries_[next_++];
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<WIN32_FIND_DATAW> entries_;
  std::size_t next_ = 0;
};

void CopyName(std::u16string_view name, char16_t* out, std::size_t capacity) {
  const std::size_t n = std::min(name.size(), capacity - 1);
  std::copy_n(name.begin(), n, out);
  out[n] = 0;
}

// The entry `shownName` describing host path `host`; false when the host entry vanished.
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
  if (::stat(folder.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);

  std::vector<WIN32_FIND_DATAW> entries;
  WIN32_FIND_DATAW entry;
  if (!HasWildcards(pattern) && pattern != u"." && pattern != u"..") {
    if (!IsValidComponent(pattern)) return Fail(ERROR_INVALID_NAME);
    auto name = FindEntry(folder.host, pattern);
    if (name && MakeEntry(JoinHost(folder.host, *name), winsim::HostNameToWindows(*name),
                          IsValid83Name(winsim::HostNameToWindows(*name)) ? u"" : ShortNameOf(folder.host, *name),
                          &entry))
      entries.push_back(entry);
  } else {
    if (!folder.isRoot) {
      if (WildcardMatch(pattern, u".") && MakeEntry(folder.host, u".", u"", &entry)) entries.push_back(entry);
      if (WildcardMatch(pattern, u"..") && MakeEntry(folder.parentHost, u"..", u"", &entry))
        entries.push_back(entry);
    }
    DWORD listError = 0;
    const auto names = ListHostDir(folder.host, &listError);
    if (listError != 0) return Fail(listError);
    std::vector<std::u16string> wide;
    wide.reserve(names.size());
    for (const auto& n : names) wide.push_back(winsim::HostNameToWindows(n));
    const auto shorts = BuildShortNames(wide);
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return NameLess(wide[a], wide[b]); });
    for (std::size_t i : order) {
      const bool hit = WildcardMatch(pattern, wide[i]) ||
                       (!shorts[i].empty() && WildcardMatch(pattern, shorts[i]));
      if (hit && MakeEntry(JoinHost(folder.host, names[i]), wide[i], shorts[i], &entry))
        entries.push_back(entry);
    }
  }
  if (entries.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  *findData = entries.front();
  auto object = std::make_shared<FindObject>(std::move(entries));
  object->Next(&entry);  // the first entry is already delivered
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
