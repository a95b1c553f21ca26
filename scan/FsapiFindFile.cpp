/*
 * Runs one folder search at a time: FindFile opens it and loads the first entry, FindNextFile
 * overwrites that entry in place, and the getters read whatever is current. The flag found_ says
 * whether the stored find data describes a live entry, so name and directory tests answer empty or
 * false once it is cleared.
 */
#include "scan/FsapiFindFile.h"

#include "core/Fsapi.h"
#include "core/FsapiBinding.h"

namespace pellan3 {
namespace {

bool EndsWithSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

// The next entry through the access library when it is bound (a search it started must be
// continued by it), else through the system.
BOOL NextEntry(HANDLE find, WIN32_FIND_DATAW* data) {
  using Function = BOOL (*)(HANDLE, WIN32_FIND_DATAW*);
  if (auto next = reinterpret_cast<Function>(FsapiGetFunction(FsapiEntryIndex("FSFindNextFileW"))))
    return next(find, data);
  return FindNextFileW(find, data);
}

}  // namespace

CFsapiFindFile::~CFsapiFindFile() { Close(); }

bool CFsapiFindFile::FindFile(LPCWSTR pattern) {
  Close();
  const std::u16string text = pattern != nullptr ? std::u16string(pattern) : std::u16string(u"*.*");
  const std::size_t slash = text.find_last_of(u"\\/");
  // The separator itself is cut off: "C:\Windows\*.dll" gives the root "C:\Windows", and "C:\*"
  // gives just "C:".
  root_ = slash == std::u16string::npos ? std::u16string() : text.substr(0, slash);
  find_ = FsapiFindFirstFile(text.c_str(), &data_);
  found_ = find_ != INVALID_HANDLE_VALUE;
  return found_;
}

bool CFsapiFindFile::FindNextFile() {
  if (find_ == INVALID_HANDLE_VALUE) return false;
  // At the end the stored data may still describe the last entry; clearing found_ keeps the
  // getters from reporting it again.
  found_ = NextEntry(find_, &data_) != FALSE;
  return found_;
}

std::u16string CFsapiFindFile::GetFileName() const {
  return found_ ? std::u16string(data_.cFileName) : std::u16string();
}

std::u16string CFsapiFindFile::GetFilePath() const {
  const std::u16string_view name = found_ ? std::u16string_view(data_.cFileName) : std::u16string_view();
  std::u16string path;
  path.reserve(root_.size() + 1 + name.size());  // one allocation: a deep folder's path is long
  path = root_;
  // Puts back the separator FindFile cut off, so root "C:" and name "a.txt" give "C:\a.txt".
  if (!EndsWithSeparator(path)) path += u'\\';
  path += name;
  return path;
}

bool CFsapiFindFile::IsDirectory() const {
  return found_ && (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CFsapiFindFile::IsDots() const {
  if (!IsDirectory()) return false;
  const std::u16string name = GetFileName();
  return name == u"." || name == u"..";
}

void CFsapiFindFile::Close() {
  if (find_ != INVALID_HANDLE_VALUE) FsapiFindClose(find_);
  // Resetting the handle lets the destructor run after an explicit Close without closing twice.
  find_ = INVALID_HANDLE_VALUE;
  found_ = false;
  root_.clear();
}

}  // namespace pellan3
