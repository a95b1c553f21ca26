// The threat category of a scan-result item (0 clean, 1..19 the threat categories), kept in the
// item's threat class as a pointer to the category's process-wide display text, so the host can
// show the class as it stands and the number can be read back (report/HostReportTexts.h
// ItemCategory). Categories without a text of their own (14, 15, above 19) read back as 5. Safe
// from any thread that may use the item.
#pragma once

#include "pellan3/ScanResultItem.h"
#include "report/HostReportTexts.h"
#include "winsim/types.h"

namespace pellan3 {

// The item's category; 0 for a null item or a clean one.
inline DWORD GetItemCategory(IDSScanResultItem* item) { return ItemCategory(item); }

// Sets the item's threat class for `category`: null for 0 (the item is clean), else the
// category's display text. Nothing for a null item.
void SetItemCategory(IDSScanResultItem* item, DWORD category);

}  // namespace pellan3
