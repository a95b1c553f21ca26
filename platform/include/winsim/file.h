// File-system calls of the simulated Windows machine: files, folders, find handles, names, volumes,
// reparse points and file mappings, with Windows semantics and Windows error codes.
// Every call is safe from any thread. Handles are process-wide; one handle used by two threads at
// once behaves as on Windows (the file pointer is shared, each call is atomic).
#pragma once

#include "winsim/types.h"

// ---- Access rights, sharing, dispositions, flags -------------------------------------------------
// File access rights (the standard and generic rights are in types.h).
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define FILE_ATTRIBUTE_RECALL_ON_OPEN 0x00040000u
#define FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS 0x00400000u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x4u
#define MOVEFILE_WRITE_THROUGH 0x8u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// Volume flags reported by GetVolumeInformationW.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u
#define FILE_FILE_COMPRESSION 0x00000010u
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040u
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080u
#define FILE_SUPPORTS_OBJECT_IDS 0x00010000u
#define FILE_SUPPORTS_ENCRYPTION 0x00020000u
#define FILE_NAMED_STREAMS 0x00040000u

// Memory-mapping protections and view access.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_EXECUTE 0x0020u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// Device and file-system control codes, reparse tags.
#define FSCTL_GET_REPARSE_POINT 0x000900A8u
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define IsReparseTagNameSurrogate(tag) (((tag) & 0x20000000u) != 0)
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16u * 1024u)
#define SYMLINK_FLAG_RELATIVE 0x1u

// Error codes of the file calls that the base list lacks.
enum : DWORD {
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_WRITE_PROTECT = 19,
  ERROR_INVALID_REPARSE_DATA = 4392,
  ERROR_FILE_INVALID = 1006,
  ERROR_MAPPED_ALIGNMENT = 1132,
};

// ---- Records -------------------------------------------------------------------------------------
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];  // 8.3 name, empty when the long name already is one
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// What FSCTL_GET_REPARSE_POINT returns: an 8-byte header, then the tag's own data. Names are
// given by byte offset and byte length into PathBuffer, without terminators in the lengths.
struct REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  USHORT ReparseDataLength;  // bytes after the header
  USHORT Reserved;
  union {
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLinkReparseBuffer;
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPointReparseBuffer;
    struct {
      BYTE DataBuffer[1];
    } GenericReparseBuffer;
  };
};
#define REPARSE_DATA_BUFFER_HEADER_SIZE 8u

// ---- Opening, reading and writing ----------------------------------------------------------------

// Opens or creates a file, a folder (only with FILE_FLAG_BACKUP_SEMANTICS) or a "\\.\NAME" device.
// Only regular host files open as files, and an open never blocks: a host FIFO, socket or device
// node (listed with FILE_ATTRIBUTE_DEVICE) fails with 1 (ERROR_INVALID_FUNCTION).
// Success: the handle; the last error is ERROR_ALREADY_EXISTS (183) when CREATE_ALWAYS or
// OPEN_ALWAYS found the file, else 0. Failure: INVALID_HANDLE_VALUE and 2 (missing file or
// device), 3 (missing folder), 5 (folder without backup semantics, write access to a read-only
// file, CREATE_ALWAYS over a hidden/system file without those attributes), 32 (the share modes of
// an open handle of this process conflict), 80 (CREATE_NEW and it exists), 87 (bad disposition),
// 123 (invalid name), or the device's refusal. FILE_FLAG_OPEN_REPARSE_POINT opens a host symbolic
// link itself instead of its target. New files get FILE_ATTRIBUTE_ARCHIVE plus the attributes given.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous read at the file pointer (or at the OVERLAPPED offset when one is given), which then
// advances. TRUE with *read = 0 at the end of the file. FALSE and 6 (bad handle), 5 (no read
// access), 1 (a folder or device handle).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);

// Synchronous write at the file pointer (at the end for append-only handles, or at the OVERLAPPED
// offset). FALSE and 6 (bad handle), 5 (no write access), 1 (folder or device), 112 (disk full).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);

