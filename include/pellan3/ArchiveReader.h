// The archive reader of the suite's base library ("CreateObject" with IID_ArchiveReader): opens an
// archive held in memory and reads its members whole by name. Slots count from 0 with the three
// IUnknown operations first; each operation notes its slot. Member names are 8-bit text compared
// exactly. Thread-safety: one reader is used by one thread at a time.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr IID IID_ArchiveReader = {0xB866F15A, 0xA075, 0x4B2E,
                                          {0x8F, 0x3D, 0xA9, 0xB2, 0x09, 0x12, 0xD6, 0x78}};

// The last argument of OpenFromMemory: the reader keeps its own copy of the bytes, so the caller
// may free them at once (the engine's callers pass it).
inline constexpr DWORD kArchiveCopyBytes = 1;
// Largest member size the reader hands out (64 MiB, the package body limit).
inline constexpr ULONG kArchiveMemberLimit = 0x4000000;

struct IArchiveReader : IUnknown {
  // 3: opens the archive of `size` bytes at `data` (reserved is 0); with `copy` kArchiveCopyBytes
  // the reader copies the bytes, with 0 they must stay valid until Close. An archive already open
  // is closed first. S_OK; E_POINTER for null data; E_FAIL (0x80004005) when the bytes are not an
  // archive the reader understands; E_OUTOFMEMORY.
  virtual HRESULT OpenFromMemory(const void* data, ULONG size, DWORD reserved, DWORD copy) = 0;
  // 4: selects the member called `name` for ReadMember and gives its size in bytes: S_OK;
  // E_FAIL when no member has that name; E_UNEXPECTED (0x8000FFFF) when no archive is open;
  // E_OUTOFMEMORY when it is larger than kArchiveMemberLimit; E_POINTER for null arguments.
  virtual HRESULT OpenMember(const char* name, ULONG* size) = 0;
  // 5: reads the selected member whole into `buffer` of `capacity` bytes; *read gets the bytes
  // written. S_OK; E_UNEXPECTED when no member is selected; HRESULT_FROM_WIN32(
  // ERROR_INSUFFICIENT_BUFFER) when the capacity is below the member's size;
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the member's data is damaged (it does not inflate
  // or fails its checksum); E_POINTER for null arguments.
  virtual HRESULT ReadMember(void* buffer, ULONG capacity, ULONG* read) = 0;
  // 6: closes the archive (and forgets the selected member): S_OK, also when nothing was open.
  virtual HRESULT Close() = 0;
};

}  // namespace pellan3
