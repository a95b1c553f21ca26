// Internal: what the file-system calls share: path resolution with its details, the drive
// map, the current directory, host facts (attributes, times, links), 8.3 names, share modes, the
// file and device objects behind handles, and small machine-bound stores.
// Everything here is safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "winsim/device.h"
#include "winsim/filectl.h"
#include "winsim/types.h"

namespace winsim::internal {

// ---- Resolution ----------------------------------------------------------------------------------

struct Resolved {
  std::string host;        // host path; for a device, the device name in UTF-8
  bool exists = false;     // the whole path exists on the host (the last component not followed)
  bool isDevice = false;   // "\\.\NAME": `windows` holds NAME
  bool isRoot = false;     // a drive root
  std::u16string windows;  // the full Windows path after redirection ("C:\Windows\SysWOW64\x")
  std::u16string lastName; // the last component as given (empty for a root)
  bool trailingSeparator = false;
  // The last component as the look-up examined it (a link not followed), when the look-up did:
  // the facts of a call made right after need not ask the host again.
  std::optional<struct statx> seen;

  // The host folder holding the last component (empty for a root or a device): `host` up to its
  // last separator, which joined the last name to it. Derived, not kept: most calls never ask.
  std::string ParentHost() const {
    if (isDevice || lastName.empty()) return {};
    const std::size_t cut = host.rfind('/');
    if (cut == std::string::npos) return {};
    return host.substr(0, cut == 0 ? 1 : cut);
  }
};
// Full resolution (see paths.h for the rules and errors). `redirect` false skips WOW64 redirection.
std::optional<Resolved> Resolve(std::u16string_view windowsPath, DWORD* error, bool redirect = true);

// Resolution as the file calls report it: 0 on success, else the call's error: 3 for a null or
// empty name, a missing folder on the way or an unmapped drive, 2 when `mustExist` and the last
// component is missing, 2 for any "\\.\NAME" device path, 123 for an invalid name.
DWORD ResolveForCall(LPCWSTR name, Resolved* out, bool mustExist, bool redirect = true);

// Host folder of a mapped drive letter; null when the letter is not mapped.
std::optional<std::string> DriveHostFolder(char16_t letter);
// Host folder of a network share root ("\\\\server\\share", a trailing backslash allowed) from the
// machine settings [netshares] "server\\share"; null when the machine has no such share.
std::optional<std::string> NetworkShareHostFolder(std::u16string_view shareRoot);
// Bit n for each mapped letter 'A' + n.
DWORD MappedDriveMask();

// The process's current directory ("C:\dir", "C:\" for a root) and its replacement.
std::u16string CurrentDirectoryText();
void SetCurrentDirectoryText(std::u16string text);

// [machine] windir without a trailing backslash ("C:\Windows").
std::u16string WindowsDirText();
// The path with this thread's WOW64 redirection applied (unchanged when it is not active).
std::u16string ApplyFsRedirection(std::u16string fullPath);

// ---- Host folders --------------------------------------------------------------------------------

std::string JoinHost(std::string_view dir, std::string_view name);
// Names in a host folder (without "." and ".."), in no particular order; empty on failure, with
// the reason (5 for a folder that may not be read) in *error when it is given.
std::vector<std::string> ListHostDir(const std::string& hostDir, DWORD* error = nullptr);
// The on-disk name in `hostDir` that `name` designates: the exact name, else the smallest (by
// bytes) name equal without case, else the entry whose 8.3 name it is. Null when none.
std::optional<std::string> FindEntry(const std::string& hostDir, std::u16string_view name);
// Host path made absolute and lexically normal, without a trailing "/".
std::string NormalHostPath(const std::string& path);

// ---- 8.3 names -----------------------------------------------------------------------------------

bool IsValid83Name(std::u16string_view name);

// The Windows names of one folder's entries, kept back to back in one text: a folder of a few
// hundred thousand entries costs its names' characters and four bytes an entry.
class FolderNames {
 public:
  // False (nothing added) when the names would pass 4 Gi characters.
  bool Add(std::u16string_view name) {
    if (text_.size() + name.size() > UINT32_MAX) return false;
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    text_.append(name);
    return true;
  }
  std::size_t size() const { return starts_.size(); }
  std::u16string_view operator[](std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::u16string_view(text_).substr(starts_[i], end - starts_[i]);
  }
  // Room for `entries` names of `characters` in all.
  void Reserve(std::size_t entries, std::size_t characters) {
    starts_.reserve(entries);
    text_.reserve(characters);
  }

