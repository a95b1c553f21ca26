// CScanProgress, the scan's progress meter: turns what the enumerators and the package and
// large-file passes report into the progress records the controller sends as host message 1.
// Each enumerator contributes by its weight; the passes get shares of the percentage reserved for
// them; the overall figure stays at 99 at most (98 for one enumerator's own) until the scan ends.
//
// Thread-safety: every call may come from any thread (item finalisation on engine workers,
// enumerator messages on enumeration threads); one internal lock serialises the counters. The
// owner is asked for an item's progress outside that lock.
#pragma once

#include <map>
#include <mutex>

#include "pellan3/EnumItem.h"
#include "pellan3/ProgressRecord.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// The lparam of enumerator message 140.
struct EnumProgressRecord {
  DWORD size;
  DWORD type;      // the reporting enumerator's type
  DWORD absolute;  // 0: one more unit done; else `value` is the enumerator's done count
  DWORD value;
  LPCWSTR path;    // the current path
};

// The progress record of the package pass (lparam of messages 120, 128, 129; the package
// enumerator reports 123 and 125 with it).
struct PackagePassProgress {
  DWORD size;
  DWORD reserved0;
  LONGLONG totalSize;   // the packages that still exist
  LONGLONG done;        // the amount done, as the package enumerator reports it
  LONGLONG bytesDone;
  DWORD count;
  DWORD index;          // of the current package
  LPCWSTR path;         // the current package
  DWORD reserved1;
  LONGLONG currentSize;
  BYTE reserved2[16];
};

// The progress record of the large-file pass (lparam of messages 150, 152, 153, 154).
struct LargeFilePassProgress {
  DWORD size;
  DWORD count;          // the collected large files that still exist
  LONGLONG totalSize;
  LONGLONG bytesDone;   // the sizes of the files finished so far
  DWORD index;          // of the current file
  LPCWSTR path;         // the current file
  LONGLONG currentSize;
};

// Enumerator types the passes report with.
inline constexpr DWORD kProgressTypePackagePass = 50;
inline constexpr DWORD kProgressTypeLargeFilePass = 51;
// ProgressRecord::kind of item progress.
inline constexpr DWORD kProgressKindItem = 100;
// The weight of an enumerator that gives no estimate.
inline constexpr DWORD kDefaultEnumeratorWeight = 500;

// What the meter asks the controller that owns it.
class ProgressMeterOwner {
 public:
  // The progress value of a finished item: its enumerator's answer to property 1, 0 when there is
  // no such answer. 0 means "one more unit", anything else is the enumerator's done count.
  virtual DWORD GetItemProgress(IDSScanResultItem* item) = 0;
  // The packages and the large files collected for the passes.
  virtual DWORD PackageCount() = 0;
  virtual DWORD LargeFileCount() = 0;

 protected:
  ~ProgressMeterOwner() = default;
};

class CScanProgress {
 public:
  // An empty meter; `owner` must outlive it.
  explicit CScanProgress(ProgressMeterOwner* owner);
  CScanProgress(const CScanProgress&) = delete;
  CScanProgress& operator=(const CScanProgress&) = delete;

  // Clears every counter and share and forgets every enumerator (each full scan's start).
  void Reset();
  // Stores the package switch; the package share becomes 5 when it is set, else 0.
  void SetPackageSwitch(DWORD value);
  // Registers an enumerator by its type with its total weight (500 when it gives none): a new
  // entry, or the old one with its done count back at 0. The weight is added to the total weight
  // either way. A null enumerator changes nothing.
  void AddEnumerator(IZorEnumerator* enumerator);
  // Adds an enumerator's weight change (message 180) to the total weight.
  void AddWeight(LONG change);

  // Counts a finished item. 0 for a null record, or when no enumerator of the item's type is
  // registered (nothing changes). Otherwise 1 with the record holding the overall percentage and,
  // for a non-null item, its type, path, kind 100, its enumerator's percentage and the done weight;
  // the base percentage becomes the overall one.
  DWORD GetPercent(IDSScanResultItem* item, ProgressRecord* record);
  // Counts an enumerator's message 140. 0 (nothing changes) when a pointer or the record's path is
  // null or its type has no entry; else 1 with the record filled as for an item.
  DWORD OnProgressRecord(const EnumProgressRecord* progress, ProgressRecord* record);
  // The package pass's messages 120..131 and the large-file pass's 150..154. 0 (nothing changes)
  // when a pointer is null; else 1. Only 123/125 and 153/154 fill the record.
  DWORD OnPackagePass(const PackagePassProgress* pass, DWORD message, ProgressRecord* record);
  DWORD OnLargeFilePass(const LargeFilePassProgress* pass, DWORD message, ProgressRecord* record);

  // Read-outs for the controller's statistics and for tests.
  DWORD Overall() const;
  DWORD TotalWeight() const;
  DWORD DoneWeight() const;
  DWORD PackageShare() const;
  DWORD LargeFileShare() const;

 private:
  struct Entry {
    DWORD type = 0;
    DWORD weight = 0;
    DWORD done = 0;
  };
  // Both called with the lock held.
  // Counts one progress value for `entry`; answers the enumerator's percentage.
  DWORD CountLocked(Entry& entry, DWORD value);
  // Splits what is left of 100 between the passes at a pass start.
  void SplitSharesLocked(bool largeFileFirst);
  // A pass file's progress: p and the new overall percentage from the pass's total and done.
  void FillPassLocked(DWORD type, DWORD message, DWORD share, LONGLONG total, LONGLONG done,
                      LPCWSTR path, ProgressRecord* record);

  ProgressMeterOwner* const owner_;
  mutable std::mutex lock_;
  DWORD overall_ = 0;
  DWORD base_ = 0;
  DWORD totalWeight_ = 0;
  DWORD doneWeight_ = 0;
  DWORD packageSwitch_ = 0;
  DWORD packageShare_ = 0;
  DWORD largeFileShare_ = 0;
  std::map<DWORD, Entry> entries_;
};

}  // namespace pellan3
