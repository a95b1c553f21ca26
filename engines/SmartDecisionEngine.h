// The smart-decision engine (engine 256, "sd"): the last engine an item meets. It merges the
// other engines' result records into the item's verdict, runs the post-filters and the final
// naming, tells the controller it is done with the item, and later drives the repairs of the
// items it judged, item by item or as a batch for the host. AddItem runs on the task manager's
// workers and merges one item at a time under the engine lock (the controller callback included);
// the state changes by interlocked exchange; repairs run on the asking thread without the engine
// lock, and Cancel(void) may come from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "engines/DecisionContext.h"
#include "engines/DecisionServices.h"
#include "engines/EngineState.h"
#include "engines/RepairDriver.h"
#include "pellan3/EngineBase.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kSmartDecisionEngineName[] = u"sd";
// GetProperty id answered: the repair-attempt flag (VT_UI4).
inline constexpr DWORD kSmartDecisionPropRepairAttempted = 501;
// The batch status value the controller gives a meaning.
inline constexpr DWORD kBatchStatusRecordStore = 1009;

class CSmartDecisionEng final : public IEngineBase {
 public:
  // A new engine with one reference over `services` (the default services when null); null
  // when memory runs out.
  static CSmartDecisionEng* Create(std::unique_ptr<IDecisionServices> services = nullptr);

  // ---- IUnknown / IDsUnknown ----
  // IUnknown and IEngineBase: the object with a reference; E_NOINTERFACE otherwise.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // Id 501: VT_UI4 with the repair-attempt flag, S_OK. E_INVALIDARG for a null out; E_NOTIMPL
  // for other ids.
  HRESULT GetProperty(DWORD id, VARIANT* value) override;

  // ---- IEngineBase ----
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  // Keeps the owner, clears the current repair engine, probes the pop-up software engine and
  // loads the engine's own RHO scanner from the engine folder beside this library. S_OK (the
  // state does not change); E_INVALIDARG for a null owner.
  HRESULT Init(IMainController* owner) override;
  // Closes the RHO scanner. S_OK.
  HRESULT Uninit() override;
  HRESULT Reset(IMainController*) override { return S_OK; }
  // "generic.scanflag": bit 0 of the decimal value becomes the scan-flag bit, S_OK.
  // "generic.xdquery.flag": the decimal value becomes the record-store query flag, E_NOTIMPL.
  // Others E_NOTIMPL. Keys without regard to case.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // Clears *pending (the engine keeps nothing). 1 without owner or item. Otherwise, under the
  // engine lock, merges the item's verdict, reports it done (OnEngineItemDone with 256; the
  // item's reference goes with it) and sets state 1: S_OK.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // 1 without owner, items or count; else state 2 then 1, S_OK (merging happens in AddItem).
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  HRESULT Reserved13(DWORD) override { return S_OK; }
  // The repair through the engines' ReportItem (CRepairDriver::FixItem).
  HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) override;
  // The repair with controller events (CRepairDriver::FixItemWithNotify).
  HRESULT Fix(IDSScanResultItem* item) override;
  // Sets state 3; answers 3.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetPendingCount() override { return 0; }
  DWORD GetState() override { return state_.Get(); }
  HRESULT Notify(DWORD) override { return S_OK; }
  HRESULT GetClassId(CLSID* classId) override;
  DWORD GetEngineId() override { return kEngineIdSmartDecision; }
  LPCWSTR GetEngineName() override { return kSmartDecisionEngineName; }

  // ---- the controller's direct repair ----
  // The quarantine locations handed to the removal engine (null clears).
  void SetQuarantineLocation(LPCWSTR location);
  void SetNewQuarantineLocation(LPCWSTR location);
  // Repairs a list of items (flags bit 0: through the removal engine in one batch first): 1
  // done, 2..5 done with a condition, 6 cancelled, 7 all counted apart, 0 failed (then the
  // thread's module error says why: 0xE0810003 bad arguments or a refused location, 0xE08201F4
  // no removal engine, 0xE08201F5 a batch step failed or the removal engine took the batch).
  DWORD FixBatch(IDSScanResultItem* const* items, DWORD count, DWORD flags);
  // The removal engine's status after the last FixBatch (1009: see kBatchStatusRecordStore).
  DWORD GetBatchStatus() const { return repair_.BatchStatus(); }
  // Stops a direct repair: sets the cancel flag and cancels the current repair engine. Any
  // thread. 1.
  DWORD Cancel();

 private:
  explicit CSmartDecisionEng(std::unique_ptr<IDecisionServices> services);
  ~CSmartDecisionEng();
  CSmartDecisionEng(const CSmartDecisionEng&) = delete;
  CSmartDecisionEng& operator=(const CSmartDecisionEng&) = delete;

  // A copy of the context for one call (the switches read once).
  DecisionContext Context();

  std::atomic<ULONG> references_{1};
  std::unique_ptr<IDecisionServices> services_;
  std::atomic<IMainController*> owner_{nullptr};
  CRITICAL_SECTION engineLock_;
  CRITICAL_SECTION systemFileLock_;
  EngineState state_;
  std::atomic<bool> scanFlagBit_{false};
  std::atomic<LONG> recordStoreQueryFlag_{0};
  std::atomic<bool> popupEngineAvailable_{false};
  std::atomic<bool> rhoLoaded_{false};
  CRepairDriver repair_;
};

// The decision engine behind `engine` (the controller's engine 256); null when it is another
// engine or null.
CSmartDecisionEng* AsSmartDecisionEngine(IEngineBase* engine);

// The factory entry: a new decision engine with one reference as IEngineBase in *object. S_OK;
// E_INVALIDARG for a null out; E_OUTOFMEMORY.
HRESULT CreateSmartDecisionEngine(void** object);

}  // namespace pellan3
