// Internal: host folders kept open so that a path below one of them is handed to the kernel as a
// short path through the open folder instead of the whole host path. The kernel resolves a host
// path one component at a time on every call, so a file 256 folders deep costs 256 look-ups per
// stat, open or attribute read; through the open folder it costs a handful, whatever the depth.
//
// The process's own creates, renames and deletes forget every open folder; a call that starts from
// a Windows path first checks that the folder kept open is still where it was opened (at most once
// a millisecond per folder: the check costs more than the look-up), so a folder that another
// process moved, deleted or replaced (by a link, too) is opened again as its path now names it
// from a millisecond after the change on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace winsim::internal {

struct OpenFolder;

// Where a path-taking system call finds the host path `host`: the name in the open folder holding
// it when there is one (opened on first use), else `host` itself relative to the working folder.
// With `checkMoved` (a call that starts from a Windows path) a folder kept open and not checked
// within the last millisecond is first checked to be still where it was opened: one that anyone
// moved or deleted is opened again. Keep the object
// alive for the call: it holds the folder open.
class NearHostPath {
 public:
  explicit NearHostPath(const std::string& host, bool checkMoved = false);
  // The entry `name` of the host folder `folder` (the same place as their join), without
  // building the whole path.
  NearHostPath(std::string_view folder, std::string_view name, bool checkMoved);
  int dir() const;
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

// Opens the host folder `hostFolder` for listing (O_RDONLY | O_DIRECTORY), through the folder
// kept open for it (kept from now on); -1 with errno set when it cannot be opened.
int OpenFolderForListing(const std::string& hostFolder);

// Forgets every open folder: the process itself created, renamed or deleted a host entry.
void ForgetOpenFolders();

}  // namespace winsim::internal
