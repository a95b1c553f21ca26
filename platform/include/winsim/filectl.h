// Test control of the simulated file system: seed attributes, creation and change times, choose the
// reparse kind of links and folders, read what MoveFileExW deferred to the next reboot. For tests
// and the host program only. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/types.h"

namespace winsim::test {

// Makes the host symbolic link at the Windows path `link` appear as a mount point (junction) or,
// with false, as a symbolic link again. Links whose name ends with [files] mountpointsuffix appear
// as mount points without this.
void SetMountPoint(std::u16string_view link, bool mountPoint = true);

// How a reparse point presents itself: a host symbolic link is a symbolic link unless marked; a
// junction (mount point) reports IO_REPARSE_TAG_MOUNT_POINT; Other reports the non-link tag
// kOtherReparseTag with generic data (a reparse point that is neither a symbolic link nor a
// junction, as a cloud or deduplication placeholder is). Link targets are given back as Windows
// paths of the machine's drives (a target outside every drive folder is reported on Z:).
enum class ReparseKind { SymbolicLink, Junction, Other };
inline constexpr DWORD kOtherReparseTag = 0x80000013u;  // IO_REPARSE_TAG_DEDUP: not a name surrogate

// Marks the reparse kind of the Windows path `path`: a host symbolic link takes any kind;
// a real folder or file may be given Other (it then carries FILE_ATTRIBUTE_REPARSE_POINT and
// the tag, and is otherwise walked and opened as before) or SymbolicLink to drop that mark.
// False when the path does not exist, or a real folder or file is asked to be a Junction. Marks
// last while this process keeps the machine selected, as SetMountPoint's do.
bool SetReparseKind(std::u16string_view path, ReparseKind kind);

// Sets the creation time reported for a file or folder (the host keeps no settable birth time);
// kept with the host file, as the stored attributes are. False when the path does not exist or
// the host refused.
bool SetStoredCreationTime(std::u16string_view windowsPath, const FILETIME& creation);
// Sets the change time reported by NtQueryInformationFile (else the last write time is reported).
// False when the path does not exist or the host refused.
bool SetStoredChangeTime(std::u16string_view windowsPath, const FILETIME& change);

// Sets the attribute bits kept for a file or folder exactly (hidden, system, archive, temporary,
// sparse, compressed, offline, not-indexed, encrypted, recall bits; read-only too), including the
// ones SetFileAttributesW may not change. False when the path does not exist.
bool SetStoredAttributes(std::u16string_view windowsPath, DWORD attributes);

// Operations recorded by MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, in call order: (source,
// target); an empty target means delete. Cleared when another machine is selected.
std::vector<std::pair<std::u16string, std::u16string>> PendingRenames();
void ClearPendingRenames();

// Host path of a Windows path of the machine (WOW64 redirection of this thread applied); empty
// when it cannot be resolved.
std::string HostPathOf(std::u16string_view windowsPath);

// The host's own files as the machine sees them, both ways through the one name mapping
// (winsim/hostnames.h). A drive shows the host's own files when its folder lies outside the
// machine root (Z:, which maps "/", does).
// The Windows path of the host path `hostPath` (absolute, or taken from the current folder, "."
// and ".." read lexically) on the drive that maps the host's root "/" (Z:); empty when none does.
std::u16string WindowsPathOfHostFile(std::string_view hostPath);
// The host path of a Windows path on a drive that shows the host's own files (names found as the
// machine finds them, exact ones first); empty for a path of the machine's own drives or one
// that cannot be resolved.
std::string HostPathOfHostFile(std::u16string_view windowsPath);

// What tells whether a Windows path still names the same host file with the same content: its
// host device and inode, its size and its host change time (which every write, truncation, rename
// or permission change moves). Links are followed: `linked` says the path's last component is a
// symbolic link, and `finalHostPath` is the host path with every link on the way resolved.
struct FileIdentity {
  ULONGLONG device = 0;
  ULONGLONG inode = 0;
  ULONGLONG size = 0;
  std::int64_t changeSeconds = 0;
  std::uint32_t changeNanoseconds = 0;
  bool linked = false;
  std::string finalHostPath;

  // Same file, same size and change time (`linked` and the final path aside).
  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           changeSeconds == other.changeSeconds && changeNanoseconds == other.changeNanoseconds;
  }
};
// The identity of the file or folder the Windows path names; false when it does not exist or
// cannot be examined.
bool QueryFileIdentity(std::u16string_view windowsPath, FileIdentity* identity);

}  // namespace winsim::test
