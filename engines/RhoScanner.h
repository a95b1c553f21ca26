// CRhoScanner: the binding of the local scanner library "RHOI.dll" with one scanner instance, the
// per-scan verdict cache keyed by file MD5, and the in-place repair of infected files in passes
// (optionally followed by the pop-up software removal). The local engine owns one, the decision
// engine another.
// Thread-safety: Load, ClearCache and every cache access are guarded by the object's lock; the
// scans themselves are not (the scanner library is not re-entrant per handle): owners serialise
// ScanFile, ScanStream, ScanItem and Repair on one object.
#pragma once

#include <array>
#include <map>
#include <string>

#include "core/Locks.h"
#include "pellan3/RhoiLibrary.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/stream.h"
#include "winsim/types.h"

namespace pellan3 {

// Verdicts of ScanFile, ScanStream, ScanItem.
inline constexpr int kRhoVerdictInfector = 2;
inline constexpr int kRhoVerdictTrojan = 1;
inline constexpr int kRhoVerdictClean = 0;         // clean, or a kind the engine does not name
inline constexpr int kRhoVerdictNoScanner = -1;    // no scanner handle
inline constexpr int kRhoVerdictNoEntry = -2;      // no scan entry, or a null argument
inline constexpr int kRhoVerdictScanFailed = -3;   // the scan call answered 0

// Item properties the scanner's values are handed on in (VT_I4).
inline constexpr DWORD kItemPropRhoFirstValue = 15;
inline constexpr DWORD kItemPropRhoKind = 22;

// Repair passes after which a file that keeps asking for another pass is given up.
inline constexpr DWORD kRhoRepairPassLimit = 1000;

// Repair results besides the pass count (1 or more).
inline constexpr int kRhoRepairNotInfected = 0;  // first scan: clean
inline constexpr int kRhoRepairRefused = -1;     // not an infector, or no scanner

class CRhoScanner {
 public:
  CRhoScanner();
  // Close, unbind the library, ClearCache.
  ~CRhoScanner();
  CRhoScanner(const CRhoScanner&) = delete;
  CRhoScanner& operator=(const CRhoScanner&) = delete;

  // Runs once per object (later calls answer the remembered result), under the lock: loads
  // `engineFolder` + "RHOI.dll" through the trusted loader, binds CreateScannerEx, CloseScanner,
  // ScanW (required) and ScanIStream (optional), and creates the scanner with `supportFolder` +
  // "fsapi.dll", then once more with a null path when that gives no handle. Folders longer than
  // 259 characters, or null, are refused. 1 when a scanner handle exists, else 0.
  DWORD Load(LPCWSTR engineFolder, LPCWSTR supportFolder);

  // Closes the scanner (CloseScanner when bound); the handle becomes null. Answers 1.
  DWORD Close();

  // One file: kRhoVerdictNoScanner without handle; kRhoVerdictNoEntry without ScanW or for null
  // arguments; kRhoVerdictClean when the file does not exist (the block stays zero);
  // kRhoVerdictScanFailed when ScanW(handle, path, 0, 0, block) answers 0; otherwise, with
  // block state 1: kRhoVerdictInfector for kind 3, kRhoVerdictTrojan for kind 4, else clean.
  // `block` is zeroed first.
  int ScanFile(LPCWSTR path, RhoScanResult* block);
  // The same over a stream (ScanIStream), without the existence test.
  int ScanStream(IStream* stream, RhoScanResult* block);

  // The verdict for a scan-result item: the content stream of a package entry, else the file of
  // its record; answered from the cache when the record's MD5 is non-zero and known. A file
  // scan with a verdict of 0 or more enters the cache (an existing entry is kept); a stream scan
  // and a file that was not there to scan never do. With a verdict of 0 or more the item's
  // properties 15 and 22 get the first value and the kind (VT_I4); with 1 or more `threatName`
  // gets the name (left untouched otherwise; may be null). 0 without file information or its
  // record.
  int ScanItem(IDSScanResultItem* item, std::u16string* threatName);

  // Repairs the infector `path` in place, pass after pass while the scanner says the file
  // changed and should be repaired again, at most kRhoRepairPassLimit passes. `rescan` scans the
  // file again before every later pass (a clean file ends the repair at once, without the
  // pop-up step). After the passes, with `removePopup`, the file goes to NagScanEngine::Remove (its
  // result is not used). Answers the pass count; kRhoRepairNotInfected when the first scan
  // finds the file clean; kRhoRepairRefused when it finds anything but an infector, or a later
  // scan anything but an infector or clean.
  int Repair(LPCWSTR path, bool rescan, bool removePopup);

  // Empties the verdict cache.
  void ClearCache();

  // The number of cached verdicts (for tests and statistics).
  std::size_t CacheSize();

  bool HasScanner() const { return scanner_ != nullptr; }

 private:
  struct CacheEntry {
    std::u16string threatName;
    int verdict = 0;
    DWORD firstValue = 0;
    DWORD kind = 0;
  };
  using Md5Key = std::array<BYTE, 16>;

  // ScanFile that also tells whether the scanner looked at an existing file.
  int ScanExistingFile(LPCWSTR path, RhoScanResult* block, bool* scanned);
  void Unbind();

  HMODULE module_ = nullptr;
  RhoCreateScannerExFn createScanner_ = nullptr;
  RhoCloseScannerFn closeScanner_ = nullptr;
  RhoScanWFn scanW_ = nullptr;
  RhoScanIStreamFn scanStream_ = nullptr;
  RhoScannerHandle scanner_ = nullptr;
  DWORD loadAttempted_ = 0;
  DWORD loadResult_ = 0;
  DWORD passLimit_ = kRhoRepairPassLimit;
  std::map<Md5Key, CacheEntry> cache_;
  _BaseModule::CCriticalSection lock_;
};

}  // namespace pellan3
