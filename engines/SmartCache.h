// Three small objects around the cloud communication library: a smart cache opened for one
// purpose and closed again (CSimpleSmartCache), the countdown latch that turns a batch of direct
// file queries into one blocking call (CSynQuery), and the binding of the library's record store
// (CXDInstance).
// CSimpleSmartCache and CXDInstance are used by one thread at a time. CSynQuery's Submit, Wait,
// Cancel and Reset run on the owner's threads while its callbacks arrive on any thread.
#pragma once

#include <memory>
#include <vector>

#include "engines/QueryCallback.h"
#include "report/SpyQuery.h"
#include "pellan3/CloudLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;
struct IMainController;

// Mode value of the smart-cache creation block for a one-shot cache.
inline constexpr DWORD kSmartCacheModeOneShot = 2;

// Fills `block` as a smart-cache creation block: all zero, size 4308, the texts cut to their field
// less one character and terminated (null texts stay empty), the mode.
void FillSmartCacheBlock(SmartCacheCreateBlock* block, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath,
                         DWORD mode);

class CSimpleSmartCache {
 public:
  CSimpleSmartCache() = default;
  // With a handle: cancels its net query, closes it; then the binding goes.
  virtual ~CSimpleSmartCache();
  CSimpleSmartCache(const CSimpleSmartCache&) = delete;
  CSimpleSmartCache& operator=(const CSimpleSmartCache&) = delete;

  // Binds the library and creates a one-shot smart cache (mode 2) on `cachePath`: 1 when a
  // handle was created; 0 when the binding or the creation fails.
  DWORD Open(LPCWSTR libraryPath, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath);
  // SmartCacheClearFileCache on the handle: its answer (0 without the export or a handle).
  DWORD ClearFileCache();

  SmartCacheHandle Handle() const { return handle_; }

 private:
  CSpyQuery spy_;
  SmartCacheHandle handle_ = 0;
};

// The host entry that clears the smart cache's file cache: opens a CSimpleSmartCache with the
// four texts, clears when the open worked and closes it. ClearFileCache's answer; 0 when the open
// failed.
DWORD ClearSmartCacheFileCache(LPCWSTR libraryPath, LPCWSTR product, LPCWSTR component, LPCWSTR cachePath);

// The countdown latch. One batch at a time: Reset, Submit, then Wait. Answers may arrive in any
// order on any thread, also after Wait gave up or the latch was destroyed: the callback handed to
// the controller is a shared core that lives until the last submitted query has answered, so a
// late answer never touches freed memory (it only releases its item). An answer of a batch that
// is no longer the current one does not count towards the current batch.
class CSynQuery {
 public:
  // Creates the manual-reset event, not signalled; count 0, cancel flag clear.
  CSynQuery();
  // Lets go of the core; queries still out keep it until they answer.
  ~CSynQuery();
  CSynQuery(const CSynQuery&) = delete;
  CSynQuery& operator=(const CSynQuery&) = delete;

  // Starts a batch: 0 when the cancel flag is set, there is no event or `tasks` is empty.
  // Otherwise resets the event, sets the count to the number of tasks and hands each task (one
  // reference added) to controller->QueryFileNow(task, callback, 1 for the last task else 0,
  // &pending). A non-zero answer releases that task's reference and answers 0 at once (the tasks
  // already handed on still count down, so the caller must not wait on the batch). 1 after the
  // last task. 0 for a null controller.
  DWORD Submit(const std::vector<IDSScanResultItem*>& tasks, IMainController* controller);
  // Waits until every task of the batch answered: 1. 0 without an event; 0 at once (leaving the
  // event set) when the cancel flag is set or is set while waiting; 0 when `timeoutMs` passes
  // first (INFINITE waits without bound, for callers that cancel from elsewhere).
  DWORD Wait(DWORD timeoutMs = INFINITE);
  // Sets the cancel flag and the event: a waiting Wait returns 0, later ones too until Reset.
  void Cancel();
  // Clears the cancel flag and the count.
  void Reset();

  // The callback handed to the controller (the shared core).
  IQueryCallBack* Callback() const;
  // Tasks of the current batch that have not answered.
  DWORD PendingCount() const;
  bool IsCancelled() const;

 private:
  class Core;
  Core* core_;  // one reference held by this object
};

// The record-store binding: loaded (all nine exports bound) then opened (a store handle).
class CXDInstance {
 public:
  CXDInstance() = default;
  // Runs Unload.
  virtual ~CXDInstance();
  CXDInstance(const CXDInstance&) = delete;
  CXDInstance& operator=(const CXDInstance&) = delete;

  // 1 when already loaded. Loads the library through the trusted loader (0 when it fails) and
  // binds "XDOpen", "XDClose", "XDAddRecordsEx", "XDDeleteRecords", "XDGetFirst", "XDGetNext",
  // "XDGetCounts", "XDGetLastFlag", "XDAddRecords": 1 when all nine are present; otherwise every
  // entry is cleared, the library freed and 0 answered.
  DWORD Load(LPCWSTR libraryPath);
  // 1 when already opened; 0 without XDOpen or when it answers 0; else the store handle is kept:
  // 1. Callers pass the product text, the component text and the store file's path.
  DWORD Open(LPCWSTR product, LPCWSTR component, LPCWSTR path);
  // XDAddRecords(store, records, 1, answer): its answer; -1 without the export or an open store.
  LONG AddRecord(RecordStoreRecord* records, RecordStoreRecord* answer);
  // XDDeleteRecords(store, records, 1): its answer; -1 without the export or an open store.
  LONG DeleteRecord(RecordStoreRecord* records);
  // With XDClose and a store: closes it (the handle becomes 0). 0.
  DWORD Close();
  // When loaded: Close, frees the library and clears every field. 1.
  DWORD Unload();

  bool IsLoaded() const { return loaded_; }
  bool IsOpened() const { return opened_; }
  RecordStoreHandle Store() const { return store_; }

 private:
  void ClearEntries();

  HMODULE module_ = nullptr;
  RecordStoreHandle store_ = 0;
  bool loaded_ = false;
  bool opened_ = false;
  XDOpenFunction xdOpen_ = nullptr;
  XDCloseFunction xdClose_ = nullptr;
  XDAddRecordsExFunction xdAddRecordsEx_ = nullptr;
  XDAddRecordsFunction xdAddRecords_ = nullptr;
  XDDeleteRecordsFunction xdDeleteRecords_ = nullptr;
  XDEnumFunction xdGetFirst_ = nullptr;
  XDEnumFunction xdGetNext_ = nullptr;
  XDEnumFunction xdGetCounts_ = nullptr;
  XDEnumFunction xdGetLastFlag_ = nullptr;
};

}  // namespace pellan3