 private:
  std::u16string text_;
  std::vector<std::uint32_t> starts_;
};

// The generated 8.3 names of one folder's entries, as the number N of each name's "~N" (0 for a
// name that already is a valid 8.3 name, which has none). ShortNameFor spells one out.
std::vector<std::uint32_t> NumberShortNames(const FolderNames& names);
// The same, given the places of the names in NameOrder.
std::vector<std::uint32_t> NumberShortNames(const FolderNames& names, const std::vector<std::uint32_t>& byName);
// The places of `names` in the order NTFS lists them (names compared upper-cased).
std::vector<std::uint32_t> NameOrder(const FolderNames& names);
// The short name of `name` with the number NumberShortNames gave it; "" for 0.
std::u16string ShortNameFor(std::u16string_view name, std::uint32_t number);
// Short names for the entries of one folder, in the same order; empty for names that already are
// valid 8.3 names.
std::vector<std::u16string> BuildShortNames(const std::vector<std::u16string>& names);
// The number NumberShortNames gives the entry `onDiskName` of `hostDir` among its folder's entries.
std::uint32_t ShortNameNumberOf(const std::string& hostDir, const std::string& onDiskName);
// The 8.3 name of the entry `onDiskName` of `hostDir` (the name itself when it is valid 8.3).
std::u16string ShortNameOf(const std::string& hostDir, const std::string& onDiskName);

// ---- Host facts ----------------------------------------------------------------------------------

struct HostFacts {
  DWORD attributes = 0;  // Windows attributes (FILE_ATTRIBUTE_NORMAL when nothing else applies)
  DWORD reparseTag = 0;  // for a link seen as itself
  bool isDir = false;    // a folder, or a link to one
  bool isLink = false;   // a host symbolic link seen as itself
  ULONGLONG size = 0;
  FILETIME creation{}, lastAccess{}, lastWrite{};
  DWORD links = 1;
  ULONGLONG fileIndex = 0;
  ULONGLONG device = 0;
  mode_t mode = 0;
};
// Facts of a host path; with `follow` false a symbolic link is described itself. Null with *error
// set (2, 3, 5...) when it cannot be examined. `seen` is what a look-up of the path examined just
// before (the entry itself, a link not followed): it stands for the host's answer where it is one.
std::optional<HostFacts> QueryHost(const std::string& path, bool follow, DWORD* error,
                                   const std::optional<struct statx>& seen = std::nullopt);

// Bits kept in the host attribute store (READONLY of files lives in the owner write bit instead).
inline constexpr DWORD kStoredAttributeMask = 0x1u | 0x2u | 0x4u | 0x20u | 0x100u | 0x200u |
                                              0x800u | 0x1000u | 0x2000u | 0x4000u | 0x40000u |
                                              0x400000u;
// Writes the stored bits of `attributes` (and the write bit of a file). False when the host refused.
bool StoreAttributes(const std::string& path, DWORD attributes, bool isDir);
// Keeps a creation time that the host cannot set itself.
bool StoreCreationTime(const std::string& path, const FILETIME& creation);
// Keeps a change time (NtQueryInformationFile's ChangeTime); null when none was stored.
bool StoreChangeTime(const std::string& path, const FILETIME& change);
std::optional<FILETIME> StoredChangeTime(const std::string& path);
// Copies the stored attribute bits of one host path to another (a copy gets its own creation time).
void CopyStoredFacts(const std::string& from, const std::string& to);

DWORD ErrnoToWin32(int error);
FILETIME HostTimeToFileTime(std::int64_t seconds, std::uint32_t nanoseconds);

// Host path that a symbolic link points to (absolute, lexically normal); null when it is no link.
std::optional<std::string> LinkTarget(const std::string& linkHost);
// Whether a host symbolic link is presented as a mount point rather than as a symbolic link.
bool LinkIsMountPoint(const std::string& linkHost);
bool IsMarkedMountPoint(const std::string& linkHost);
// The reparse kind a test marked for a host path (winsim::test::SetReparseKind); null when none.
std::optional<test::ReparseKind> MarkedReparseKind(const std::string& host);

// Volume serial number of a drive ([driveserials] X, else derived from the letter).
DWORD VolumeSerialOf(char16_t letter);

// ---- Share modes ---------------------------------------------------------------------------------

// Access rights with the generic bits mapped to the file rights they stand for.
DWORD MapFileAccess(DWORD access);
// Records an open of (device, inode) with mapped access and share mode. 0 and a ticket, or
// ERROR_SHARING_VIOLATION when an open handle of this process conflicts.
DWORD ShareOpen(ULONGLONG device, ULONGLONG inode, DWORD access, DWORD share, std::uint64_t* ticket);
void ShareClose(std::uint64_t ticket);
// Whether an open with this access and share mode would be allowed now (nothing recorded).
DWORD ShareCheck(ULONGLONG device, ULONGLONG inode, DWORD access, DWORD share);

// ---- Objects behind handles ----------------------------------------------------------------------

class FileObject : public KernelObject {
 public:
  FileObject(int fd, std::string host, DWORD access, bool isDir, bool isLink, bool deleteOnClose,
             std::uint64_t ticket);
  ~FileObject() override;

