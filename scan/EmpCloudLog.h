// The emp cloud log "EmpCloudLog.log" (in the user's application data, "zorsafe\ZorScanLog"):
// the files an emp scan judged gray, one line each ("md5|sha1|path|kernel path|level\r\n",
// UTF-16 little-endian). A later full scan loads it into the controller's gray list, marks the
// entries its items meet, and reports the others at its end as "<tp=emp_gray>" records.
// Thread-safety: the list is guarded by the object's lock (items are marked from engine threads);
// the file is touched from the scan thread only.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "pellan3/FileInfo.h"
#include "scan/EmpRecord.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kEmpCloudLogName[] = u"EmpCloud.log";
// The largest log that is read (a bigger one is not loaded).
inline constexpr std::size_t kEmpCloudLogMaxBytes = 4u << 20;
// Longest path text taken from a log line.
inline constexpr std::size_t kEmpCloudLogMaxText = 1024;

// One gray entry.
struct EmpLogRecord {
  DWORD seen = 0;
  BYTE md5[16] = {};
  BYTE sha1[20] = {};
  std::u16string path;
  std::u16string kernelPath;
  LONG level = 0;
};

// The log's lines as entries. A line needs five non-empty pieces (trimmed, split at '|'), an MD5
// of exactly 32 and a SHA-1 of exactly 40 hexadecimal digits, else it is dropped. Path texts lose
// the characters that would change a tagged record ('<', '>', control characters become '_') and
// are cut to kEmpCloudLogMaxText. Reads at most `size` bytes as UTF-16 little-endian.
std::vector<EmpLogRecord> ParseEmpCloudLog(const BYTE* data, std::size_t size);

// The log file's path; empty when the application-data folder is unknown. With `create` the two
// folders are made when missing.
std::u16string EmpCloudLogPath(bool create);

class CEmpCloudLog {
 public:
  CEmpCloudLog() = default;
  CEmpCloudLog(const CEmpCloudLog&) = delete;
  CEmpCloudLog& operator=(const CEmpCloudLog&) = delete;

  // Writes the log from scratch with one line per pair (by index) whose four texts are all
  // non-empty; nothing when the lists are empty, of different lengths or the folder is unknown.
  static void Write(const std::vector<FileRecord*>& files, const std::vector<const EmpRecord*>& emps);

  // Loads the log into the list, replacing what it held: 1 when the list then holds an entry.
  // Without `force` only when the checker library reports emp stage 3. A log whose content was
  // already reported at the end of a scan of this process loads no entries.
  DWORD Open(bool force);
  // Marks every unseen entry whose MD5 and SHA-1 equal the item's.
  void Item(IFileInfo* info);
  // Sends "<tp=emp_gray>" for every unseen entry, in list order; the log's content then counts as
  // reported.
  void GrayRecords();
  // Empties the list (each scan over targets starts with none).
  void Clear();

  std::vector<EmpLogRecord> Snapshot();

  // Test control: forgets which log content was reported (process-wide).
  static void ForgetReported();

 private:
  std::mutex lock_;
  std::vector<EmpLogRecord> records_;
  ULONGLONG loadedFingerprint_ = 0;  // of the content the list was loaded from (0: none)
};

}  // namespace pellan3