// Moves the file pointer. With `distanceHigh` the distance is 64-bit (high part in/out), without
// it the 32-bit distance is signed. Returns the new position's low part. Failure:
// INVALID_SET_FILE_POINTER and 131 (negative position), 87 (bad method, or a position above 4 GiB
// without `distanceHigh`), 6. A successful result equal to INVALID_SET_FILE_POINTER leaves last
// error 0.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod);

// Size of the file: low part returned, high part in *high when given. Failure: INVALID_FILE_SIZE
// and 6. A successful low part equal to INVALID_FILE_SIZE leaves last error 0.
DWORD GetFileSize(HANDLE file, DWORD* high);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// Cuts or extends the file at the file pointer. FALSE and 5 without write access, 6.
BOOL SetEndOfFile(HANDLE file);
// FALSE and 5 without write access, 6.
BOOL FlushFileBuffers(HANDLE file);

// Times of an open file (null pointers are skipped). SetFileTime needs FILE_WRITE_ATTRIBUTES
// (else 5); a zero FILETIME, or all ones, leaves that time unchanged.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);

// Attributes, times, size, link count, volume serial and file index (the host inode).
// FALSE and 6 for a bad handle, 1 for a device handle.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// ---- Attributes ----------------------------------------------------------------------------------

// Attributes of a file or folder. INVALID_FILE_ATTRIBUTES and 2 (missing), 3 (missing folder on the
// way), 123 (invalid name). FILE_ATTRIBUTE_NORMAL only when no other bit applies;
// FILE_ATTRIBUTE_DEVICE marks a host entry that is neither a regular file nor a folder.
DWORD GetFileAttributesW(LPCWSTR fileName);
// Level GetFileExInfoStandard only (else 87). Errors as GetFileAttributesW.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// Stores READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, OFFLINE, NOT_CONTENT_INDEXED and the other
// settable bits; FILE_ATTRIBUTE_NORMAL alone clears them. Errors as GetFileAttributesW.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// ---- Folder listing ------------------------------------------------------------------------------

// Starts a listing: "folder\pattern" with * and ? matched without case ("*.*" is everything), or a
// plain name. A listing of a folder other than a drive root starts with "." and "..". Success: a find
// handle and the first entry. Failure: INVALID_HANDLE_VALUE and 2 (nothing matches), 3 (the folder
// is missing), 5 (the folder may not be listed), 123. Names are the host's, mapped one-to-one
// (winsim/hostnames.h).
HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData);
// Next entry. FALSE and 18 (ERROR_NO_MORE_FILES) at the end, 6 for a bad handle.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData);
// FALSE and 6 for a handle that is not a find handle.
BOOL FindClose(HANDLE find);

// ---- Files and folders as a whole ----------------------------------------------------------------

// FALSE and 2, 3, 5 (a folder, or a read-only file), 32 (open without FILE_SHARE_DELETE).
BOOL DeleteFileW(LPCWSTR fileName);
// Copies data, attributes and last-write time. FALSE and 2/3 (source), 5 (source is a folder,
// target read-only or a folder), 80 (target exists and failIfExists), 32.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
// Renames a file or folder (across drives files are copied). FALSE and 2/3, 183 (target exists),
// 32, 17 (a folder across drives).
BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
// As MoveFileW; MOVEFILE_REPLACE_EXISTING replaces a file target (5 for a folder or read-only
// target), MOVEFILE_COPY_ALLOWED permits a copy across drives, MOVEFILE_DELAY_UNTIL_REBOOT only
// records the operation (a null newName means delete) and answers TRUE; winsim::test reads the list.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
// FALSE and 183 (it exists), 3 (the parent is missing), 123.
BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* securityAttributes);
// FALSE and 2/3, 267 (not a folder), 145 (not empty), 32 (open without FILE_SHARE_DELETE).
BOOL RemoveDirectoryW(LPCWSTR pathName);

// ---- Names ---------------------------------------------------------------------------------------
// Buffer rule of all calls below: success returns the length without the terminator; a buffer too
// small returns the size needed including the terminator and writes nothing.

