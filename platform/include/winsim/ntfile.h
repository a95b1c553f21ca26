// Native file calls of "ntdll": counted strings, object attributes, NtCreateFile, which opens a
// registered device by its NT name ("\Device\FSAPI"), a file by its "\??\C:\..." name, or a file by
// its file reference number relative to a volume handle, and NtQueryInformationFile. All are also
// entries of the "ntdll" system module. Thread-safe.
#pragma once

#include <vector>

#include "winsim/process.h"  // STATUS_INVALID_INFO_CLASS, STATUS_INFO_LENGTH_MISMATCH, STATUS_INVALID_HANDLE
#include "winsim/types.h"

struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  char16_t* Buffer;
};

#define OBJ_CASE_INSENSITIVE 0x00000040u

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

// Create dispositions and options of NtCreateFile.
#define FILE_SUPERSEDE 0u
#define FILE_OPEN 1u
#define FILE_CREATE 2u
#define FILE_OPEN_IF 3u
#define FILE_OVERWRITE 4u
#define FILE_OVERWRITE_IF 5u
#define FILE_NON_DIRECTORY_FILE 0x00000040u
#define FILE_OPEN_BY_FILE_ID 0x00002000u
// IO_STATUS_BLOCK.Information after a successful open.
#define FILE_OPENED 1u
#define FILE_CREATED 2u

// Points `target` at `source` (lengths in bytes; null source gives an empty string).
void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source);

// Opens attributes->ObjectName. A device name ("\Device\NAME", "\??\NAME" of a registered device)
// opens the device; "\??\X:\path" opens the file as CreateFileW would with the matching
// disposition. With FILE_OPEN_BY_FILE_ID and a volume handle ("\\.\X:") as the root directory the
// name is the 8-byte file reference number (the file index of GetFileInformationByHandle) of a file
// or folder on that drive, opened as it exists (disposition FILE_OPEN); on a drive with a
// simulated NTFS volume (winsim/ntfsvolumectl.h) the name is the reference of one of its records.
// The extended-attribute block is accepted and kept for tests.
// STATUS_SUCCESS with *handle; STATUS_INVALID_PARAMETER for null arguments, a root directory that
// is not a volume handle or without FILE_OPEN_BY_FILE_ID, a file id name other than 8 bytes or a
// disposition other than FILE_OPEN with it; STATUS_OBJECT_NAME_NOT_FOUND for an absent device,
// file or file id; STATUS_ACCESS_DENIED when the device refused or the file call failed with
// ERROR_ACCESS_DENIED; STATUS_UNSUCCESSFUL otherwise.
NTSTATUS NtCreateFile(HANDLE* handle, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER* allocationSize, ULONG fileAttributes, ULONG share, ULONG disposition,
                      ULONG options, void* eaBuffer, ULONG eaLength);

// Information classes of NtQueryInformationFile.
#define FileBasicInformation 4
#define FileStandardInformation 5

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;  // the stored change time, else the last write time
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BYTE DeletePending;
  BYTE Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

// Facts of an open file or folder handle. FileBasicInformation (40 bytes) and
// FileStandardInformation (24 bytes); a larger buffer is accepted and only the record is written.
// STATUS_SUCCESS with status->Information = the record size; STATUS_INVALID_PARAMETER for a null
// status block or buffer; STATUS_INFO_LENGTH_MISMATCH (0xC0000004) for a buffer smaller than the
// record; STATUS_INVALID_INFO_CLASS (0xC0000003) for another class; STATUS_INVALID_HANDLE
// (0xC0000008) for a handle that is no file handle.
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* information, ULONG length,
                                int informationClass);

// Closes any handle: STATUS_SUCCESS, or STATUS_INVALID_HANDLE.
NTSTATUS NtClose(HANDLE handle);

namespace winsim::test {
// The extended-attribute block of the last NtCreateFile call (empty when it passed none).
std::vector<BYTE> LastNtCreateFileEa();
}  // namespace winsim::test
