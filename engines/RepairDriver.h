// The smart-decision engine's repair driving: the engines that found something in an item repair
// their own findings one after the other in a fixed order of weight, the controller hears before
// and after each repair, the host may take a repair over, and what an earlier repair made
// unnecessary is removed from later records; a host-chosen list of items can also go to the
// deep-scan library's removal engine in one batch. Repairs run on the thread that asks for them;
// Cancel may come from any other thread: it sets the cancel flag and cancels the current repair
// engine, which it holds a reference to under the driver's lock so the engine cannot go away
// while it is cancelled.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "engines/DecisionContext.h"
#include "pellan3/EngineBase.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// Fix results of an engine's Fix and of FixItemWithNotify.
inline constexpr DWORD kFixFailed = 0;
inline constexpr DWORD kFixDone = 1;
inline constexpr DWORD kFixCancelled = 6;
inline constexpr DWORD kFixCountedApart = 7;

// ReportItem's answer that asks for the replacement of the system file.
inline constexpr HRESULT kReportReplaceSystemFile = 0x2D1;

// Module errors of a batch repair.
inline constexpr DWORD kErrBadBatch = 0xE0810003;           // no owner, items or count; refused location
inline constexpr DWORD kErrNoRemovalEngine = 0xE08201F4;
inline constexpr DWORD kErrBatchStepFailed = 0xE08201F5;

// Threat identifier whose items ask the host first.
inline constexpr DWORD kThreatIdAskHost = 2027;
// The host's answers about such an item.
inline constexpr DWORD kHostAnswerRepair = 2;
inline constexpr DWORD kHostAnswerRecordStore = 4;

// FixBatch flag: hand the batch to the removal engine first.
inline constexpr DWORD kFixBatchUseRemover = 0x1;

// Engine property read after a failed repair: a text with <syserror> and <modeerror> numbers.
inline constexpr DWORD kEnginePropRepairError = 503;

// The notice handed to the controller with event 10006 before an engine repairs; the host may
// set `handled` and put its own result into `result`.
struct RepairNotice {
  DWORD size;                 // sizeof(RepairNotice)
  IDSScanResultItem* item;
  IMainController* owner;
  DWORD handled;
  DWORD result;
  DWORD reserved;
};

// The weight of a flag word: the largest weight of its set bits (0x1000 1500, 0x8000 1000,
// 0x2000 900, 0x80 800, 0x2..0x400 500), 0 when none is set.
DWORD GetFixWeight(DWORD flags);

// The item's records with fix flags above 1, by descending weight; records of equal weight keep
// the item's order.
std::vector<EngineResultRecord*> BuildRepairList(IDSScanResultItem* item);

// Removes from each record's flags what `done` made unnecessary: 0x8000 done removes 0x8000 and
// 0x10 and counts as 0x2000 done; 0x2000 done removes 0x2000 and 0x10 and counts as 0x100 done;
// 0x100 done removes 0x100.
void MergeFixFlags(DWORD done, EngineResultRecord* const* records, size_t count);

// For every item whose engine-11 record asks for 0x2, every other item with an engine-11 record
// for the same start-up entry (root key, key path and value name, the texts without regard to
// case) loses 0x10 in that record. S_OK; E_INVALIDARG for a null list or a zero count.
HRESULT MatchPendingFixItems(IDSScanResultItem* const* items, DWORD count);

// "0=<category text>|1=<action text>|2=<security level>|" for the item's category; empty when
// the category has no display texts.
std::u16string BuildFixReportText(IDSScanResultItem* item);

// Reads the <syserror> and <modeerror> numbers of an engine's repair error text (0 for a
// missing pair).
void ParseRepairErrorText(LPCWSTR text, DWORD* sysError, DWORD* modeError);

class CRepairDriver {
 public:
  CRepairDriver() = default;
  ~CRepairDriver();
  CRepairDriver(const CRepairDriver&) = delete;
  CRepairDriver& operator=(const CRepairDriver&) = delete;

  // Repairs through the engines' ReportItem in weight order with `sink` (engines the owner does
  // not have are passed over): 1 when no record asked for a repair; after the last entry S_OK
  // when its engine was found, else the owner's failure code for it; E_FAIL (0x80004005) as soon
  // as an engine's answer is a failure, and without item or owner.
  HRESULT FixItem(IDSScanResultItem* item, IItemReportSink* sink, const DecisionContext& context);

  // Repairs with controller events: processes through engine 11, pop-up software through the
  // pop-up engine, altered product files through the RHO scanner (then a delete of a file the
  // rule functions judged not white), any other item engine by engine in weight order. The fix
  // result (0 failed, 1 done, 2..5 done with a condition, 6 cancelled, 7 counted apart); 0
  // without item or owner.
  DWORD FixItemWithNotify(IDSScanResultItem* item, const DecisionContext& context);

  // Repairs a list of items (see the engine's FixBatch). Clears the cancel and repair-attempt
  // flags first. The result as FixItemWithNotify's; errors also as the thread's module error:
  // kErrBadBatch, kErrNoRemovalEngine, kErrBatchStepFailed (then 0).
  DWORD FixBatch(IDSScanResultItem* const* items, DWORD count, DWORD flags, const DecisionContext& context);

  // Sets the cancel flag and cancels the current repair engine (a reference to it is taken under
  // the lock, so it stays alive for the call). Any thread. 1.
  DWORD Cancel();

  // The quarantine locations handed to the removal engine with every batch (null clears). Set on
  // the repairing thread before FixBatch.
  void SetQuarantineLocation(LPCWSTR location);
  void SetNewQuarantineLocation(LPCWSTR location);

  // 1 when, with the scan-flag bit set, an engine other than 11 and 12 was asked for a 0xA080
  // repair of a file the group list names, since the last FixBatch.
  DWORD RepairAttempted() const { return repairAttempted_.load(); }
  // The removal engine's status after the last batch (0 when the per-item repair ran).
  DWORD BatchStatus() const { return batchStatus_.load(); }
  bool Cancelled() const { return cancelled_.load() != 0; }

 private:
  DWORD FixRecordsWithNotify(IDSScanResultItem* item, const DecisionContext& context);
  DWORD FixProcessItem(IDSScanResultItem* item, const DecisionContext& context);
  bool DeleteNonWhiteFile(IDSScanResultItem* item, const DecisionContext& context);
  void CheckRepairAttempt(DWORD engineId, DWORD flags, LPCWSTR path, const DecisionContext& context);
  void SetCurrentEngine(IEngineBase* engine);
  bool PrepareRemover(const DecisionContext& context);
  DWORD RunRemoverBatch(const std::vector<IDSScanResultItem*>& list, const DecisionContext& context);
  DWORD RepairEach(IDSScanResultItem* const* items, DWORD count, const std::vector<IDSScanResultItem*>& list,
                   const DecisionContext& context);

  std::atomic<LONG> cancelled_{0};
  std::atomic<DWORD> repairAttempted_{0};
  std::atomic<DWORD> batchStatus_{0};
  std::u16string quarantineLocation_;
  std::u16string newQuarantineLocation_;
  std::unique_ptr<IBatchRemover> remover_;

  // Guards currentEngine_, which Cancel reads from another thread.
  _BaseModule::CCriticalSection lock_;
  IEngineBase* currentEngine_ = nullptr;  // one reference while set
};

}  // namespace pellan3
