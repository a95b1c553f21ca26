// Internal: host folders kept open so that a path below one of them is handed to the kernel as a
// short path through the open folder instead of the whole host path. The kernel resolves a host
// path one component at a time on every call, so a file 256 folders deep costs 256 look-ups per
// stat, open or attribute read; through the open folder it costs a handful, whatever the depth,
// and a host path longer than the kernel's path limit still reaches its file.
//
// An open folder is the folder it was when it was opened: a folder renamed away and replaced by a
// link afterwards is still reached as the folder that was opened, never through the new link. The
// process's own creates, renames and deletes forget every open folder (the next call reopens it by
// its whole path), and a folder that was deleted since it was opened is never used.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace winsim::internal {

struct OpenFolder;

// Where a path-taking system call finds the host path `host`: the name in the open folder holding
// it when there is one (opened on first use), else `host` itself relative to the working folder.
// With `checkMoved` (a call that starts from a Windows path) a folder kept open is first checked to
// be still where it was opened: one that anyone moved or deleted is opened again. Keep the object
// alive for the call: it holds the folder open.
class NearHostPath {
 public:
  explicit NearHostPath(const std::string& host, bool checkMoved = false);
  int dir() const;
  // Empty when the folder is refused (a link now stands where an opened folder was): every call
  // on an empty name finds nothing.
  const char* name() const { return name_.c_str(); }
  // The same place as one path, for calls without a form relative to a folder.
  std::string Path() const;

 private:
  std::shared_ptr<const OpenFolder> folder_;
  std::string name_;
};

// The extended attribute calls through a NearHostPath (links followed, as listxattr/getxattr do).
ssize_t ListHostXattrs(const NearHostPath& path, char* list, std::size_t size);
ssize_t GetHostXattr(const NearHostPath& path, const char* name, void* value, std::size_t size);

// Keeps `fd`, an open host folder the caller goes on using, as the open folder of `hostFolder`
// (a copy of the descriptor is kept; `fd` stays the caller's).
void RememberOpenFolder(const std::string& hostFolder, int fd);

// Forgets every open folder: the process itself created, renamed or deleted a host entry.
void ForgetOpenFolders();

}  // namespace winsim::internal
