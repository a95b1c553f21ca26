// A chain of nested folders, each named "d", with one file at its bottom, made level by level
// relative to an open folder, so that its depth is bounded by neither the host's path length for
// one call nor the stack. Used by the deep-walk tests and the walk benchmark.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace pellan3::testing {

// Makes `depth` levels below the existing host folder `top` and the file `name` holding `bytes`
// in the deepest one. False when a level or the file cannot be made.
inline bool MakeDeepChain(const std::string& top, int depth, const std::string& name, const std::string& bytes) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  for (int level = 0; level < depth; ++level) {
    ::mkdirat(folder, "d", 0755);
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (next < 0) return false;
    folder = next;
  }
  const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(folder);
  if (file < 0) return false;
  const bool written = ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(file);
  return written;
}

}  // namespace pellan3::testing
