// The upload log "uploadlog.dat": the files the sample uploader sent successfully, so that a file
// is not sent again within a day, across scans and processes. A version word and fixed-size
// records, oldest first; four record versions are read, version 4 is written, and the file keeps
// the newest 1,000 records. Every operation of every CUploadLog in the process runs under one
// library-wide lock; a save also holds a machine-wide lock and replaces the file by renaming a
// complete new one over it, so two processes saving at once never lose each other's records.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

// One record of version 4 (692 bytes, little-endian; texts UTF-16, terminated inside their field).
// Older versions are the same layout cut after their size; what they lack reads as zero.
struct UploadLogRecord {
  WCHAR path[260];        // 0
  WCHAR time[32];         // 520: local time "%04d-%02d-%02d %02d:%02d:%02d"
  DWORD size;             // 584: low 32 bits of the file size
  WCHAR md5[34];          // 588: 32 lower-case hex digits (from version 2)
  BYTE reserved656[2];    // 656 (from version 3)
  BYTE nativePath;        // 658: the task's native-path flag
  BYTE reserved659[13];   // 659
  BYTE sha1[20];          // 672: binary, all zero when unknown (from version 4)
};
static_assert(sizeof(UploadLogRecord) == 692);
static_assert(offsetof(UploadLogRecord, time) == 520);
static_assert(offsetof(UploadLogRecord, size) == 584);
static_assert(offsetof(UploadLogRecord, md5) == 588);
static_assert(offsetof(UploadLogRecord, nativePath) == 658);
static_assert(offsetof(UploadLogRecord, sha1) == 672);

inline constexpr char16_t kUploadLogFileName[] = u"uploadlog.dat";
inline constexpr DWORD kUploadLogWrittenVersion = 4;
inline constexpr std::size_t kUploadLogMaxRecords = 1000;
// The name of the machine-wide lock every process holds while it rewrites the log.
inline constexpr char16_t kUploadLogMachineLockName[] = u"Global\\ZorSafeUploadLogSave";

// The record size of a file version (1: 588, 2: 656, 3: 672, 4: 692); 0 for an unknown version.
DWORD UploadLogRecordSize(DWORD version);
// A zeroed record.
UploadLogRecord UploadLogRecordInit();
// True when a's time text is greater than b's, compared without regard to case (newest first).
bool UploadLogCompareTime(const UploadLogRecord& a, const UploadLogRecord& b);
// A record of an upload made now: `path` (cut to 259 characters), the local time, the size, the
// MD5 text, the native-path flag and the SHA-1 (null: zero).
UploadLogRecord MakeUploadLogRecord(LPCWSTR path, DWORD size, LPCWSTR md5, bool nativePath, const BYTE* sha1);

// What reading the file found.
enum class UploadLogReadResult {
  kMissing,     // no file
  kUnreadable,  // cannot be opened, or fewer than 4 bytes
  kBadVersion,  // a version word outside 1..4
  kRead,        // version read; the whole records are in the list
};
// Reads the log at `path` in file order: every whole record (a cut record ends the list), each
// text terminated in its field. At most the newest kUploadLogMaxRecords records are kept, so a
// file grown by another writer cannot make the reader allocate without bound.
UploadLogReadResult ReadUploadLogFile(const std::u16string& path, std::vector<UploadLogRecord>* records);

// "..\\uploadlog.dat" beside this library; empty when the library's own file name is unknown.
std::u16string UploadLogDefaultPath();

class CUploadLog {
 public:
  // Empty lists, stamp 0; the log at `path`.
  explicit CUploadLog(std::u16string path = UploadLogDefaultPath());
  CUploadLog(const CUploadLog&) = delete;
  CUploadLog& operator=(const CUploadLog&) = delete;

  // Keeps a copy of `record` to be saved.
  void AddRecord(const UploadLogRecord& record);
  // Merges the new records into the file (older records of the file first, the file kept to the
  // newest 1,000) and forgets them. True when the file was written or there was nothing to save;
  // false when it could not be written (the new records stay for a later save).
  bool Save();
  // Reloads the loaded records when the file's last-write stamp changed: *changed (may be null)
  // is 1 when the file was read. A missing file empties the list; a file of an unknown version
  // is deleted; a file shorter than its version word leaves the list as it was.
  void Load(DWORD* changed);
  // True when a loaded record shows an upload of the same file (same MD5 text; same SHA-1, or an
  // all-zero one in the record) less than one day before or after now.
  bool WasUploadedRecently(LPCWSTR md5, const BYTE* sha1) const;

  // The loaded records, newest first, and the records waiting to be saved (a copy each).
  std::vector<UploadLogRecord> LoadedRecords() const;
  std::size_t PendingRecordCount() const;
  const std::u16string& Path() const { return path_; }

 private:
  std::u16string path_;
  std::vector<UploadLogRecord> newRecords_;
  std::vector<UploadLogRecord> loaded_;
  DWORD stamp_ = 0;
};

}  // namespace pellan3
