// The file trust rule of the stand-in, read from the host file behind the machine path: the file
// and its folder must be writable only by root or by the owner of this module's own file.
#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "StandinObjects.h"
#include "winsim/filectl.h"

namespace zorbase {
namespace {

constexpr DWORD kNotTrusted = 0xFFFFFFFFu;

// Owner of this module's file; root when it cannot be told.
uid_t ModuleOwner() {
  Dl_info info{};
  struct stat st{};
  if (dladdr(reinterpret_cast<void*>(&ModuleOwner), &info) != 0 && info.dli_fname != nullptr &&
      stat(info.dli_fname, &st) == 0)
    return st.st_uid;
  return 0;
}

// Only the owner may write: owned by root or `owner`, and neither group nor others may write.
bool OnlyOwnerWrites(const struct stat& st, uid_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int RateFileTrust(const char16_t* path, DWORD* level) {
  if (level != nullptr) *level = kNotTrusted;
  if (path == nullptr || *path == 0) return 0;
  const std::string host = winsim::test::HostPathOf(path);
  if (host.empty()) return 0;
  struct stat file{};
  if (lstat(host.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return 0;
  const std::string::size_type slash = host.find_last_of('/');
  const std::string folderPath = slash == 0 ? "/" : host.substr(0, slash);
  struct stat folder{};
  if (slash == std::string::npos || stat(folderPath.c_str(), &folder) != 0) return 0;
  const uid_t owner = ModuleOwner();
  if (!OnlyOwnerWrites(file, owner) || !OnlyOwnerWrites(folder, owner)) return 0;
  if (level != nullptr) *level = 1;
  return 1;
}

}  // namespace zorbase
