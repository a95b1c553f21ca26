// Native file opens of "ntdll": counted strings, object attributes and NtCreateFile, which opens a
// registered device by its NT name ("\Device\FSAPI") or a file by its "\??\C:\..." name. Both are
// also entries of the "ntdll" system module. Thread-safe.
#pragma once

#include <vector>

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
// IO_STATUS_BLOCK.Information after a successful open.
#define FILE_OPENED 1u
#define FILE_CREATED 2u

// Points `target` at `source` (lengths in bytes; null source gives an empty string).
void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source);

// Opens attributes->ObjectName. A device name ("\Device\NAME", "\??\NAME" of a registered device)
// opens the device; "\??\X:\path" opens the file as CreateFileW would with the matching
// disposition. The extended-attribute block is accepted and kept for tests.
// STATUS_SUCCESS with *handle; STATUS_INVALID_PARAMETER for null arguments or a root directory;
// STATUS_OBJECT_NAME_NOT_FOUND for an absent device or file; STATUS_ACCESS_DENIED when the
// device refused or the file call failed with ERROR_ACCESS_DENIED; STATUS_UNSUCCESSFUL otherwise.
NTSTATUS NtCreateFile(HANDLE* handle, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER* allocationSize, ULONG fileAttributes, ULONG share, ULONG disposition,
                      ULONG options, void* eaBuffer, ULONG eaLength);

namespace winsim::test {
// The extended-attribute block of the last NtCreateFile call (empty when it passed none).
std::vector<BYTE> LastNtCreateFileEa();
}  // namespace winsim::test
