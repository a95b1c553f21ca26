// CUploadRuleLog: the controller's rule log. During a scan it collects one "<tp=st>" line for
// every start-up entry that deserves the cloud service's attention, with a copy of that file's
// record; the lines leave behind "dlog:" in the extension text of the next cloud queries, the
// records with the controller's end-of-scan query. Every call takes the object's own re-entrant
// lock, so scan and engine threads may call at once.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "report/SpyQuery.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// Most records kept for the end-of-scan query, and most lent by one Flush.
inline constexpr std::size_t kRuleLogMaxPendingRecords = 100;
inline constexpr std::size_t kRuleLogRecordsPerFlush = 10;
// Request kind stored in a pending record (its 0x04 field): a rule-log record.
inline constexpr DWORD kRuleLogRequestKind = 4;
// The block prefix of the drained lines in a query's extension text.
inline constexpr char16_t kRuleLogBlockPrefix[] = u"dlog:";

class CUploadRuleLog {
 public:
  // No lines or records, disabled, not bound.
  CUploadRuleLog();
  // Drops the lines and frees every pending record (records lent by Flush die with them).
  ~CUploadRuleLog();
  CUploadRuleLog(const CUploadRuleLog&) = delete;
  CUploadRuleLog& operator=(const CUploadRuleLog&) = delete;

  // Keeps each path that is not null. The first call that finds the object unbound binds a
  // private CSpyQuery to the library at the library path (later calls retry while unbound); once
  // bound, a non-empty verify-file path is handed to the library. Answers the bound flag (1/0).
  DWORD Init(LPCWSTR libraryPath, LPCWSTR verifyFilePath);

  // The on/off switch the controller sets from its scan flags and the configuration. While off,
  // every other call answers at once and changes nothing.
  void SetEnabled(bool enabled);
  bool IsEnabled() const;

  // 1 when the log is off or took a line for the item; 0 when the item gets no line (no start-up
  // entry, the entry does not qualify, or its property 4 gives no text).
  int AddItem(IDSScanResultItem* item);

  // Replaces *text with "dlog:" and at most "Umxr" pending lines (oldest first) and removes them
  // from the log. Answers the text's length in characters; 0 with *text untouched when off, when
  // `text` is null or when no line is pending. With "Umxr" at 0 (and lines pending) *text becomes
  // empty, nothing is removed, and the answer is 0.
  DWORD DrainToQuery(std::u16string* text);

  // The end-of-scan drain: DrainToQuery on *text (0 at once when that answers 0), then appends to
  // *records (not cleared) pointers to the pending records from `startIndex` to the smaller of
  // startIndex + 10 and their count. The records stay owned by the log and valid until
  // ClearPending or the destructor. 1 when *records is not empty afterwards, else 0.
  int Flush(std::u16string* text, std::vector<FileRecord*>* records, std::size_t startIndex);

  // Queues a copy of `record`'s size field, path (empty when absent), executable mark, 64-bit size
  // and MD5, with security level -1 and the rule-log request kind. Nothing when 100 are pending
  // or memory runs out.
  void AddPending(const FileRecord& record);
  // Frees every pending record (pointers lent by Flush become invalid).
  void ClearPending();

  // Observers (under the lock).
  std::size_t PendingLineCount() const;
  std::size_t PendingRecordCount() const;
  bool IsBound() const;

 private:
  mutable _BaseModule::CCriticalSection lock_;
  std::deque<std::u16string> lines_;
  std::u16string libraryPath_;
  std::u16string verifyFilePath_;
  LONG enabled_ = 0;
  LONG bound_ = 0;
  CSpyQuery library_;
  std::vector<std::unique_ptr<FileRecord>> records_;
};

}  // namespace pellan3