// Long form of an existing path: every component in its on-disk spelling, 8.3 components expanded.
// 0 and 2/3 when missing, 123.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size);
// 8.3 form of an existing path: each component that is not a valid 8.3 name becomes its generated
// short name (first six valid characters upper-cased, "~N", first three extension characters).
// 0 and 2/3 when missing, 123.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size);
// Pure text: the absolute form of a path relative to the current directory, "." and ".." collapsed,
// "/" turned into "\\". *filePart points at the last component (null when the path ends with "\\").
// 0 and 123 for an empty or invalid path.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart);
// Finds a file in `path` (';'-separated folders) or, when null, in the host executable's folder, the
// current directory, the system directory, the Windows directory and the PATH folders. `extension`
// is appended only when the name has none. 0 and 2 when not found.
DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD size, LPWSTR buffer,
                  LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
// FALSE and 2 (missing), 3, 267 (not a folder), 15 (unmapped drive).
BOOL SetCurrentDirectoryW(LPCWSTR pathName);
// TMP or TEMP from the environment (as a full path with a trailing "\\"), else the user profile's
// AppData\Local\Temp\.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// Builds "<path>\<up to 3 prefix characters><hex number>.TMP" into `tempFileName` (MAX_PATH
// characters). unique 0: picks a number whose file does not exist and creates the file; else uses
// the low 16 bits of `unique` and creates nothing. Returns the number; 0 and 267 when `path` is no
// folder, 87 for null arguments.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);

// ---- Drives and volumes --------------------------------------------------------------------------

// Type from [drivetypes] for a drive root ("C:\" or "C:"; null means the current drive), else
// DRIVE_REMOTE (4) for a [netdrives] letter (winsim/mpr.h) and DRIVE_FIXED (3) for the others;
// DRIVE_NO_ROOT_DIR (1) for an unmapped drive or a path that is no root.
UINT GetDriveTypeW(LPCWSTR rootPathName);
// Bit n set for every mapped drive letter 'A' + n.
DWORD GetLogicalDrives();
// Space of the host file system holding the path. FALSE and 2/3, 15 (unmapped drive).
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailable,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes);
// Label ([drivelabels]), serial ([driveserials], else derived from the letter), 255, flags and file
// system name ([drivefs], default "NTFS") of a drive root given with its trailing backslash.
// FALSE and 123 (not a root), 15 (unmapped drive), 24 (a buffer too small).
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeName, DWORD volumeNameSize,
                           DWORD* serialNumber, DWORD* maxComponentLength,
                           DWORD* fileSystemFlags, LPWSTR fileSystemName, DWORD fileSystemNameSize);

// The device a drive letter names ("C:"; no backslash) as a list of texts each ending in a zero,
// closed by one more zero: the [dosdevices] setting of the letter, else
// "\Device\HarddiskVolume<n>" with n = 1 for C:, 2 for D:, ... Answers the units stored (both
// zeros counted). 0 and 2 for an unmapped letter or a name that is not "X:", 122 when `size` units
// cannot hold the list, 87 for a null name (listing every device is not offered) or buffer.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size);

// ---- Control codes -------------------------------------------------------------------------------

// On a device handle: the device's handler answers (its Win32 error, 0 = success). On a file
// handle: FSCTL_GET_REPARSE_POINT for a handle opened with FILE_FLAG_OPEN_REPARSE_POINT on a link
// (symbolic link or mount point data); 4390 on anything else, 122 when the buffer cannot hold the
// header, 234 when it holds only part (the part is returned); other codes give 1. 6 for a bad handle.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, DWORD* bytesReturned,
                     OVERLAPPED* overlapped);

// ---- File mappings -------------------------------------------------------------------------------

// A mapping of a file (maximum size 0 = the file's size; a larger size extends a writable file) or,
// with INVALID_HANDLE_VALUE, of fresh zeroed memory. A named mapping that exists in this process is
// returned again with last error 183. NULL and 1006 (empty file, size 0), 5 (the handle lacks the
// access the protection needs), 8 (read-only and larger than the file), 87, 6.
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
// A view at a 64 KiB-aligned offset (size 0 = to the end). NULL and 1132 (misaligned), 5 (write view
// of a read-only mapping, or beyond the mapping's end), 6.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytesToMap);
// FALSE and 487 for an address that is not the start of a view.
BOOL UnmapViewOfFile(LPCVOID baseAddress);
