// Whole-file operations: delete, copy, move (deferred moves recorded), create and remove folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fault.h"
#include "files_internal.h"
#include "open_folders.h"
#include "own_changes.h"
#include "winsim/hostnames.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// Carries out deletes, copies, moves and folder changes by turning Windows paths into host paths
// and applying Windows' refusal rules before touching the host. The public functions first take
// any injected fault, then resolve the path, query the entry's facts where they matter, and check
// share modes against open handles before changing anything. Inner helpers return 0 or an error
// code, which the public functions pass to FailBool. Host changes run while a CountedChange is in
// scope, and changes to folders also drop the folders kept open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Lets a failing path set the last error and return in one expression; the success paths here do
// not touch the last error.
BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Copies the bytes of one host file to another (created or truncated). 0 or the error.
DWORD CopyHostData(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoToWin32(errno);
  // Declared before the destination is created and held until the return, so its scope spans the
  // creation, the writes and the time stamps. A source that cannot be opened returns before it.
  const CountedChange change;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved before closing the source, since close may overwrite errno.
    const DWORD error = ErrnoToWin32(errno);
    ::close(in);
    return error;
  }
  std::vector<char> buffer(1 << 16);
  DWORD error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoToWin32(errno);
      break;
    }
    if (n == 0) break;
    // A write may accept fewer bytes than asked: if 65536 were read and 40000 written, the next
    // pass writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of zero bytes sets no errno, so it is reported as a full disk; treating it as
        // progress would loop forever.
        error = w < 0 ? ErrnoToWin32(errno) : ERROR_DISK_FULL;
        break;
      }
      done += w;
    }
    // The break above leaves only the write loop; this one ends the reading too.
    if (error) break;
  }
  struct stat st{};
  // Times are copied after the last write, because a later write would move the modification time
  // again. Failing to read or set them does not fail the copy.
  if (!error && ::fstat(in, &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  ::close(out);
  return error;
}

// Copy of an existing file onto a target path; checks as CopyFileW does. 0 or the error.
DWORD CopyExisting(LPCWSTR existing, LPCWSTR newName, bool failIfExists) {
  Resolved src, dst;
  if (DWORD error = ResolveForCall(existing, &src, true)) return error;
  DWORD error = 0;
  auto from = QueryHost(src.host, true, &error);
  if (!from) return error;
  if (from->isDir) return ERROR_ACCESS_DENIED;
  // Asks as a reader that tolerates other readers and deleters but not writers, so a source open
  // for writing in this process gives a sharing violation.
  if (DWORD share = ShareCheck(from->device, from->fileIndex, FILE_READ_DATA,
                               FILE_SHARE_READ | FILE_SHARE_DELETE))
    return share;
  if (DWORD resolveError = ResolveForCall(newName, &dst, false)) return resolveError;
  if (dst.exists) {
    if (failIfExists) return ERROR_FILE_EXISTS;
    auto to = QueryHost(dst.host, true, &error);
    if (!to) return error;
    if (to->isDir || (to->attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
    // Compares file identity rather than paths, since two names can lead to one file. Opening the
    // destination truncates it, which would empty the source before it is read.
    if (to->device == from->device && to->fileIndex == from->fileIndex) return ERROR_SHARING_VIOLATION;
    // Sharing nothing means that an open handle with read, write or delete access to the target
    // blocks the overwrite.
    if (DWORD share = ShareCheck(to->device, to->fileIndex, FILE_WRITE_DATA, 0)) return share;
  }
  if (DWORD copyError = CopyHostData(src.host, dst.host)) return copyError;
  // NORMAL stands for no other attribute, so it is dropped before ARCHIVE is added: a NORMAL
  // source yields just ARCHIVE, a READONLY one yields READONLY and ARCHIVE.
  DWORD attributes = from->attributes & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
  StoreAttributes(dst.host, attributes | FILE_ATTRIBUTE_ARCHIVE, false);
  return 0;
}

// Tries a host rename first and falls back to copy and unlink only across file systems. Returns 0
// or the error.
DWORD Move(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  // Handled before the null check on newName because a null target is accepted only here, recorded
  // as an empty string. Neither path is resolved, so problems with them do not show up in this
  // call.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (existing == nullptr || existing[0] == 0) return ERROR_INVALID_PARAMETER;
    RecordPendingRename(existing, newName ? std::u16string(newName) : std::u16string());
    return 0;
  }
  if (newName == nullptr) return ERROR_INVALID_PARAMETER;
  Resolved src, dst;
  if (DWORD error = ResolveForCall(existing, &src, true)) return error;
  DWORD error = 0;
  auto from = QueryHost(src.host, false, &error);
  if (!from) return error;
  if (DWORD share = ShareCheck(from->device, from->fileIndex, DELETE, kShareAll)) return share;
  if (DWORD resolveError = ResolveForCall(newName, &dst, false)) return resolveError;
  std::string target = dst.host;
  if (dst.exists) {
    // The existing entry is the source itself, so no replace flag is needed: renaming readme.txt
    // to README.TXT would otherwise fail with ERROR_ALREADY_EXISTS.
    if (dst.host == src.host) {
      // The same entry under another spelling: a rename that only changes letter case.
      target = JoinHost(dst.ParentHost(), winsim::WindowsNameToHost(dst.lastName));
    } else {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
      auto to = QueryHost(dst.host, false, &error);
      if (!to) return error;
      // Folders are refused on either side even with the replace flag; the host's rename would
      // silently replace an empty folder with another folder.
      if (to->isDir || from->isDir || (to->attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
      if (DWORD share = ShareCheck(to->device, to->fileIndex, DELETE, kShareAll)) return share;
    }
  }
  const CountedChange change;
  const bool renamed = ::rename(src.host.c_str(), target.c_str()) == 0;
  // A folder that moves takes the paths below it along: folders kept open under them are stale.
  if (from->isDir) ForgetOpenFolders();
  if (renamed) return 0;
  if (errno != EXDEV) return ErrnoToWin32(errno);
  // EXDEV means the paths lie on different file systems. Only a non-folder may then be copied, and
  // only if the caller allowed it.
  if (from->isDir || !(flags & MOVEFILE_COPY_ALLOWED)) return ERROR_NOT_SAME_DEVICE;
  // A failed copy returns before the unlink, so the source stays in place.
  if (DWORD copyError = CopyHostData(src.host, target)) return copyError;
  // Done while the source still exists, before its name is removed.
  CopyStoredFacts(src.host, target);
  ::unlink(src.host.c_str());
  return 0;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR fileName) {
  if (auto e = TakeFault("DeleteFileW")) return FailBool(*e);
  Resolved r;
  if (DWORD error = ResolveForCall(fileName, &r, true)) return FailBool(error);
  DWORD error = 0;
  auto facts = QueryHost(r.host, false, &error);
  if (!facts) return FailBool(error);
  // The read-only test has to be made here, because unlink depends on permissions of the
  // containing folder, not on those of the file.
  if (facts->isDir || (facts->attributes & FILE_ATTRIBUTE_READONLY)) return FailBool(ERROR_ACCESS_DENIED);
  // With everything shared on this side, only a handle opened without FILE_SHARE_DELETE can
  // object.
  if (DWORD share = ShareCheck(facts->device, facts->fileIndex, DELETE, kShareAll)) return FailBool(share);
  const CountedChange change;
  if (::unlink(r.host.c_str()) != 0) return FailBool(ErrnoToWin32(errno));
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
  if (auto e = TakeFault("CopyFileW")) return FailBool(*e);
  if (DWORD error = CopyExisting(existing, newName, failIfExists != FALSE)) return FailBool(error);
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName) {
  if (auto e = TakeFault("MoveFileW")) return FailBool(*e);
  // Without the replace flag an existing target is refused, unless it is the source under another
  // spelling.
  if (DWORD error = Move(existing, newName, MOVEFILE_COPY_ALLOWED)) return FailBool(error);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  if (auto e = TakeFault("MoveFileExW")) return FailBool(*e);
  if (DWORD error = Move(existing, newName, flags)) return FailBool(error);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES*) {
  if (auto e = TakeFault("CreateDirectoryW")) return FailBool(*e);
  Resolved r;
  if (DWORD error = ResolveForCall(pathName, &r, false)) return FailBool(error);
  if (r.exists) return FailBool(ERROR_ALREADY_EXISTS);
  const CountedChange change;
  const int made = ::mkdir(r.host.c_str(), 0777);
  // Kept because ForgetOpenFolders runs before the result is examined and may change errno.
  const int madeErrno = errno;
  ForgetOpenFolders();
  // EEXIST is still possible after the check above if the entry appears in between; both cases
  // report the same error.
  if (made != 0) return FailBool(madeErrno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWin32(madeErrno));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  if (auto e = TakeFault("RemoveDirectoryW")) return FailBool(*e);
  Resolved r;
  if (DWORD error = ResolveForCall(pathName, &r, true)) return FailBool(error);
  DWORD error = 0;
  auto facts = QueryHost(r.host, false, &error);
  if (!facts) return FailBool(error);
  if (!facts->isDir) return FailBool(ERROR_DIRECTORY);
  if (facts->isLink) {  // a folder link goes away by itself, its target stays
    const CountedChange change;
    // A symbolic link needs unlink, as rmdir refuses it even when it points to a folder.
    const int removed = ::unlink(r.host.c_str());
    const int removedErrno = errno;
    ForgetOpenFolders();
    if (removed != 0) return FailBool(ErrnoToWin32(removedErrno));
    return TRUE;
  }
  if (facts->attributes & FILE_ATTRIBUTE_READONLY) return FailBool(ERROR_ACCESS_DENIED);
  if (DWORD share = ShareCheck(facts->device, facts->fileIndex, DELETE, kShareAll)) return FailBool(share);
  // The process's current directory is held open, as on Windows.
  Resolved cwd;
  // Compared as resolved host paths, so a different spelling of the current directory still
  // matches. If it cannot be resolved, the check is skipped.
  const std::u16string cwdText = CurrentDirectoryText();
  if (ResolveForCall(cwdText.c_str(), &cwd, true) == 0 && cwd.host == r.host)
    return FailBool(ERROR_SHARING_VIOLATION);
  const CountedChange change;
  const int removed = ::rmdir(r.host.c_str());
  const int removedErrno = errno;
  ForgetOpenFolders();
  // POSIX lets rmdir report a non-empty folder with either code.
  if (removed != 0)
    return FailBool(removedErrno == ENOTEMPTY || removedErrno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(removedErrno));
  return TRUE;
}
