// UsnVolume: the raw-volume fast path of the file-path enumerator. For a whole local NTFS drive
// and a time threshold it reads the volume's master file table through the change journal's
// enumeration, finds the update sequence number (USN) from which on files changed after the
// threshold, and hands over exactly those files instead of walking the drive. Any failure answers
// false and the drive is walked.
// The volume answers are outside input: record and name lengths are checked (UsnRecords.h),
// parent chains are followed at most kMaxFolderDepth folders deep and never around a cycle, and
// a next-start number that does not advance ends the table pass as a failure.
// Thread-safety: one instance belongs to one enumerator and runs on its scan thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan/UsnRecords.h"
#include "winsim/ntfile.h"
#include "winsim/types.h"

namespace pellan3 {

// What the fast path asks of the enumerator that runs it.
class IUsnVolumeHost {
 public:
  virtual bool StopRequested() const = 0;
  // One changed file of the drive, in table order: true to go on, false to end the hand-over.
  virtual bool EmitChangedFile(LPCWSTR path) = 0;
  virtual void SendEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) = 0;
  virtual const std::vector<std::u16string>& ExcludedPrefixes() = 0;

 protected:
  ~IUsnVolumeHost() = default;
};

// One file of the table for the boundary search.
struct UsnFileEntry {
  LONGLONG usn = 0;
  ULONGLONG reference = 0;
};

// The change time of an entry's file; null when the file cannot be opened.
using ChangeTimeProbe = std::function<std::optional<LONGLONG>(const UsnFileEntry&)>;

// The boundary search over `newestFirst` (sorted by USN, greatest first), whose entry
// `oldestIndex` is the oldest file with a non-zero USN: from it toward newer entries at most 100
// files are probed until one opens; its change time must not be later than `threshold` (else the
// journal does not reach back far enough). Then a binary search finds the oldest entry whose file
// changed at or after the threshold (a file that cannot be opened counts as new). The answer is
// the boundary USN: every file whose USN is at least it changed after the threshold; when not even
// the newest file did, a USN above every entry's. Null when the journal does not cover the period
// or no file could be probed.
std::optional<LONGLONG> SearchTimeBoundary(const std::vector<UsnFileEntry>& newestFirst, std::size_t oldestIndex,
                                           LONGLONG threshold, const ChangeTimeProbe& probe);

class UsnVolume {
 public:
  static constexpr std::size_t kMaxFolderDepth = 1024;

  explicit UsnVolume(IUsnVolumeHost& host);
  ~UsnVolume();
  UsnVolume(const UsnVolume&) = delete;
  UsnVolume& operator=(const UsnVolume&) = delete;

  // The state index of a drive letter (a..z without case); -1 for anything else.
  static int DriveIndex(char16_t letter);

  // Looks up "NtCreateFile" and "NtQueryInformationFile" of "ntdll" (either may be missing).
  void BindNtdll();
  // Closes every open volume handle and forgets every folder map and boundary.
  void Clear();

  // The volume of a NTFS drive opened (and kept) with its journal active: true. An inactive
  // journal is created (64 MiB, growing by 2 MiB) for the next scan and answers false; a FAT32
  // drive, a volume that cannot be opened or another failure answers false.
  bool OpenJournal(char16_t letter);
  // Reads the table and finds the boundary for `threshold` (100-ns units): true when it was found.
  // False on a stop before a buffer, a failed table pass, no file with a USN, or a journal that
  // does not reach back to the threshold.
  bool FindTimeBoundary(char16_t letter, LONGLONG threshold);
  // Reads the table again and hands every file at or after the boundary to the host (quarantined
  // files passed over, files under an excluded prefix reported by message 4 (3, prefix)). Nothing
  // is handed over unless the whole table was read: false on a stop before a buffer or a failed
  // pass; once the hand-over began the answer is true (its files are not to be walked again).
  bool EmitChangedFiles(char16_t letter);
  // Forgets the folder map of a drive whose target is done.
  void FreeFolderMap(char16_t letter);

  // The boundary of a drive (0x7FFFFFFFFFFFFFFF until one was found), for inspection.
  LONGLONG BoundaryUsn(char16_t letter) const;
  // Whether the volume of a drive is held open, for inspection.
  bool HoldsVolume(char16_t letter) const;

 private:
  struct Folder {
    ULONGLONG parent = 0;
    std::u16string name;
  };
  struct Drive {
    HANDLE volume = INVALID_HANDLE_VALUE;
    std::map<ULONGLONG, Folder> folders;
    std::vector<UsnFileEntry> files;
    UsnFileEntry boundary;
  };
  using NtCreateFileFn = decltype(&NtCreateFile);
  using NtQueryInformationFileFn = decltype(&NtQueryInformationFile);

  Drive* DriveOf(char16_t letter);
  HANDLE OpenVolume(char16_t letter, Drive& drive);
  bool QueryJournal(HANDLE volume);
  // Both table passes: every record of every buffer to `visit`; false on a stop before a buffer,
  // a failed control other than the end of the table, a malformed answer or a start number that
  // does not advance.
  bool ReadTable(Drive& drive, const std::function<void(const UsnRecordView&)>& visit);
  std::optional<LONGLONG> QueryChangeTime(const Drive& drive, const UsnFileEntry& entry) const;
  // The drive path of a file (letter, ":\\", folders, name); null when a folder on the way is
  // unknown, the chain is deeper than kMaxFolderDepth or runs in a circle.
  std::optional<std::u16string> BuildFullPath(char16_t letter, const Drive& drive, ULONGLONG parent,
                                              const std::u16string& name) const;
  void ResetDrive(Drive& drive);

  IUsnVolumeHost& host_;
  std::array<Drive, 26> drives_;
  NtCreateFileFn ntCreateFile_ = nullptr;
  NtQueryInformationFileFn ntQueryInformationFile_ = nullptr;
};

}  // namespace pellan3
