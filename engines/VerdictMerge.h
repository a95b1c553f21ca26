// The smart-decision engine's verdict merging: the engines' result records of one item become
// the item's single verdict (threat name, description, category, level, threat identifier, fix
// flags), process items (type 180) get their fixed verdict, and the post-filters and the final
// naming run. Works on the one item it is given; the caller serialises merges (the engine lock).
#pragma once

#include "engines/DecisionContext.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// Threat identifiers with a meaning for the merge.
inline constexpr DWORD kThreatIdKeepClearMark = 3009;  // takes part, keeps its own identifier
inline constexpr DWORD kThreatIdProcess = 2066;        // the fixed process verdict

// Extra-flag bits of a result record.
inline constexpr DWORD kExtraFallbackName = 0x1;  // the record offers a fallback name
inline constexpr DWORD kExtraClearVerdict = 0x2;  // the record clears the verdict
inline constexpr DWORD kExtraLpkHijack = 0x4;     // set by the LPK check on the first record

// Item types the decision engine treats apart.
inline constexpr DWORD kItemTypeFile = 1;
inline constexpr DWORD kItemTypeStartupEntry = 2;
inline constexpr DWORD kItemTypeProductFile = 3;
inline constexpr DWORD kItemTypeFolder = 10;
inline constexpr DWORD kItemTypeProcess = 180;

// Engine ids whose 0x2000 request marks a repair asked for (keeps a system-file detection).
bool IsRepairAskingEngine(DWORD engineId);

// What the merge handed on to the filters.
struct MergeOutcome {
  bool cleared = false;        // a record with extra bit 1 cleared the verdict; nothing else ran
  DWORD winnerCategory = 0;    // the level winner's category (used for the category text)
  DWORD allFlags = 0;          // OR of the fix flags of the records that took part
  bool repairAsked = false;    // an engine of IsRepairAskingEngine asked for 0x2000
};

// Merges the item's records into its verdict, runs the per-type step and then the
// post-filters and final naming (PostFilters.h) in their order. A null item does nothing.
// Never fails: missing file information, enumeration items or records make the tests that need
// them false.
MergeOutcome MergeResults(IDSScanResultItem* item, const DecisionContext& context);

// The fixed verdict of a process item from its enumeration item's properties 1200, 1201, 1203
// and 1204 (name with the process id, fix flags 0x200 / 0x4000 / 0x800, category 2 and level 80
// only with a description, threat identifier 2066 unless it is 3009, category texts).
void ApplyProcessVerdict(IDSScanResultItem* item);

}  // namespace pellan3
