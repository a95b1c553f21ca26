// The NTFS change journal of a volume device ("\\.\X:"), as DeviceIoControl reaches it: the
// journal query and creation and the enumeration of the master file table in USN records. A
// drive formatted NTFS ([drivefs] X, NTFS by default) has a simulated volume (winsim/ntfsvolumectl.h);
// on any other file system these codes answer ERROR_INVALID_FUNCTION (1). Thread-safe.
#pragma once

#include "winsim/types.h"

#define FSCTL_QUERY_USN_JOURNAL 0x000900F4u
#define FSCTL_CREATE_USN_JOURNAL 0x000900E7u
#define FSCTL_ENUM_USN_DATA 0x000900B3u

inline constexpr DWORD ERROR_JOURNAL_NOT_ACTIVE = 1179;

// The file reference number of a volume's root folder (record 5, sequence 5).
inline constexpr ULONGLONG kNtfsRootReference = 0x0005000000000005ull;

// Answer of FSCTL_QUERY_USN_JOURNAL (56 bytes).
struct USN_JOURNAL_DATA {
  ULONGLONG UsnJournalID;
  LONGLONG FirstUsn;
  LONGLONG NextUsn;
  LONGLONG LowestValidUsn;
  LONGLONG MaxUsn;
  ULONGLONG MaximumSize;
  ULONGLONG AllocationDelta;
};
static_assert(sizeof(USN_JOURNAL_DATA) == 56);

// Input of FSCTL_CREATE_USN_JOURNAL (16 bytes).
struct CREATE_USN_JOURNAL_DATA {
  ULONGLONG MaximumSize;
  ULONGLONG AllocationDelta;
};
static_assert(sizeof(CREATE_USN_JOURNAL_DATA) == 16);

// Input of FSCTL_ENUM_USN_DATA (24 bytes): records whose record number (the low 48 bits of the
// reference) is at least that of StartFileReferenceNumber and whose USN lies in [LowUsn, HighUsn].
struct MFT_ENUM_DATA_V0 {
  ULONGLONG StartFileReferenceNumber;
  LONGLONG LowUsn;
  LONGLONG HighUsn;
};
static_assert(sizeof(MFT_ENUM_DATA_V0) == 24);

// One record of the enumeration's answer: RecordLength bytes (a multiple of 8), the name in
// UTF-16 at FileNameOffset (60) without a terminator.
#pragma pack(push, 4)
struct USN_RECORD_V2 {
  DWORD RecordLength;
  WORD MajorVersion;
  WORD MinorVersion;
  ULONGLONG FileReferenceNumber;
  ULONGLONG ParentFileReferenceNumber;
  LONGLONG Usn;
  LONGLONG TimeStamp;
  DWORD Reason;
  DWORD SourceInfo;
  DWORD SecurityId;
  DWORD FileAttributes;
  WORD FileNameLength;  // bytes
  WORD FileNameOffset;
  char16_t FileName[1];
};
#pragma pack(pop)
inline constexpr DWORD kUsnRecordHeaderSize = 60;  // the offset of FileName

// The control codes on a volume handle (an Administrator's open; winsim/storage.h):
// - FSCTL_QUERY_USN_JOURNAL: writes USN_JOURNAL_DATA (out at least 56 bytes, else
//   ERROR_INSUFFICIENT_BUFFER 122): TRUE; FALSE with ERROR_JOURNAL_NOT_ACTIVE (1179) when the
//   volume has no active journal.
// - FSCTL_CREATE_USN_JOURNAL: with CREATE_USN_JOURNAL_DATA (in at least 16 bytes, else
//   ERROR_INVALID_PARAMETER 87) activates the journal with those sizes (a journal already active
//   takes the new sizes): TRUE.
// - FSCTL_ENUM_USN_DATA: with MFT_ENUM_DATA_V0 (in at least 24 bytes, else 87) writes the next
//   start reference number (8 bytes) and then, in record-number order, every whole USN_RECORD_V2
//   that fits from the start number on (at most the volume's batch size): TRUE with the bytes
//   written; FALSE with ERROR_HANDLE_EOF (38) when no record lies at or after the start number,
//   ERROR_INSUFFICIENT_BUFFER (122) when not even one record fits, 1179 without an active
//   journal. Each of the three can be made to fail by name through winsim::test::InjectFault.
