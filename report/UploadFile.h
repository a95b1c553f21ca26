// CUploadFile, the sample uploader: while a scan runs with uploads enabled (scan flag 0x80) the
// controller offers it every finished item. The uploader decides whether the file is worth
// sending (its upload mark, the upload log's one-day rule, duplicates, a per-scan count limit),
// queues a task and sends the queued files one after another on its own thread through the
// upload entries of the cloud communication library, with an XML extension text. Each success is
// written to the upload log at once and counted in the registry; uncertain files (security level
// 40 to 49) are held for the controller's re-query at the end of the scan.
// Thread-safety: StartUpload, CancelUpload and the notification path may run on any thread; the
// lists the controller reads (held items, failed paths) are read on the scan thread after
// StopAndWait. The settings are written before the scan by the controller.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "pellan3/CloudLibrary.h"
#include "pellan3/HostTable.h"
#include "pellan3/ScanResultItem.h"
#include "report/SpyQuery.h"
#include "report/UploadLog.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

// The owner's notification entry: (upload message 1-7, the 540-byte block or 0, context) -> the
// owner's answer.
using UploadNotifyFunction = DWORD (*)(ULONG_PTR message, LONG_PTR block, void* context);

// Registry places of the uploader.
inline constexpr char16_t kPartnerKey[] = u"SOFTWARE\\ZorSafe\\Coop";      // HKLM, "PartnerName"
inline constexpr char16_t kUserIdKey[] = u"Software\\ZorSafe";             // HKCU, "userid"
inline constexpr char16_t kUploadCountKey[] = u"SOFTWARE\\ZorSafe\\ZorScan";  // HKLM, "UploadCount"
// Files a scan queues at most (netconf.dat [MAIN] "upload_max_filecount") unless they lie in the
// suite's own folders.
inline constexpr DWORD kDefaultUploadMaxFileCount = 128;

// One queued upload.
struct UploadTask {
  DWORD size = 0;                 // low 32 bits of the file size
  std::u16string path;
  std::u16string registryPath;    // start-up entries: "root\key\[value name]"
  std::u16string registryValue;   // start-up entries: the value data
  std::u16string engineTag;       // "NT_%u" of the deciding engine, or empty
  std::u16string md5;             // 32 lower-case hex digits
  DWORD kind = 0;                 // the executable mark: non-zero "specimen", 0 "script"
  DWORD uploadMark = 0;           // its high 16 bits go out as "upflag"
  LONG securityLevel = -1;
  DWORD nativePath = 0;           // 1: the file is read past file-system redirection
  BYTE sha1[20] = {};
};

// "]]>" inside a CDATA section ends it; the text comes back split into two sections there so that
// the XML stays well formed and says the same.
std::u16string CdataSafe(const std::u16string& text);
// The one-line extension text of an upload (empty CDATA sections for empty texts). False when
// the text is empty.
bool BuildUploadExtXml(std::u16string* out, const std::u16string& registryPath, const std::u16string& registryValue,
                       DWORD uploadFlag);
// The cooperation partner (HKLM "SOFTWARE\ZorSafe\Coop" "PartnerName", at most 127 characters):
// read once per process, again while it is empty or missing.
std::u16string GetPartnerName();
// HKCU "Software\ZorSafe" "userid"; 1 when missing or 0.
DWORD GetUserId();
// HKLM "SOFTWARE\ZorSafe\ZorScan" "UploadCount" plus one (from 0 when missing).
void IncrementUploadCount();
// The suite's 7-character folder name, kept scrambled in the library.
std::u16string GetSuiteFolderName();
// The deciding engine's tag of the item ("NT_%u" of result property 50002; empty for 0 or none).
std::u16string GetItemNtTag(IDSScanResultItem* item);
// The library's progress function: event 5 becomes message 2 with its two values, events 1-4
// messages 4-7 without a block; `context` is the uploader. Answers 0.
DWORD UploadProgressCallback(DWORD event, DWORD value1, DWORD value2, void* context);

class CUploadFile {
 public:
  // Settings the controller writes before each scan.
  struct Settings {
    DWORD afdMode = 0;            // "generic.afdmode": upload option 1
    std::u16string product;       // "zor.product"
    std::u16string combo;         // "zor.combo"
    std::u16string libraryPath;   // the cloud communication library
    std::u16string verify;        // "generic.zorverify"
  };

