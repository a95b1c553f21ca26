/*
 * Reduces the engine result records of an item to one verdict and writes it to the item.
 * MergeResults walks the records once, picking a winner by level and fix flags while names,
 * descriptions and the union of flags are gathered by rules of their own. The winner is written
 * first, then adjusted by item type, and the post-filters run last on the finished item. A record
 * that clears the verdict ends the walk at once and skips all of that.
 */
#include "engines/VerdictMerge.h"

#include <string>

#include "core/LocalisedTexts.h"
#include "engines/DecisionItemAccess.h"
#include "engines/ItemCategory.h"
#include "engines/PostFilters.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

constexpr DWORD kEngineIdNamer = kEngineIdEngine12;
constexpr DWORD kEngineIdLocalList = 100;
constexpr DWORD kFlagQuarantine = 0x100;
constexpr DWORD kFlagRepairInPlace = 0x2000;

// The process verdict's properties of the enumeration item.
constexpr DWORD kProcPropId = 1200;
constexpr DWORD kProcPropDescription = 1201;
constexpr DWORD kProcPropClearAfterRestart = 1203;
constexpr DWORD kProcPropRescueKit = 1204;
constexpr DWORD kProcFlagsEnd = 0x200;
constexpr DWORD kProcFlagsClearAfterRestart = 0x4000;
constexpr DWORD kProcFlagsRescueKit = 0x800;
constexpr DWORD kProcCategory = 2;
constexpr DWORD kProcLevel = 80;

// Engine 100's quarantine request on a file whose mark A is set and mark B clear is not taken.
bool SkipRecord(IDSScanResultItem* item, const EngineResultRecord& record) {
  // Applies to engine 100 alone, and only when it asks for quarantine; its other records and a
  // file without information are merged as usual.
  if (record.engineId != kEngineIdLocalList || (record.flags & kFlagQuarantine) == 0) return false;
  IFileInfo* info = item->GetFileInfo();
  return info != nullptr && FileMarkA(info) && !FileMarkB(info);
}

// Resets the verdict fields but leaves the trust mark and the engine result records as they are.
void ClearVerdict(IDSScanResultItem* item) {
  item->SetFixFlags(0);
  item->SetThreatName(u"");
  SetItemCategory(item, 0);
  item->SetThreatLevel(0);
  item->SetThreatDesc(u"");
  item->SetThreatId(0);
  item->SetDetectedMark(0);
}

}  // namespace

// For these engines flag 0x2000 also sets repairAsked. From any other engine the flag still joins
// allFlags but asks for nothing.
bool IsRepairAskingEngine(DWORD engineId) {
  switch (engineId) {
    case kEngineIdRho:
    case 100:
    case 101:
    case kEngineIdVyx:
    case 21:
    case kEngineIdJol:
      return true;
    default:
      return false;
  }
}