  // A path that reaches the open file itself even after a rename (or the link, for links).
  std::string MetaPath() const;
  bool CanRead() const { return (access & 0x1u) != 0; }                     // FILE_READ_DATA
  bool CanWrite() const { return (access & (0x2u | 0x4u)) != 0; }           // WRITE or APPEND
  bool AppendOnly() const { return (access & 0x4u) && !(access & 0x2u); }

  const int fd;
  const std::string host;
  const DWORD access;  // mapped rights
  const bool isDir;
  const bool isLink;   // opened with FILE_FLAG_OPEN_REPARSE_POINT on a host symbolic link
  const bool deleteOnClose;
  const std::uint64_t ticket;

  std::mutex lock;  // guards position, knownEnd and the read/write/seek sequences
  ULONGLONG position = 0;
  // Where the file ended when this process last saw its end (at the open, or a read that reached
  // it): a read that stops short at or after it has met the end and need not ask again.
  ULONGLONG knownEnd = 0;
};

// The file object behind a handle; null with *error = 6 for a bad handle, 1 for a device handle.
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle, DWORD* error);
// Facts of the open file (of the link itself for a link handle).
std::optional<HostFacts> FactsOfHandle(const FileObject& file, DWORD* error);

class DeviceObject : public KernelObject {
 public:
  DeviceObject(std::u16string name, std::shared_ptr<const DeviceHandler> handler)
      : name(std::move(name)), handler(std::move(handler)) {}
  const std::u16string name;
  const std::shared_ptr<const DeviceHandler> handler;
};

// The volume device of a mapped drive letter ("\\.\X:"): opens with any access and answers
// IOCTL_STORAGE_QUERY_PROPERTY (winsim/storage.h). Null when the letter is not mapped.
std::shared_ptr<const DeviceHandler> VolumeDevice(char16_t letter);
// The drive letter of a volume device handle's object; 0 when it is no volume.
char16_t VolumeLetterOf(const DeviceObject& device);

// ---- Machine-bound stores ------------------------------------------------------------------------

// Appends a deferred rename (an empty target means delete).
void RecordPendingRename(std::u16string source, std::u16string target);

// The value of an environment variable when the environment calls are present; null otherwise or
// when it is not set.
std::optional<std::u16string> EnvironmentValue(const char16_t* name);

}  // namespace winsim::internal
