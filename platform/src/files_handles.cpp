// File handles: CreateFileW and the calls that work on an open file (read, write, pointer, size,
// times, information).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "fault.h"
#include "files_internal.h"
#include "open_folders.h"
#include "own_changes.h"
#include "paths.h"
#include "winsim/error.h"
#include "winsim/file.h"

namespace winsim::internal {

// Puts Windows file handles on top of host descriptors. CreateFileW resolves the path, has the
// share mode checked, opens the host entry and stores descriptor, rights and share ticket in a
// FileObject behind a new handle. The other calls look the object up again, refuse a wrong kind of
// entry or a missing right, and then work on the descriptor. The file pointer lives in the object
// and not in the descriptor: reads and writes pass explicit offsets, and the object's lock keeps
// pointer and transfer together. Descriptor and ticket are given back when the last reference to
// the object goes.
FileObject::FileObject(int fd, std::string host, DWORD access, bool isDir, bool isLink,
                       bool deleteOnClose, std::uint64_t ticket)
    : fd(fd), host(std::move(host)), access(access), isDir(isDir), isLink(isLink),
      deleteOnClose(deleteOnClose), ticket(ticket) {}

// Runs when the last shared pointer goes, so a call still working on another thread delays
// deletion and closing until it is done. The entry is removed by its path while descriptor and
// ticket are still held.
FileObject::~FileObject() {
  if (deleteOnClose) {
    const CountedChange change;
    // A link is unlinked even when it leads to a folder, which leaves the target alone. rmdir
    // refuses a folder that is not empty, and such a folder simply stays.
    if (isDir && !isLink) ::rmdir(host.c_str());
    else ::unlink(host.c_str());
    if (isDir) ForgetOpenFolders();
  }
  ShareClose(ticket);
  if (fd >= 0) ::close(fd);
}

std::string FileObject::MetaPath() const {
  // The descriptor path, for example /proc/self/fd/7, keeps naming the opened file after a rename.
  // It is itself a link that must be followed, so a link opened as itself has to be named by its
  // host path.
  return isLink ? host : "/proc/self/fd/" + std::to_string(fd);
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle, DWORD* error) {
  auto object = LookupHandle(handle);
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) return file;
  *error = std::dynamic_pointer_cast<DeviceObject>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
  return nullptr;
}

std::optional<HostFacts> FactsOfHandle(const FileObject& file, DWORD* error) {
  auto facts = QueryHost(file.MetaPath(), !file.isLink, error);
  // A mark on the path itself is not seen through the descriptor path.
  if (facts && !file.isLink && MarkedReparseKind(file.host) == test::ReparseKind::Other) {
    // Only Other needs this: SetReparseKind accepts a Junction mark for host links alone, and a
    // handle that followed one shows the target's facts.
    facts->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    facts->reparseTag = test::kOtherReparseTag;
  }
  return facts;
}

}  // namespace winsim::internal