  // Empty lists, flags 0; the own folders from the shell's folders; the upload log beside the
  // library (`logPath` empty) or at `logPath`.
  explicit CUploadFile(std::u16string logPath = std::u16string());
  // Does not stop the thread: the owner calls StopAndWait first.
  virtual ~CUploadFile();
  CUploadFile(const CUploadFile&) = delete;
  CUploadFile& operator=(const CUploadFile&) = delete;

  Settings& GetSettings() { return settings_; }

  // Before each scan: keeps the notification entry and its context, forgets the held items,
  // tasks, failed paths, queued count, finish and cancel flags and the last uncertain upload;
  // with uploads enabled reloads the upload log. 1.
  DWORD Reset(UploadNotifyFunction notify, void* context, bool uploadsEnabled);
  // Offers a finished item. Consumes its upload mark (nothing happens when it is 0), skips a
  // stopped uploader and a file uploaded less than a day ago, queues a new file (the count limit
  // waived inside the suite's folders) and starts the thread. *held (may not be null) becomes 1
  // when the uploader keeps the item (an uncertain file, also a duplicate of a queued one): the
  // caller must not finish it then. Answers 1 for a kept item, else 0.
  DWORD StartUpload(IDSScanResultItem* item, DWORD* held);
  // Lets the thread end once the queue is empty and waits for it in 200 ms steps. 1.
  DWORD StopAndWait();
  // Stops the uploads: the thread sends nothing more, an open session's upload is cancelled
  // (that call's answer; else 0). Only Reset clears the stop.
  DWORD CancelUpload();
  // "upload_max_filecount" (default 128), read once.
  DWORD GetUploadLimits();
  // 1 when both own folders are known and `path` begins with either (case-sensitive), else 0.
  DWORD IsOwnFolderPath(LPCWSTR path) const;

  // What the controller reads after StopAndWait: the held items (each with the reference that
  // came with it; a slot is null once the item left), the paths whose upload failed (handled:
  // they are reported at once), the tick of the last successful uncertain upload (0: none).
  std::vector<IDSScanResultItem*>& HeldItems() { return held_; }
  std::vector<std::u16string>& HandledPaths() { return failedPaths_; }
  DWORD LastUploadTick() const { return lastLevel40Tick_.load(); }
  // Holds `item` as an accepted uncertain upload does, with `tick` as its upload's tick: the
  // re-query's tests give it many items without sending them.
  void HoldItem(IDSScanResultItem* item, DWORD tick);

  // The thread's body (public for the thread entry): binds the library once, opens a session and
  // sends the tasks until the queue is drained after StopAndWait, or the uploads are stopped.
  void UploadWorker();
  // Called on the library's threads through UploadProgressCallback.
  void OnLibraryEvent(DWORD event, DWORD value1, DWORD value2);

  // The tasks queued this scan (copies) and the upload log copy used for the one-day rule.
  std::vector<UploadTask> Tasks() const;
  const CUploadLog& Log() const { return log_; }
  const std::u16string& OwnFolder1() const { return ownFolder1_; }
  const std::u16string& OwnFolder2() const { return ownFolder2_; }

 protected:
  // Starts the upload thread (suspended, then resumed); false when it cannot be made.
  virtual bool StartWorkerThread();

 private:
  static DWORD ThreadProc(void* self);
  void Notify(DWORD message, const EngLibUploadNotifyBlock* block);
  EngLibUploadNotifyBlock BlockFor(const std::u16string& path);
  // Sends one task; true on success.
  bool SendTask(SmartUploadHandle session, const UploadTask& task);

  Settings settings_;
  mutable CRITICAL_SECTION lock_;
  std::vector<IDSScanResultItem*> held_;
  std::vector<UploadTask> tasks_;
  std::vector<std::u16string> failedPaths_;
  std::atomic<UploadNotifyFunction> notify_{nullptr};
  std::atomic<void*> notifyContext_{nullptr};
  std::atomic<LONG> cancel_{0};
  CSpyQuery spy_;
  bool bound_ = false;
  SmartUploadHandle session_ = 0;
  CUploadLog log_;
  std::u16string logPath_;
  std::atomic<DWORD> lastLevel40Tick_{0};
  std::atomic<DWORD> countLimit_{0};
  std::atomic<LONG> finish_{0};
  std::atomic<HANDLE> thread_{nullptr};
  DWORD taskIndex_ = 0;
  DWORD uploadOption_ = 0;
  std::u16string ownFolder1_;
  std::u16string ownFolder2_;
  DWORD queuedCount_ = 0;
};

}  // namespace pellan3
