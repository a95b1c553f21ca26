// The least objects behind the scan stages that remediation and reporting build later: the
// strong-mode checker, the pre-scan fix data's "prescan" stage, the emp scan, the sample
// uploader and the host checker library's calls. Each answers "not run", "none" or "not held",
// never a success it did not earn, so the scan run takes every step in its order and the stages
// join as they are built. Thread-safety: every call may come from any thread.
#pragma once

#include <atomic>
#include <string>

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

struct IMainController;

// The strong-mode checker of a scan (its thread and script host come with remediation).
class CStrongModeChecker {
 public:
  CStrongModeChecker() = default;
  CStrongModeChecker(const CStrongModeChecker&) = delete;
  CStrongModeChecker& operator=(const CStrongModeChecker&) = delete;

  // Starts the checker's thread: false, nothing started (no checker here yet).
  bool Start(IMainController* owner);
  // Waits for a running checker without time-out: returns at once when none runs.
  void Wait();
  // Stops a running checker, waiting at most `waitMs`: nothing runs, so nothing waits.
  void Stop(DWORD waitMs);
  bool IsRunning() const { return false; }
};

// The pre-scan fix data's guarded "prescan" stage: 0, the stage did not run.
DWORD RunPrescanGuarded();

// The emp scan over the emp list: 0, it did not run (both out values 0).
DWORD RunEmpScan(IMainController* owner, DWORD* ended, DWORD* handled);
// Opens the emp cloud log: false (no log).
bool EmpCloudLogOpen();
// The host checker library's emp stage: 0, no stage reported.
DWORD CallCheckerGetEmpStage();

// The sample uploader's settings, its reset per scan and its per-item hand-off.
class CUploadFile {
 public:
  CUploadFile() = default;
  CUploadFile(const CUploadFile&) = delete;
  CUploadFile& operator=(const CUploadFile&) = delete;

  struct Settings {
    DWORD afdMode = 0;
    std::u16string product;
    std::u16string combo;
    std::u16string verify;
  };
  Settings& GetSettings() { return settings_; }

  // Keeps the owner and whether uploads are wanted this scan; any earlier cancel is forgotten.
  void Reset(IMainController* owner, bool uploadsWanted);
  // Reads and clears the item's upload flag; no upload is queued here yet, so *held = 0 (the
  // caller finishes the item). 0; E_INVALIDARG for a null item or out.
  HRESULT StartUpload(IDSScanResultItem* item, DWORD* held);
  // Cancels a running upload (none runs).
  void CancelUpload() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

 private:
  Settings settings_;
  IMainController* owner_ = nullptr;
  bool uploadsWanted_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace pellan3
