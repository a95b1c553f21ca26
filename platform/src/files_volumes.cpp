// Drives and volumes: drive types, the drive mask, free space and volume facts.
#include <sys/statvfs.h>
#include <algorithm>
#include <string>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// The drive letter of a root text ("X:", "X:\", "\\?\X:\"); 0 when the text is no drive root.
// With `needSeparator` the form without the backslash does not count.
char16_t RootLetter(std::u16string_view root, bool needSeparator) {
  if (root.size() >= 4 && root.substr(0, 4) == u"\\\\?\\") root.remove_prefix(4);
  if (!HasDrivePrefix(root)) return 0;
  if (root.size() == 2) return needSeparator ? 0 : UpperDrive(root[0]);
  // Anything longer than the root itself, such as C:\dir, is refused.
  if (root.size() == 3 && IsSeparator(root[2])) return UpperDrive(root[0]);
  return 0;
}

char16_t CurrentDrive() { return UpperDrive(CurrentDirectoryText()[0]); }

// Machine settings are looked up by a one-letter name. RootLetter yields only A to Z or 0, and its
// callers turn 0 away first, so narrowing such a letter loses nothing.
std::string Key(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

}  // namespace

UINT GetDriveTypeW(LPCWSTR rootPathName) {
  if (auto e = TakeFault("GetDriveTypeW")) {
    SetLastError(*e);
    return DRIVE_UNKNOWN;
  }
  // A null root means the drive of the current directory. Here "C:" is accepted without its
  // backslash, unlike in GetVolumeInformationW.
  const char16_t letter = rootPathName ? RootLetter(rootPathName, false) : CurrentDrive();
  if (letter == 0 || !DriveHostFolder(letter)) return DRIVE_NO_ROOT_DIR;
  const bool network = !winsim::MachineSettingOr("netdrives", Key(letter), "").empty();
  // An entry under drivetypes wins; without one, a drive listed under netdrives counts as remote
  // and the others as fixed.
  return static_cast<UINT>(winsim::MachineSettingInt("drivetypes", Key(letter), network ? DRIVE_REMOTE : DRIVE_FIXED));
}

DWORD GetLogicalDrives() {
  if (auto e = TakeFault("GetLogicalDrives")) {
    SetLastError(*e);
    return 0;
  }
  return MappedDriveMask();
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailable,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes) {
  if (auto e = TakeFault("GetDiskFreeSpaceExW")) {
    SetLastError(*e);
    return FALSE;
  }
  // Any existing path will do, not just a drive root, since statvfs reports on the file system
  // that holds it.
  const std::u16string path = directoryName ? std::u16string(directoryName) : CurrentDirectoryText();
  DWORD error = 0;
  auto r = Resolve(path, &error);
  if (!r || r->isDevice || !r->exists) {
    // The resolver's own error is passed on only when it gave no result; a device or a missing
    // path becomes ERROR_PATH_NOT_FOUND.
    SetLastError(!r ? error : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs vfs{};
  if (::statvfs(r->host.c_str(), &vfs) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  // statvfs counts blocks in units of f_frsize, with f_bsize standing in when that is zero: 1000
  // blocks of 4096 give 4,096,000 bytes. The 64-bit unit keeps the products below from being
  // computed in 32 bits.
  const ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged users, while f_bfree below includes
  // them, so the two free figures can differ.
  if (freeBytesAvailable) freeBytesAvailable->QuadPart = unit * vfs.f_bavail;
  if (totalBytes) totalBytes->QuadPart = unit * vfs.f_blocks;
  if (totalFreeBytes) totalFreeBytes->QuadPart = unit * vfs.f_bfree;
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeName, DWORD volumeNameSize,
                           DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                           LPWSTR fileSystemName, DWORD fileSystemNameSize) {
  if (auto e = TakeFault("GetVolumeInformationW")) {
    SetLastError(*e);
    return FALSE;
  }
  const char16_t letter = rootPathName ? RootLetter(rootPathName, true) : CurrentDrive();
  if (letter == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  if (!DriveHostFolder(letter)) {
    SetLastError(ERROR_INVALID_DRIVE);
    return FALSE;
  }
  const std::u16string label = winsim::Utf8ToUtf16(winsim::MachineSettingOr("drivelabels", Key(letter), ""));
  const std::u16string fs = winsim::Utf8ToUtf16(winsim::MachineSettingOr("drivefs", Key(letter), "NTFS"));
  // Both buffers are measured before either is written, so a call that fails here leaves every
  // output as it was. The terminator counts: NTFS needs a size of at least 5.
  if ((volumeName && volumeNameSize <= label.size()) || (fileSystemName && fileSystemNameSize <= fs.size())) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (volumeName) CopyOut(label, volumeName, volumeNameSize);
  if (fileSystemName) CopyOut(fs, fileSystemName, fileSystemNameSize);
  if (serialNumber) *serialNumber = VolumeSerialOf(letter);
  if (maxComponentLength) *maxComponentLength = 255;
  // The file system name is compared without case. A name other than NTFS gets only the two basic
  // flags.
  if (fileSystemFlags) {
    *fileSystemFlags = NamesEqual(fs, u"NTFS")
                           ? FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                                 FILE_PERSISTENT_ACLS | FILE_FILE_COMPRESSION | FILE_SUPPORTS_SPARSE_FILES |
                                 FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_OBJECT_IDS |
                                 FILE_SUPPORTS_ENCRYPTION | FILE_NAMED_STREAMS
                           : FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  }
  return TRUE;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size) {
  if (auto e = TakeFault("QueryDosDeviceW")) {
    SetLastError(*e);
    return 0;
  }
  if (deviceName == nullptr || targetPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view name(deviceName);
  // Only the bare two-unit form "X:" is a device name here; the length test keeps out "X:\", which
  // RootLetter would accept.
  const char16_t letter = name.size() == 2 ? RootLetter(name, false) : 0;
  if (letter == 0 || !DriveHostFolder(letter)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string target = winsim::Utf8ToUtf16(winsim::MachineSettingOr("dosdevices", Key(letter), ""));
  // Without a setting, volumes are numbered from C: as 1, so D: gives \Device\HarddiskVolume2. A:
  // and B: have no default and end in ERROR_FILE_NOT_FOUND.
  if (target.empty() && letter >= u'C') {
    target = u"\\Device\\HarddiskVolume" + winsim::Utf8ToUtf16(std::to_string(letter - u'C' + 1));
  }
  if (target.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The result is a list of texts closed by an empty one, hence two terminators, and both are
  // counted in the return value: the 23 units of \Device\HarddiskVolume2 need and return 25.
  const std::size_t units = target.size() + 2;
  if (units > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(target.begin(), target.end(), targetPath);
  targetPath[target.size()] = 0;
  targetPath[target.size() + 1] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(units);
}