MergeOutcome MergeResults(IDSScanResultItem* item, const DecisionContext& context) {
  MergeOutcome outcome;
  if (item == nullptr) return outcome;

  std::u16string chosenName, chosenDesc, fallbackName, fallbackDesc;
  DWORD winnerId = 0, winnerCategory = 0, winnerLevel = 0, winnerFlags = 0, allFlags = 0;
  bool nameFixed = false, repairAsked = false;

  for (DWORD index = 0;; ++index) {
    EngineResultRecord* record = nullptr;
    if (item->GetEngineResultAt(index, &record) != S_OK || record == nullptr) break;
    // Because of the else, a record with the keep-clear id never clears the verdict, even if it
    // has the clearing flag set.
    if (record->threatId == kThreatIdKeepClearMark) {
      item->SetTrustMark(0);
    } else if ((record->extraFlags & kExtraClearVerdict) != 0) {
      ClearVerdict(item);
      outcome.cleared = true;
      // Returning here drops everything gathered from earlier records and leaves the other outcome
      // fields at their defaults. A trust mark already reset by an earlier record stays reset.
      return outcome;
    }
    // Flags of exactly 1 are not enough to count: flags 1 with kind 3 is left out, flags 0x101
    // with kind 3 takes part. The keep-clear id passes regardless of flags and kind.
    const bool takesPart = record->threatId == kThreatIdKeepClearMark ||
                           (record->flags > 1 && record->threatKind != 0);
    if (!takesPart || SkipRecord(item, *record)) continue;

    const std::u16string name = TextOrEmpty(record->threatName);
    const std::u16string desc = TextOrEmpty(record->description);
    if (record->engineId == kEngineIdNamer) {
      // From here on the naming engine's name and threat id are fixed, yet category, level and
      // flags stay open to competition, so they may come from a different record. A fallback name
      // is accepted only from records before this one.
      nameFixed = true;
      chosenName = name;
      if (!desc.empty()) chosenDesc = desc;
      winnerId = record->threatId;
    } else if (!nameFixed && (record->extraFlags & kExtraFallbackName) != 0) {
      fallbackName = name;
      fallbackDesc = desc;
    }
    // Flags are gathered from each record taking part, not just the winner. Records of level 70
    // with 0x200, 80 with 0x100 and 80 with 0x2100 give the third as winner, by the tie rule, and
    // 0x2300 here.
    allFlags |= record->flags;
    if (IsRepairAskingEngine(record->engineId) && (record->flags & kFlagRepairInPlace) != 0)
      repairAsked = true;
    // Ties in level go to the larger fix flags; full ties keep the earlier record.
    if (record->level > winnerLevel || (record->level == winnerLevel && record->flags > winnerFlags)) {
      winnerCategory = record->threatKind;
      winnerLevel = record->level;
      winnerFlags = record->flags;
      if (!nameFixed) {
        winnerId = record->threatId;
        chosenName = name;
        // An empty description does not wipe an earlier one, so name and description can stem from
        // different records.
        if (!desc.empty()) chosenDesc = desc;
      }
    }
  }

  // A record of level 0 can still win through its flags, but it does not trigger this check.
  if (winnerLevel != 0 && winnerCategory != 0) CheckLpkHijack(item, context);

  // These writes happen even when no record took part; the item then gets zeros and empty texts in
  // place of its former verdict.
  item->SetFixFlags(allFlags);
  item->SetThreatName(chosenName.c_str());
  SetItemCategory(item, winnerCategory);
  item->SetThreatLevel(winnerLevel);
  item->SetThreatDesc(chosenDesc.c_str());
  // Once an item carries the keep-clear id, later merges leave it in place; only the clearing path
  // above overwrites it.
  if (item->GetThreatId() != kThreatIdKeepClearMark) item->SetThreatId(winnerId);

  switch (item->GetItemType()) {
    case kItemTypeProductFile:
      ApplyProductFileVerdict(item, allFlags, context);
      break;
    case kItemTypeProcess:
      // Replaces most of what was just written, while the outcome below still reports the category
      // and flags of the records. The two can therefore differ for a process.
      ApplyProcessVerdict(item);
      break;
    case kItemTypeStartupEntry:
      break;
    default:
      // A fallback name outranks even the naming engine's name on ordinary items.
      if (!fallbackName.empty()) {
        item->SetThreatName(fallbackName.c_str());
        item->SetThreatDesc(fallbackDesc.c_str());
      }
      break;
  }

  outcome.winnerCategory = winnerCategory;
  outcome.allFlags = allFlags;
  outcome.repairAsked = repairAsked;
  // Comes last because the filters are handed both the finished item and the filled outcome.
  RunPostFilters(item, outcome, context);
  return outcome;
}

void ApplyProcessVerdict(IDSScanResultItem* item) {
  if (item == nullptr) return;
  bool rescueKit = false, clearAfterRestart = false;
  std::u16string description;
  DWORD processId = 0;
  // Without an enumeration item the defaults stand: process id 0, no description and neither
  // switch set.
  if (IZorEnumItem* enumItem = item->GetEnumItem(); enumItem != nullptr) {
    rescueKit = ReadBoolProperty(enumItem, kProcPropRescueKit);
    clearAfterRestart = ReadBoolProperty(enumItem, kProcPropClearAfterRestart);
    winsim::Variant text;
    if (enumItem->GetProperty(kProcPropDescription, text.get()) == S_OK && text.type() == VT_BSTR &&
        text->bstrVal != nullptr)
      description = text->bstrVal;
    winsim::Variant id;
    // The id is taken only as VT_UINT; a value of another type leaves 0 in the name.
    if (enumItem->GetProperty(kProcPropId, id.get()) == S_OK && id.type() == VT_UINT) processId = id->uintVal;
  }

  // The flags replace one another instead of adding up, the rescue kit having the last word: with
  // both switches set the result is 0x800 alone.
  DWORD flags = kProcFlagsEnd;
  if (clearAfterRestart) flags = kProcFlagsClearAfterRestart;
  if (rescueKit) flags = kProcFlagsRescueKit;
  item->SetFixFlags(flags);
  const std::u16string name = winsim::FormatW(u"%s (%s: %d)", LangTextInfectedProcess.c_str(),
                                               LangTextProcessId.c_str(), static_cast<int>(processId));
  item->SetThreatName(name.c_str());
  SetItemCategory(item, kProcCategory);
  item->SetThreatLevel(kProcLevel);
  if (!description.empty()) {
    item->SetThreatDesc(description.c_str());
  } else {
    // Without a description the category and level fall back to 0, but the fix flags, name, threat
    // id and notes are still written.
    SetItemCategory(item, 0);
    item->SetThreatLevel(0);
  }
  if (item->GetThreatId() != kThreatIdKeepClearMark) item->SetThreatId(kThreatIdProcess);
  item->SetNote2(LangTextInjectedProcess.c_str());
  item->SetNote1(LangTextDangerousProcess.c_str());
}

}  // namespace pellan3
