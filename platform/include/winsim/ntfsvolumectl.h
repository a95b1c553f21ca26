// Test control of the simulated NTFS volumes: the file records of a drive's master file table
// (reference numbers, parents, names, USNs, change times, whether a record can be opened), its
// change journal and how many records one enumeration answer holds. A volume is either given
// record by record or built from the drive's own folder, and belongs to the selected machine (it
// is dropped when another machine is selected). Thread-safe.
//
// The records are what FSCTL_ENUM_USN_DATA answers (winsim/usnjournal.h) and what NtCreateFile
// opens by file id relative to the volume handle; NtQueryInformationFile (FileBasicInformation) on
// such a handle answers the record's change time and attributes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "winsim/file.h"
#include "winsim/types.h"

namespace winsim::test {

struct VolumeRecord {
  ULONGLONG reference = 0;  // record number (low 48 bits) and sequence number (high 16 bits)
  ULONGLONG parent = 0;     // the folder's reference; kNtfsRootReference for the root's entries
  std::u16string name;
  LONGLONG usn = 0;         // 0: not changed since the journal began
  LONGLONG changeTime = 0;  // 100-ns units since 1601
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;  // FILE_ATTRIBUTE_DIRECTORY for a folder
  bool openable = true;     // false: NtCreateFile by id answers STATUS_ACCESS_DENIED
};

// Gives drive `letter` a volume with exactly `records` (the root is implied) and the journal
// active or not. Replaces a volume given before.
void SetNtfsVolume(char16_t letter, std::vector<VolumeRecord> records, bool journalActive);

// Gives drive `letter` a volume mirroring its folder: every file and folder below it (links not
// followed) becomes a record, read again at each enumeration that starts from reference 0, with a
// reference number kept per path, its change time (the stored change time, else the last write
// time) and a USN that grows with the change time (the oldest gets the smallest). False when the
// drive is not mapped.
bool MirrorNtfsVolume(char16_t letter, bool journalActive);

// Removes the volume of drive `letter` (its journal queries then answer 1179 again).
void RemoveNtfsVolume(char16_t letter);

// At most `records` records per FSCTL_ENUM_USN_DATA answer (0: as many as fit).
void SetUsnEnumBatch(char16_t letter, std::size_t records);
// With `stuck`, every FSCTL_ENUM_USN_DATA answer names the start number it was asked for as the
// next one (a volume whose enumeration does not advance).
void SetUsnEnumStuck(char16_t letter, bool stuck);

struct JournalState {
  bool active = false;
  ULONGLONG maximumSize = 0;
  ULONGLONG allocationDelta = 0;
};
// The journal of drive `letter`'s volume; null when the drive has no volume.
std::optional<JournalState> QueryNtfsJournal(char16_t letter);

// The records of drive `letter`'s volume as the enumeration sees them now (a mirrored volume is
// read again), in record-number order; empty when there is none.
std::vector<VolumeRecord> NtfsVolumeRecords(char16_t letter);

}  // namespace winsim::test
