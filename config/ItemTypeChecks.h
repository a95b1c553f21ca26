// Predicates over a scan-result item that decide whether it needs a further engine: shortcut,
// script whose source kind and name disagree, source kind outside the script kinds, flagged
// file-path item; and the item tests of the dispatch checks (flagged package entry, large-file
// item, marked large item). Pure functions of the item: safe from any thread that may use it.
// Every interface obtained on the way is released before the answer is returned.
#pragma once

#include "pellan3/EnumItem.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// Source kinds the checks know.
inline constexpr DWORD kSourceKindShortcut = 164;
inline constexpr DWORD kSourceKindNeverOutside = 156;

// 1 when the extension of `text` (from the last '.' of its file-name part, the part after the
// last '\\' or '/') is one of the 26 script extensions (without case); 0 otherwise and for null.
int IsScriptExtension(LPCWSTR text);

// 1 when `source`'s kind is a script kind (137-140, 144, 145), its two name texts (GetName,
// GetFilePath) differ without case and the second has a script extension; else 0 (also for a
// null source). *inSet (when given) becomes 1 exactly when the kind is a script kind.
int IsScriptTypeMismatch(IAutorunItem* source, int* inSet);

// 1 when the item is a type-1 item whose typed source has kind 164 and whose path ends in
// ".lnk" (without case); else 0.
int IsShortcutItem(IDSScanResultItem* item);

// 1 when the item needs an engine beyond its usual ones; 0 when it has no typed source or no file
// information, or (with `honourExclusion`) is excluded (file-information value at 0x30 not 0).
// Otherwise 1 for a shortcut, a script-type mismatch, or a source kind outside the script kinds
// other than 156.
int ItemNeedsExtraEngine(IDSScanResultItem* item, int honourExclusion);

// 1 when the item is a type-4 item whose file-path item has flag 0x2 (found by the hidden-entry
// search) and, with `honourExclusion`, is not excluded; else 0.
int CheckItemFileInfo(IDSScanResultItem* item, int honourExclusion);

// 1 when the enumeration item answers the package-item interface and its property 1001 is a true
// VT_BOOL; else 0 (also for a null item).
int PackageItemHasFlag(IDSScanResultItem* item);

// 1 when the enumeration item answers ILargeFileItem; else 0.
int IsLargeFileItem(IDSScanResultItem* item);

// 1 when the item's file information has a non-zero value at 0x30 and the file kind 9; else 0.
int IsMarkedLargeItem(IDSScanResultItem* item);

}  // namespace pellan3