namespace {

using namespace winsim::internal;

constexpr DWORD kCreateAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED;

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Never blocking: a host entry swapped for a FIFO or a device after it was examined must not hold
// the open; such an entry is refused once open. O_NONBLOCK has no effect on the regular files that
// are kept open, so it stays set on them.
constexpr int kFileFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the host side of an existing entry for the rights asked; a file's size in *size.
int OpenHost(const std::string& hostPath, bool isDir, bool isLink, bool wantRead, bool wantWrite, ULONGLONG* size) {
  const NearHostPath host(hostPath);
  if (isLink) return ::openat(host.dir(), host.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (isDir) {
    int fd = ::openat(host.dir(), host.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may not be read can still be held by an O_PATH descriptor, which is enough to
    // query its facts.
    return fd >= 0 ? fd : ::openat(host.dir(), host.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  int fd = -1;
  if (wantWrite) {
    // Reading and writing are asked together even for a write-only handle; if the host forbids
    // reading and the caller did not ask for it, write-only is enough. ReadFile goes by the
    // handle's rights, not by the descriptor's.
    fd = ::openat(host.dir(), host.name(), O_RDWR | kFileFlags);
    if (fd < 0 && errno == EACCES && !wantRead) fd = ::openat(host.dir(), host.name(), O_WRONLY | kFileFlags);
  } else {
    fd = ::openat(host.dir(), host.name(), O_RDONLY | kFileFlags);
    // The fallback applies when neither reading nor writing was asked, as for an attribute query:
    // the file can then be held without permission to its data.
    if (fd < 0 && errno == EACCES && !wantRead) fd = ::openat(host.dir(), host.name(), O_PATH | O_CLOEXEC);
  }
  if (fd < 0) return fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno; the caller turns errno into its error code.
    errno = EINVAL;
    return -1;
  }
  *size = static_cast<ULONGLONG>(st.st_size);
  return fd;
}

// A file opened by the fast way below: its descriptor and size, or why it failed.
struct ReadOpen {
  int fd = -1;
  DWORD error = 0;  // 0: opened (fd set) or not taken (fd -1)
  ULONGLONG size = 0;
  std::uint64_t ticket = 0;
};

// The most frequent open by far, an existing regular file opened to be read, in as few host calls
// as its checks allow. The look-up already examined the entry, so the open comes next; the open
// descriptor's own facts then confirm it is the regular file examined and give the share-mode
// identity. No stored attribute can refuse such an open (read-only bars writing only, hidden and
// system bar CREATE_ALWAYS only), so they are not read. Not taken (fd -1, error 0) for any other
// open, or when the open fails or finds something else: the general path then decides, in its
// order and with its errors, as if this had not been tried.
ReadOpen OpenExistingForReading(const Resolved& r, DWORD access, DWORD share, DWORD disposition) {
  ReadOpen out;
  // DELETE bars this way as well: a delete-on-close open carries it and must meet the read-only
  // check of the general path.
  const bool readsOnly = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) == 0;
  if (!r.exists || !r.seen || !S_ISREG(r.seen->stx_mode) || !readsOnly ||
      (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS))
    return out;
  const NearHostPath host(r.host);
  const int fd = ::openat(host.dir(), host.name(), O_RDONLY | kFileFlags);
  if (fd < 0) return out;
  struct stat st{};
  // Device and inode together identify a host file, so a different one put at this path since the
  // look-up is noticed. makedev joins the two halves statx reports into the form fstat uses.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != r.seen->stx_ino ||
      st.st_dev != makedev(r.seen->stx_dev_major, r.seen->stx_dev_minor)) {
    ::close(fd);
    return out;
  }
  // A share conflict is final and is reported through error; without it, fd -1 would send the
  // caller on to the general path.
  if (DWORD refused = ShareOpen(st.st_dev, st.st_ino, access, share, &out.ticket)) {
    ::close(fd);
    out.error = refused;
    return out;
  }
  out.fd = fd;
  out.size = static_cast<ULONGLONG>(st.st_size);
  return out;
}

// The most one read call of the host transfers (Linux's MAX_RW_COUNT): a read cut there is no end.
constexpr std::size_t kLargestHostRead = 0x7ffff000;

ULONGLONG HostSize(int fd) {
  struct stat st{};
  return (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? static_cast<ULONGLONG>(st.st_size) : 0;
}

ULONGLONG OverlappedOffset(const OVERLAPPED* o) {
  return (static_cast<ULONGLONG>(o->OffsetHigh) << 32) | o->Offset;
}

// Moves the pointer; shared by SetFilePointer and SetFilePointerEx. 0 or the error.
DWORD Seek(FileObject& file, LONGLONG distance, DWORD method, ULONGLONG* result) {
  std::lock_guard<std::mutex> guard(file.lock);
  LONGLONG base = 0;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<LONGLONG>(file.position); break;
    case FILE_END: base = static_cast<LONGLONG>(HostSize(file.fd)); break;
    default: return ERROR_INVALID_PARAMETER;
  }
  // With the pointer at 10, FILE_CURRENT and -4 give 6, while -11 gives -1, which is refused with
  // the pointer unmoved. A target past the end is allowed and does not grow the file.
  const LONGLONG target = base + distance;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  file.position = static_cast<ULONGLONG>(target);
  *result = file.position;
  return 0;
}

struct timespec ToTimespec(const FILETIME* ft) {
  struct timespec ts{};
  if (ft == nullptr) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const ULONGLONG v = winsim::FileTimeToU64(*ft);
  if (v == 0 || v == ~0ull) {  // zero: leave unchanged; all ones: stop updating, also unchanged
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const long long rel = static_cast<long long>(v) - static_cast<long long>(winsim::kFileTimeUnixEpoch);
  long long sec = rel / 10000000LL, rem = rel % 10000000LL;
  // tv_nsec may not be negative, so a time before 1970 borrows a second: rel -1 gives sec 0 and
  // rem -1, which become sec -1 and rem 9999999, or 999999900 ns.
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

}  // namespace

// Tries three ways in turn: the fast read open, creation of a missing entry, and the general open
// of an existing one. The unnamed security and template parameters have no effect. Once ShareOpen
// has granted a ticket, a failing step must give it back itself, until the FileObject takes it
// over.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES*,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (auto e = TakeFault("CreateFileW")) return Fail(*e);
  if (fileName == nullptr || fileName[0] == 0) return Fail(ERROR_PATH_NOT_FOUND);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto r = Resolve(fileName, &error);
  if (!r) return Fail(error == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : error);
  if (r->isDevice) {
    HANDLE device = winsim::OpenDeviceHandle(r->windows, desiredAccess, shareMode, &error);
    if (device == INVALID_HANDLE_VALUE) return Fail(error);
    SetLastError(0);
    return device;
  }

  const bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  const DWORD access = MapFileAccess(desiredAccess) | (deleteOnClose ? DELETE : 0);
  const bool wantRead = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  const bool wantWrite = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  const DWORD requestedAttributes = flags & kCreateAttributeMask;
  int fd = -1;
  bool isDir = false, isLink = false;
  std::uint64_t ticket = 0;
  ULONGLONG size = 0;
  // Success can still carry a last error: ERROR_ALREADY_EXISTS tells a caller of CREATE_ALWAYS or
  // OPEN_ALWAYS that the file was there before.
  DWORD lastError = 0;

  const ReadOpen reading = OpenExistingForReading(*r, access, shareMode, disposition);
  if (reading.error) return Fail(reading.error);
  if (reading.fd >= 0) {
    fd = reading.fd;
    ticket = reading.ticket;
    size = reading.size;
    if (disposition == OPEN_ALWAYS) lastError = ERROR_ALREADY_EXISTS;
  } else if (!r->exists) {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return Fail(ERROR_FILE_NOT_FOUND);
    if (r->trailingSeparator) return Fail(ERROR_INVALID_NAME);
    const CountedChange created;
    // O_EXCL makes the open fail if someone else created the entry since the look-up, instead of
    // taking over that file. The descriptor is opened for both directions; the handle's access
    // still limits what calls may do.
    fd = ::open(r->host.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(ErrnoToWin32(errno));
    StoreAttributes(r->host, requestedAttributes | FILE_ATTRIBUTE_ARCHIVE, false);
    struct stat st{};
    ::fstat(fd, &st);
    ShareOpen(st.st_dev, st.st_ino, access, shareMode, &ticket);
  } else {
    const bool openLink = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    auto facts = QueryHost(r->host, !openLink, &error, r->seen);
    if (!facts) return Fail(error);
    if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    isDir = facts->isDir;
    isLink = facts->isLink;
    // Only regular files open as files: a FIFO, socket or device of the host is no Windows file.
    if (!isDir && !isLink && !S_ISREG(facts->mode)) return Fail(ERROR_INVALID_FUNCTION);
    if (isDir) {
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return Fail(ERROR_ACCESS_DENIED);
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return Fail(ERROR_ACCESS_DENIED);
    } else {
      const bool readOnly = (facts->attributes & FILE_ATTRIBUTE_READONLY) != 0;
      const bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
      if (readOnly && (wantWrite || truncating || deleteOnClose)) return Fail(ERROR_ACCESS_DENIED);
      // Overwriting must name the hidden and system attributes the file already has. A hidden file
      // passes only when the call asks for hidden; one that is both hidden and system still fails
      // if only hidden is asked.
      if (disposition == CREATE_ALWAYS &&
          (facts->attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~requestedAttributes))
        return Fail(ERROR_ACCESS_DENIED);
      if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) return Fail(ERROR_INVALID_PARAMETER);
    }
    const bool truncate = !isDir && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    // Comes before the host open and before truncation, so a refused caller cannot touch the
    // contents.
    if (DWORD share = ShareOpen(facts->device, facts->fileIndex, access, shareMode, &ticket))
      return Fail(share);
    // Truncation needs a writable descriptor even if the caller asked only to read.
    fd = OpenHost(r->host, isDir, isLink, wantRead, wantWrite || truncate, &size);
    if (fd < 0) {
      // Taken before ShareClose, which could overwrite errno.
      const DWORD openError = ErrnoToWin32(errno);
      ShareClose(ticket);
      return Fail(openError);
    }
    if (truncate) {
      const CountedChange truncated;
      size = 0;
      if (::ftruncate(fd, 0) != 0) {
        const DWORD truncError = ErrnoToWin32(errno);
        ::close(fd);
        ShareClose(ticket);
        return Fail(truncError);
      }
      // CREATE_ALWAYS replaces the stored attributes as for a new file; TRUNCATE_EXISTING keeps
      // them.
      if (disposition == CREATE_ALWAYS)
        StoreAttributes(r->host, requestedAttributes | FILE_ATTRIBUTE_ARCHIVE, false);
    }
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) lastError = ERROR_ALREADY_EXISTS;
  }
  auto file = std::make_shared<FileObject>(fd, r->host, access, isDir, isLink, deleteOnClose, ticket);
  // Gives ReadFile its first idea of where the file ends; it is 0 for a new or emptied file.
  file->knownEnd = size;
  HANDLE handle = InsertHandle(std::move(file));
  SetLastError(lastError);
  return handle;
}

// Reads until the request is filled or the file ends; reaching the end is a success with a smaller
// count, 0 at the end itself. On a host error the pointer stays where it was.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (auto e = TakeFault("ReadFile")) return FailBool(*e);
  if (read) *read = 0;
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (file->isDir) return FailBool(ERROR_INVALID_FUNCTION);
  if (!file->CanRead()) return FailBool(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && toRead > 0) return FailBool(ERROR_NOACCESS);
  if (file->isLink) return TRUE;  // a link opened as itself has no data
  std::lock_guard<std::mutex> guard(file->lock);
  ULONGLONG offset = overlapped ? OverlappedOffset(overlapped) : file->position;
  DWORD done = 0;
  while (done < toRead) {
    const std::size_t asked = toRead - done;
    const ssize_t n = ::pread(file->fd, static_cast<char*>(buffer) + done, asked, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailBool(ErrnoToWin32(errno));
    if (n == 0) {
      file->knownEnd = offset + done;
      break;
    }
    done += static_cast<DWORD>(n);
    // A regular file reads short only at its end (or at the kernel's limit for one call): short at
    // or past the end seen last, it has ended there; asking again would read nothing. A file that
    // grows later is read on by the next call, which asks the host again.
    if (static_cast<std::size_t>(n) < asked && static_cast<std::size_t>(n) < kLargestHostRead &&
        offset + done >= file->knownEnd) {
      // With 100 bytes and knownEnd 100, asking 60 at 80 gets 20 and stops after one host read.
      // Had the file shrunk to 90, the 10 bytes read would end below 100, and a second read
      // returning 0 would settle the end at 90.
      file->knownEnd = offset + done;
      break;
    }
  }
  // Moves the pointer for an overlapped call too, to the end of what it read.
  file->position = offset + done;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  if (auto e = TakeFault("WriteFile")) return FailBool(*e);
  if (written) *written = 0;
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (file->isDir || file->isLink) return FailBool(ERROR_INVALID_FUNCTION);
  if (!file->CanWrite()) return FailBool(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && toWrite > 0) return FailBool(ERROR_NOACCESS);
  std::lock_guard<std::mutex> guard(file->lock);
  ULONGLONG offset = overlapped ? OverlappedOffset(overlapped) : file->position;
  // An append-only handle ignores the pointer and the overlapped offset; an offset of all ones
  // (both halves 0xFFFFFFFF) also means the current end.
  if (file->AppendOnly() || offset == ~0ull) offset = HostSize(file->fd);
  const CountedChange change;
  DWORD done = 0;
  while (done < toWrite) {
    const ssize_t n = ::pwrite(file->fd, static_cast<const char*>(buffer) + done, toWrite - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written is taken as a full disk; trying again could loop forever.
    if (n <= 0) return FailBool(n < 0 ? ErrnoToWin32(errno) : ERROR_DISK_FULL);
    done += static_cast<DWORD>(n);
  }
  file->position = offset + done;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
  }
  if (written) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceLow, LONG* distanceHigh, DWORD method) {
  if (auto e = TakeFault("SetFilePointer")) {
    SetLastError(*e);
    return INVALID_SET_FILE_POINTER;
  }
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  // The low part goes through DWORD so its sign does not spill into the high half: high -1 and low
  // -10 join to 0xFFFFFFFFFFFFFFF6, which is -10. Without a high part the low one keeps its own
  // sign.
  const LONGLONG distance =
      distanceHigh ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                           static_cast<DWORD>(distanceLow))
                   : static_cast<LONGLONG>(distanceLow);
  if (!distanceHigh) {
    // Without the high part the new position must fit in 32 bits; check before moving.
    std::lock_guard<std::mutex> guard(file->lock);
    LONGLONG base = method == FILE_CURRENT ? static_cast<LONGLONG>(file->position)
                    : method == FILE_END   ? static_cast<LONGLONG>(HostSize(file->fd))
                                           : 0;
    // Pointer 0xFFFFFFF0 plus 32 would be 0x100000010 and is refused. An unknown method passes
    // through for Seek to reject. The guard's block has to end before Seek, which locks the same
    // mutex.
    if (method <= FILE_END && base + distance > 0xFFFFFFFFLL) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
  }
  ULONGLONG position = 0;
  if (DWORD seekError = Seek(*file, distance, method, &position)) {
    SetLastError(seekError);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(position >> 32);
  const DWORD low = static_cast<DWORD>(position);
  // A true position can have this low half, such as 0x1FFFFFFFF; last error 0 lets the caller tell
  // it from a failure.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(0);
  return low;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  if (auto e = TakeFault("SetFilePointerEx")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  ULONGLONG position = 0;
  if (DWORD seekError = Seek(*file, distance.QuadPart, method, &position)) return FailBool(seekError);
  if (newPosition) newPosition->QuadPart = static_cast<LONGLONG>(position);
  return TRUE;
}

DWORD GetFileSize(HANDLE handle, DWORD* high) {
  if (auto e = TakeFault("GetFileSize")) {
    SetLastError(*e);
    return INVALID_FILE_SIZE;
  }
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_FILE_SIZE;
  }
  const ULONGLONG size = file->isLink ? 0 : HostSize(file->fd);
  if (high) *high = static_cast<DWORD>(size >> 32);
  const DWORD low = static_cast<DWORD>(size);
  if (low == INVALID_FILE_SIZE) SetLastError(0);
  return low;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
  if (auto e = TakeFault("GetFileSizeEx")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (size == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  size->QuadPart = static_cast<LONGLONG>(file->isLink ? 0 : HostSize(file->fd));
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  if (auto e = TakeFault("SetEndOfFile")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (file->isDir || file->isLink || !file->CanWrite()) return FailBool(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> guard(file->lock);
  const CountedChange change;
  // Cuts or extends the file to the pointer, and the host fills an extension with zeros. knownEnd
  // may stay too high after a cut, which costs ReadFile one more host read.
  if (::ftruncate(file->fd, static_cast<off_t>(file->position)) != 0) return FailBool(ErrnoToWin32(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  if (auto e = TakeFault("FlushFileBuffers")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (file->isDir || file->isLink || !file->CanWrite()) return FailBool(ERROR_ACCESS_DENIED);
  ::fsync(file->fd);
  return TRUE;
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  if (auto e = TakeFault("GetFileTime")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  auto facts = FactsOfHandle(*file, &error);
  if (!facts) return FailBool(error);
  if (creation) *creation = facts->creation;
  if (lastAccess) *lastAccess = facts->lastAccess;
  if (lastWrite) *lastWrite = facts->lastWrite;
  return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  if (auto e = TakeFault("SetFileTime")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  // Changing times takes the attribute right, not the right to write data.
  if (!(file->access & FILE_WRITE_ATTRIBUTES)) return FailBool(ERROR_ACCESS_DENIED);
  const struct timespec times[2] = {ToTimespec(lastAccess), ToTimespec(lastWrite)};
  const std::string path = file->MetaPath();
  const CountedChange change;
  // Skipped when both times stay unchanged. The descriptor path is itself a link and must be
  // followed; a link opened as itself must not be.
  if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) &&
      ::utimensat(AT_FDCWD, path.c_str(), times, file->isLink ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    return FailBool(ErrnoToWin32(errno));
  // utimensat cannot set a creation time, so it is stored separately; zero and all ones leave it
  // unchanged, as for the other two.
  if (creation && winsim::FileTimeToU64(*creation) != 0 && winsim::FileTimeToU64(*creation) != ~0ull &&
      !file->isLink && !StoreCreationTime(path, *creation))
    return FailBool(ErrnoToWin32(errno));
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  if (auto e = TakeFault("GetFileInformationByHandle")) return FailBool(*e);
  DWORD error = 0;
  auto file = FileFromHandle(handle, &error);
  if (!file) return FailBool(error);
  if (info == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  auto facts = FactsOfHandle(*file, &error);
  if (!facts) return FailBool(error);
  const std::u16string windows = HostToWindowsPath(file->host);
  info->dwFileAttributes = facts->attributes;
  info->ftCreationTime = facts->creation;
  info->ftLastAccessTime = facts->lastAccess;
  info->ftLastWriteTime = facts->lastWrite;
  // The serial follows the drive letter of the path the handle was opened by; a path with no
  // Windows form counts as drive Z.
  info->dwVolumeSerialNumber = VolumeSerialOf(windows.empty() ? u'Z' : windows[0]);
  info->nFileSizeHigh = static_cast<DWORD>(facts->size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(facts->size);
  info->nNumberOfLinks = facts->links;
  info->nFileIndexHigh = static_cast<DWORD>(facts->fileIndex >> 32);
  info->nFileIndexLow = static_cast<DWORD>(facts->fileIndex);
  return TRUE;
}
