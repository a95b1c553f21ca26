// The least objects behind the scan stages that remediation and reporting build later: the
// strong-mode checker and the sample
// uploader. Each answers "not run", "none" or "not held",
// never a success it did not earn, so the scan run takes every step in its order and the stages
// join as they are built. Thread-safety: every call may come from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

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
  // Stops the upload thread and waits for it (there is none).
  void StopAndWait() {}

  // The items held until their uploads are analysed (each with the reference that travelled with
  // it; a slot is null once its item left), the paths already handled, and the tick of the last
  // upload of an uncertain file (0: none). The re-query at the end of a scan reads and empties
  // them on the scan thread after StopAndWait. Nothing is held until uploads exist, except what
  // HoldItem puts there.
  std::vector<IDSScanResultItem*>& HeldItems() { return held_; }
  std::vector<std::u16string>& HandledPaths() { return handled_; }
  DWORD LastUploadTick() const { return lastUploadTick_.load(); }
  // Holds `item` (taking over its reference) as an upload of an uncertain file at `tick` does.
  void HoldItem(IDSScanResultItem* item, DWORD tick);
  void NoteHandledPath(std::u16string path) { handled_.push_back(std::move(path)); }

 private:
  Settings settings_;
  std::vector<IDSScanResultItem*> held_;
  std::vector<std::u16string> handled_;
  std::atomic<DWORD> lastUploadTick_{0};
  IMainController* owner_ = nullptr;
  bool uploadsWanted_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace pellan3
