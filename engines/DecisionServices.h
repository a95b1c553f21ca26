// The outside services the smart-decision engine uses beside the item and its owner: the local
// RHO scanner, the pop-up software engine, the system-file repair library, the rule functions'
// file protection test, the removal information asked of the host, the deep-scan library's removal engine, the
// access layer's file delete and the statistics reporter. The engine reaches them only through
// this interface, so tests can stand in for each; CreateDefaultDecisionServices binds the real
// ones. Implementations must be safe for calls from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "pellan3/EngineBase.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// The deep-scan library's removal engine as a batch repair drives it. One batch at a time, on
// the repairing thread; Cancel may come from another thread.
struct IBatchRemover {
  virtual ~IBatchRemover() = default;
  // Hands over the quarantine location: 0 when taken, non-zero when refused.
  virtual HRESULT SetQuarantineLocation(LPCWSTR location) = 0;
  // Hands over the new quarantine location (option 3 as a text): its answer.
  virtual HRESULT SetNewQuarantineLocation(LPCWSTR location) = 0;
  // Starts a new batch (forgets the items of an earlier one): its answer.
  virtual HRESULT BeginBatch() = 0;
  // The sink the engines' ReportItem hands each item's path to (owned by the remover).
  virtual IItemReportSink* ReportSink() = 0;
  // Adds the item to the batch: its answer.
  virtual HRESULT AddBatchItem(IDSScanResultItem* item) = 0;
  // Runs the batch with the first item's threat name, report text and path: 0 when the per-item
  // repair is still to run, non-zero when the remover took (or failed) the batch.
  virtual HRESULT RunBatch(LPCWSTR threatName, LPCWSTR reportText, LPCWSTR path) = 0;
  // True with the remover's batch status (its property 5) when it answers one.
  virtual bool GetBatchStatus(DWORD* status) = 0;
  // Stops a running batch.
  virtual void Cancel() = 0;
};

struct IDecisionServices {
  virtual ~IDecisionServices() = default;

  // ---- local RHO scanner ----
  // Loads the scanner from `engineFolder` with the access library of `accessFolder`: true when
  // it loaded.
  virtual bool LoadRhoScanner(LPCWSTR engineFolder, LPCWSTR accessFolder) = 0;
  // Closes a loaded scanner; nothing otherwise.
  virtual void CloseRhoScanner() = 0;
  // True when the loaded scanner finds `path` infected by a file infector (result kind 3), with
  // the virus name in `virusName`; false (name untouched) for anything else.
  virtual bool RhoFindsFileInfector(LPCWSTR path, std::u16string& virusName) = 0;
  // Repairs `path` (no rescan, no pop-up removal): the number of passes made, 0 when none.
  virtual DWORD RhoRepairFile(LPCWSTR path) = 0;

  // ---- pop-up software engine ----
  // True when the pop-up software engine can be made.
  virtual bool PopupEngineProbe() = 0;
  // True when the pop-up software engine recognises `path` (false when it cannot be asked).
  virtual bool PopupEngineQuery(LPCWSTR path) = 0;
  // True when the pop-up software engine's removal of `path` did not fail.
  virtual bool PopupEngineRemove(LPCWSTR path) = 0;

  // ---- system-file repair library ----
  // True when the library judges `path` a protected system file; false when it does not or is
  // not available. The library binds once per process.
  virtual bool JudgeSystemFile(LPCWSTR path) = 0;

  // ---- rule functions ----
  // True when the rule functions' Windows file protection test says `path` is protected; false
  // otherwise and for null rule functions.
  virtual bool IsSfcProtected(IRuleFunc* ruleFunc, LPCWSTR path) = 0;

  // ---- configuration ----
  // The cloud server list's flag (non-zero: the irids list decides).
  virtual int ServerListFlag() = 0;
  // True when the threat identifier is on the configured irids list (true while the server
  // list's flag is 0).
  virtual bool IsInIrids(DWORD threatId) = 0;
  // True when the enterprise configuration disables the threat identifier.
  virtual bool IsEntDisabledRid(DWORD threatId) = 0;

  // ---- removal information ----
  // Fills a removal-information object from the item, hands it to `owner` with event 4 and
  // answers what the host wrote into it (0 when the host did not answer or the object could not
  // be made).
  virtual DWORD AskHostAboutRemoval(IMainController* owner, IDSScanResultItem* item) = 0;

  // ---- deep-scan library ----
  // The removal engine of the deep-scan library beside this library (loaded through the trusted
  // loader); null when the library, its factory or the engine is missing.
  virtual std::unique_ptr<IBatchRemover> CreateRemover() = 0;

  // ---- files and statistics ----
  // Deletes the file through the access layer: true when deleted.
  virtual bool DeleteFile(LPCWSTR path) = 0;
  // Hands one record to the statistics reporter and flushes it when accepted: true when
  // accepted (false without a reporter).
  virtual bool SendStatRecord(LPCWSTR record) = 0;
};

// The services bound to this library's own objects and siblings. Never null (the allocation
// failure propagates as std::bad_alloc).
std::unique_ptr<IDecisionServices> CreateDefaultDecisionServices();

}  // namespace pellan3
