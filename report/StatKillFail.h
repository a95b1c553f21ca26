// CStatKillFail, the kill-failure statistics: notices when a removal of the same start-up entry
// fails again in a later run. Around each removal the controller names the item (BeginItem) and
// says whether the removal failed (EndItem); failures are fingerprinted with a 16-byte digest,
// kept for the run and saved in "zorlkl2.dat"; when a failure whose fingerprint the file of an
// earlier run holds happens again within the expiry window, a "kf" record goes to the statistics
// reporter. Every call takes the object's own lock, so repair threads and the host may call at once.
#pragma once

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

using KillFailDigest = std::array<BYTE, 16>;
// Digests in unsigned byte order from the first byte.
struct DigestLess {
  bool operator()(const KillFailDigest& a, const KillFailDigest& b) const { return a < b; }
};
using KillFailDigestSet = std::set<KillFailDigest, DigestLess>;

inline constexpr char16_t kKillFailFileName[] = u"zorlkl2.dat";
inline constexpr char kKillFailMagic[6] = {'Z', 'o', 'r', 'L', 'K', 'F'};
inline constexpr WORD kKillFailVersion = 1;
inline constexpr DWORD kKillFailHeaderSize = 64;
// Most digests read from one file, whatever its record count says.
inline constexpr DWORD kKillFailMaxRecords = 100000;
// One hour in file-time units (100 ns).
inline constexpr LONGLONG kFileTimeUnitsPerHour = 36000000000LL;

// The file's 64-byte header (little-endian).
struct KillFailHeader {
  char magic[6];       // 0: "ZorLKF"
  WORD version;        // 6: 1
  DWORD count;         // 8: digests that follow
  DWORD savedLow;      // 12: time of saving, FILETIME (UTC)
  DWORD savedHigh;     // 16
  BYTE reserved[44];   // 20: zero
};
static_assert(sizeof(KillFailHeader) == kKillFailHeaderSize);

// Reads the file at `path` into `digests` (added to what it holds): true for a missing file, a
// file older than `limitHours` at `now` (a FILETIME value; nothing read) or a good header with
// up to its count of digests (a cut digest ends the list); false for a file that cannot be opened
// for another reason, a short header, or a wrong magic or version.
bool ReadKillFailFile(const std::u16string& path, LONGLONG now, LONGLONG limitHours, KillFailDigestSet* digests);

class CStatKillFail {
 public:
  // Switch off, expiry 2 hours, empty sets; the file at `path` (empty: GetFilePath's answer).
  explicit CStatKillFail(std::u16string path = std::u16string());
  // Saves what this run gathered (Store).
  virtual ~CStatKillFail();
  CStatKillFail(const CStatKillFail&) = delete;
  CStatKillFail& operator=(const CStatKillFail&) = delete;

  // The switch of "generic.log.kill.fail"; while off nothing is read, recorded or written.
  void SetEnabled(bool enabled);
  bool Enabled() const;

  // A removal of `item` starts (controller event 1). The first start-up entry item after a reset
  // whose entry property 4 holds a value becomes the current item: its file-information record
  // and the digest of its key text "%d%s%s%s" (position, value name, value data, name) are kept.
  // A later start of an item with the same key, after that item ended, makes it current again.
  void BeginItem(IDSScanResultItem* item);
  // A removal of `item` ended (controller event 2); `failed` is true when it failed. For the
  // current item with a failure (and the file loaded): its digest joins this run's set, and when
  // an earlier run's file holds the digest, "<tp=kf>" and its record go to the statistics
  // reporter. The current item is cleared (it is held without a reference).
  void EndItem(IDSScanResultItem* item, bool failed);
  // Writes this run's failures (host command 101): only when the switch is on and a failure was
  // added since the last save; the file is written when the set is not empty. True when written.
  bool Store();
  // Forgets the tracked item (before and after a direct use of the decision engine): 1.
  DWORD ResetState();
  // Reads the file once per object (later calls: true): false when the switch is off or the file
  // is damaged or foreign; takes the expiry limit from "//dsconfig/kfinterval" on every call.
  bool Load();
  // "zorsafe\\zorlkl2.dat" under the common application-data folder (the Windows folder when it
  // cannot be had); the "zorsafe" folder is made when missing.
  std::u16string GetFilePath();

  // For tests and reports: the sets and the expiry limit.
  KillFailDigestSet EarlierFailures() const;
  KillFailDigestSet RunFailures() const;
  LONGLONG ExpiryHours() const;

 private:
  bool LoadLocked();
  // The key digest of `item`'s start-up entry; false when the item is not tracked.
  static bool KeyDigest(IDSScanResultItem* item, KillFailDigest* digest);

  mutable std::mutex lock_;
  std::u16string path_;
  KillFailDigestSet earlier_;
  KillFailDigestSet run_;
  bool loaded_ = false;
  bool saved_ = false;
  // The item being removed (no reference: cleared at its end) and whether an item has been
  // tracked since the last reset.
  IDSScanResultItem* current_ = nullptr;
  bool tracked_ = false;
  KillFailDigest digest_{};
  std::u16string fileInfoText_;
  std::u16string secondText_;  // stays empty
  LONGLONG expiryHours_ = 2;
  bool enabled_ = false;
};

}  // namespace pellan3
