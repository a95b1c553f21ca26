// Internal: the simulated NTFS volumes behind the volume devices: their change-journal controls
// and the opens of their file records by reference number. Thread-safe.
#pragma once

#include <optional>

#include "winsim/ntfile.h"
#include "winsim/types.h"

namespace winsim::internal {

// Whether `code` is one of the change-journal controls of winsim/usnjournal.h.
bool IsUsnJournalControl(DWORD code);
// One such control on the volume of drive `letter`: 0 or the Win32 error (usnjournal.h).
DWORD UsnJournalControl(char16_t letter, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned);

// Opens the record `reference` of drive `letter`'s volume: null when the drive has no volume
// (the caller opens by host file index instead); else STATUS_SUCCESS with *handle,
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown reference, STATUS_ACCESS_DENIED for a record that
// cannot be opened.
std::optional<NTSTATUS> OpenVolumeRecord(char16_t letter, ULONGLONG reference, HANDLE* handle);
// The basic facts of an open volume record; null when the handle is no volume record.
std::optional<FILE_BASIC_INFORMATION> VolumeRecordBasicInformation(HANDLE handle);

}  // namespace winsim::internal
