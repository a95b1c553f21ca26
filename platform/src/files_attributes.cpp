// Windows facts of host files: attributes (the owner write bit and the "user.winsim.attr" extended
// attribute), times (creation from the host birth time or "user.winsim.ctime"), links seen as
// reparse points; and the attribute calls built on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "open_folders.h"
#include "own_changes.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"

namespace winsim::internal {
namespace {

constexpr const char* kAttrName = "user.winsim.attr";
constexpr const char* kCtimeName = "user.winsim.ctime";
constexpr const char* kChangeTimeName = "user.winsim.chtime";

std::optional<ULONGLONG> ReadNumberXattr(const NearHostPath& path, const char* name) {
  char text[32] = {};
  const ssize_t n = GetHostXattr(path, name, text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  return v;
}

bool WriteNumberXattr(const std::string& path, const char* name, ULONGLONG value);

FILETIME FromStatx(const statx_timestamp& t) { return HostTimeToFileTime(t.tv_sec, t.tv_nsec); }

// Which of the stored facts a file carries, from one listing of its extended attributes: most
// files carry none, and then one call replaces a failing read for each. When the list does not fit
// (or cannot be read) both are read as before.
struct StoredFactNames {
  bool attributes = true;
  bool creation = true;
};

StoredFactNames ListStoredFacts(const NearHostPath& path) {
  char names[512];
  const ssize_t n = ListHostXattrs(path, names, sizeof names);
  if (n < 0) return {};
  StoredFactNames found{false, false};
  for (ssize_t at = 0; at < n;) {
    const std::string_view name(names + at, ::strnlen(names + at, static_cast<std::size_t>(n - at)));
    if (name == kAttrName) found.attributes = true;
    if (name == kCtimeName) found.creation = true;
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return found;
}

// The facts a file carries in its extended attributes (each null when it carries none).
struct StoredFacts {
  std::optional<ULONGLONG> attributes, creation;
};

StoredFacts ReadStoredFacts(const NearHostPath& path) {
  const StoredFactNames names = ListStoredFacts(path);
  return {names.attributes ? ReadNumberXattr(path, kAttrName) : std::nullopt,
          names.creation ? ReadNumberXattr(path, kCtimeName) : std::nullopt};
}

// The stored facts of the files examined lately, by file identity, kept with the file's change
// time: a walk lists a folder more than once and the engines ask for the attributes of each file
// again, and each time the facts would cost their own calls. Every change of a file's extended
// attributes, by any process, sets its change time to the current time, so a file whose change
// time is still the one read with the facts carries the same facts; that holds only for a change
// time older than the host's time-stamp granularity and its clock ticks when the facts were read
// (a later change could otherwise get the same time stamp), so younger files are not kept. The
// process's own changes (the count of OwnChanges) forget everything as well.
class StoredFactsCache {
 public:
  static StoredFactsCache& Instance() {
    static auto* cache = new StoredFactsCache;
    return *cache;
  }

  StoredFacts FactsOf(const NearHostPath& path, const struct statx& sx) {
    const Key key{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    Shard& shard = shards_[KeyHash()(key) % kShards];
    const std::uint64_t generation = OwnChanges::Now();
    {
      std::lock_guard<std::mutex> guard(shard.lock);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end() && it->second.generation == generation &&
          it->second.ctimeSeconds == sx.stx_ctime.tv_sec && it->second.ctimeNanoseconds == sx.stx_ctime.tv_nsec)
        return it->second.facts;
    }
    const StoredFacts facts = ReadStoredFacts(path);
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (sx.stx_ctime.tv_sec + kSettledSeconds > now.tv_sec) return facts;
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.entries.size() >= kPerShard) shard.entries.clear();
    shard.entries[key] = Entry{generation, sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, facts};
    return facts;
  }

 private:
  // Two seconds: the coarsest change-time granularity among the host file systems that carry
  // extended attributes is one second.
  static constexpr std::int64_t kSettledSeconds = 2;
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kPerShard = 128;  // about 8,000 files in all: a few folders of a walk
  struct Key {
    ULONGLONG device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<ULONGLONG>()(k.inode * 1000003u ^ k.device); }
  };
  struct Entry {
    std::uint64_t generation;
    std::int64_t ctimeSeconds;
    std::uint32_t ctimeNanoseconds;
    StoredFacts facts;
  };
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  Shard shards_[kShards];
};

bool WriteNumberXattr(const std::string& path, const char* name, ULONGLONG value) {
  const std::string text = std::to_string(value);
  const bool written = ::setxattr(path.c_str(), name, text.data(), text.size(), 0) == 0;
  OwnChanges::Note();
  return written;
}

}  // namespace

FILETIME HostTimeToFileTime(std::int64_t seconds, std::uint32_t nanoseconds) {
  const long long ticks = static_cast<long long>(kFileTimeUnixEpoch) + seconds * 10000000LL +
                          static_cast<long long>(nanoseconds / 100);
  return U64ToFileTime(ticks < 0 ? 0 : static_cast<ULONGLONG>(ticks));
}

DWORD ErrnoToWin32(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_BUSY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
  }
}

