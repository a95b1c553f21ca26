// The smart-decision engine's checks after the merge: the LPK/USP10 hijack check, the system-file
// test with its System32/SysNative twin, the kill-list record, the product-file verdicts, the
// post-filter sequence that may take a detection back (category 0) and the final naming. All run
// on the merging thread for the one item they are given (the engine lock is held); the
// system-file judgement additionally runs under the context's system-file lock.
#pragma once

#include <string>

#include "engines/DecisionContext.h"
#include "engines/FileInfoMarks.h"
#include "engines/VerdictMerge.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// The built-in name of an unnamed detection at level 70.
inline constexpr char16_t kGenericTrojanName[] = u"Trojan.Generic";

// Item properties read or written here.
inline constexpr DWORD kItemPropAlternativePath = 24;    // VT_BSTR
inline constexpr DWORD kItemPropPopupSoftware = 30;      // VT_BOOL
inline constexpr DWORD kItemPropRemovableDiskDesc = 31;  // VT_BSTR
inline constexpr DWORD kItemPropProductAltered = 32;     // VT_BOOL

// Splits a two-part text at its first line feed: name = what comes before it, description =
// what follows it; without a line feed the name is empty and the description the whole text.
void SplitTwoPartText(const std::u16string& text, std::u16string& name, std::u16string& description);

// True with `record` = the item's record of `engineId`; false when it has none.
bool FindRecord(IDSScanResultItem* item, DWORD engineId, EngineResultRecord** record);

// LPK/USP10 hijack check: sets extra bit 2 on the item's first record and answers 1 when the
// file (name after the last backslash) is LPK.DLL or USP10.DLL at security level 30 or above, or
// is another ".DLL" at level 70..79 whose path the rule functions do not see as protected while
// their cache test (IsSystemOrWhiteFile of the name, 0, 0) answers 0, "a system file's name"; 0
// otherwise (also without file information or a backslash in the path, and, for the second
// case, without rule functions or when the cache test fails).
DWORD CheckLpkHijack(IDSScanResultItem* item, const DecisionContext& context);

// True when `path` names lpk.dll or usp10.dll in a folder that is neither the Windows System32
// folder nor its SysNative twin; false otherwise and when the Windows folder cannot be read.
bool IsLpkOrUsp10OutsideSystemDir(LPCWSTR path);

// The twin of `path` in the system folder: the Windows folder, "SysNative\" under WOW64 or
// "System32\" otherwise, then the file name and extension of `path`. True with `twin` set;
// false for a null path or an empty twin.
bool PathSysnativeAlias(LPCWSTR path, std::u16string& twin);

// True when the item's engine-11 record has threat identifier 2007 and its path has a twin
// (`twin` set).
bool IsSystemFileTypeItem(IDSScanResultItem* item, std::u16string& twin);

// The system-file test: 1 keeps the detection, 0 takes it back. A protected system file loses
// fix flag 0x2000 in every record but engine 11's (1). A file that is not one sends the
// kill-list record when marks A and B are set, then answers 0 unless `repairAsked`, in which
// case engine 11's record loses 0x8000 (1). Items of type 3, items without 0x8000 and without a
// system-file twin, and empty paths answer 1.
DWORD CheckSystemFileDetection(IDSScanResultItem* item, bool repairAsked, const DecisionContext& context);

// Sends the kill-list record of the item's file to the statistics reporter; nothing without
// file information.
void ReportKillListRecord(IDSScanResultItem* item, const DecisionContext& context);

// True when the record of `engineId` has a name that is not empty after trimming; `name`
// (trimmed) and `description` are then its texts (null texts as empty).
bool GetEngineRecordText(IDSScanResultItem* item, DWORD engineId, std::u16string& name,
                         std::u16string& description);

// The product-file verdicts (item type 3) from the OR of the merged fix flags: altered or
// missing product files, extra files, pop-up software and file infectors. Nothing without an
// enumeration item.
void ApplyProductFileVerdict(IDSScanResultItem* item, DWORD allFlags, const DecisionContext& context);

// The final naming: the first naming engine's record name (14, 23, 2 when the level is at least
// 11 and the name is not the generic one, 16, 15, 100), the game-cheat name for level 50 with
// result field 64, and the generic name for an unnamed detection at level 70. Nothing for null,
// threat identifiers 2052, 2053, 2059, item types 6 and 7, or a settled name (property 25).
void CheckGameCheatCategory(IDSScanResultItem* item);

// The post-filter sequence after the per-type step: the clear mark, the system-file test
// (unless the record-store query flag is set), the rule-id lists, the detected mark, the category
// text of the merge winner, the removable-disk note and the final naming.
void RunPostFilters(IDSScanResultItem* item, const MergeOutcome& outcome, const DecisionContext& context);

}  // namespace pellan3