std::optional<std::string> LinkTarget(const std::string& linkHost) {
  std::error_code ec;
  const std::filesystem::path link(linkHost);
  if (!std::filesystem::is_symlink(link, ec)) return std::nullopt;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (target.is_relative()) target = link.parent_path() / target;
  return NormalHostPath(target.string());
}

bool LinkIsMountPoint(const std::string& linkHost) {
  if (IsMarkedMountPoint(linkHost)) return true;
  const std::string suffix = MachineSettingOr("files", "mountpointsuffix", "");
  if (suffix.empty() || linkHost.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = linkHost[linkHost.size() - suffix.size() + i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  struct stat st{};
  return ::stat(linkHost.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<HostFacts> QueryHost(const std::string& path, bool follow, DWORD* error,
                                   const std::optional<struct statx>& seen) {
  const NearHostPath near(path);
  struct statx sx{};
  if (seen && (!follow || !S_ISLNK(seen->stx_mode))) {
    sx = *seen;
  } else if (::statx(near.dir(), near.name(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
                     STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (error) *error = ErrnoToWin32(errno);
    return std::nullopt;
  }
  HostFacts f;
  f.mode = sx.stx_mode;
  f.links = sx.stx_nlink;
  f.fileIndex = sx.stx_ino;
  f.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  f.lastAccess = FromStatx(sx.stx_atime);
  f.lastWrite = FromStatx(sx.stx_mtime);
  f.creation = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : f.lastWrite;
  const auto marked = MarkedReparseKind(path);
  if (S_ISLNK(sx.stx_mode)) {
    struct stat target{};
    f.isLink = true;
    f.isDir = ::fstatat(near.dir(), near.name(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    f.attributes = FILE_ATTRIBUTE_REPARSE_POINT |
                   (f.isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    f.reparseTag = marked == test::ReparseKind::Other ? test::kOtherReparseTag
                   : LinkIsMountPoint(path)           ? IO_REPARSE_TAG_MOUNT_POINT
                                                      : IO_REPARSE_TAG_SYMLINK;
    return f;
  }
  f.isDir = S_ISDIR(sx.stx_mode);
  f.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  // Without a stored value a file looks like a Windows file fresh from a copy: archive only.
  const StoredFacts storedFacts = StoredFactsCache::Instance().FactsOf(near, sx);
  const auto& stored = storedFacts.attributes;
  DWORD attributes = stored ? static_cast<DWORD>(*stored) & kStoredAttributeMask
                            : (f.isDir ? 0u : FILE_ATTRIBUTE_ARCHIVE);
  if (f.isDir) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes &= ~FILE_ATTRIBUTE_READONLY;
    if ((sx.stx_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    // A FIFO, socket or device node of the host: listed, but never opened as a file.
    if (!S_ISREG(sx.stx_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  }
  if (marked == test::ReparseKind::Other) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    f.reparseTag = test::kOtherReparseTag;
  }
  f.attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (storedFacts.creation) f.creation = U64ToFileTime(*storedFacts.creation);
  return f;
}

bool StoreAttributes(const std::string& path, DWORD attributes, bool isDir) {
  DWORD stored = attributes & kStoredAttributeMask;
  if (!isDir) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222))
                                                  : (mode | S_IWUSR);
    // The write of the stored value below counts this change too.
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return false;
    stored &= ~FILE_ATTRIBUTE_READONLY;
  }
  return WriteNumberXattr(path, kAttrName, stored);
}

bool StoreCreationTime(const std::string& path, const FILETIME& creation) {
  return WriteNumberXattr(path, kCtimeName, FileTimeToU64(creation));
}

bool StoreChangeTime(const std::string& path, const FILETIME& change) {
  return WriteNumberXattr(path, kChangeTimeName, FileTimeToU64(change));
}

std::optional<FILETIME> StoredChangeTime(const std::string& path) {
  auto value = ReadNumberXattr(NearHostPath(path), kChangeTimeName);
  if (!value) return std::nullopt;
  return U64ToFileTime(*value);
}

void CopyStoredFacts(const std::string& from, const std::string& to) {
  if (auto stored = ReadNumberXattr(NearHostPath(from), kAttrName)) WriteNumberXattr(to, kAttrName, *stored);
}

DWORD VolumeSerialOf(char16_t letter) {
  const std::string key(1, static_cast<char>(UpperDrive(letter)));
  std::string text = MachineSettingOr("driveserials", key, "");
  std::string digits;
  for (char c : text)
    if (c != '-') digits += c;
  if (!digits.empty()) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
    if (end != digits.c_str() && *end == 0) return static_cast<DWORD>(v);
  }
  const DWORD l = static_cast<DWORD>(UpperDrive(letter));
  return 0x5EED0000u ^ (l * 0x01000193u);
}

}  // namespace winsim::internal

using winsim::internal::QueryHost;
using winsim::internal::ResolveForCall;
using winsim::internal::Resolved;

namespace {

// The host facts of an existing Windows path (its host path in *resolved); null with the last
// error set when the path cannot be resolved or read.
std::optional<winsim::internal::HostFacts> FactsOfPath(LPCWSTR fileName, Resolved* resolved) {
  if (DWORD error = ResolveForCall(fileName, resolved, true)) {
    SetLastError(error);
    return std::nullopt;
  }
  DWORD error = 0;
  auto facts = QueryHost(resolved->host, false, &error, resolved->seen);
  if (!facts) SetLastError(error);
  return facts;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (auto e = winsim::internal::TakeFault("GetFileAttributesW")) {
    SetLastError(*e);
    return INVALID_FILE_ATTRIBUTES;
  }
  Resolved r;
  auto facts = FactsOfPath(fileName, &r);
  if (!facts) return INVALID_FILE_ATTRIBUTES;
  return facts->attributes;
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (auto e = winsim::internal::TakeFault("GetFileAttributesExW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (level != GetFileExInfoStandard || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Resolved r;
  auto facts = FactsOfPath(fileName, &r);
  if (!facts) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  data->dwFileAttributes = facts->attributes;
  data->ftCreationTime = facts->creation;
  data->ftLastAccessTime = facts->lastAccess;
  data->ftLastWriteTime = facts->lastWrite;
  data->nFileSizeHigh = static_cast<DWORD>(facts->size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(facts->size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  if (auto e = winsim::internal::TakeFault("SetFileAttributesW")) {
    SetLastError(*e);
    return FALSE;
  }
  Resolved r;
  auto facts = FactsOfPath(fileName, &r);
  if (!facts) return FALSE;
  if (facts->isLink) return TRUE;  // host links carry no attributes of their own
  // The bits a program may change; sparse, compressed, encrypted and recall bits stay as they are.
  constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kept = facts->attributes & winsim::internal::kStoredAttributeMask & ~kSettable;
  if (!winsim::internal::StoreAttributes(r.host, kept | (attributes & kSettable), facts->isDir) &&
      errno != ENOTSUP) {
    SetLastError(winsim::internal::ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}
