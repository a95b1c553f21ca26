// The engines' shared ReportItem: an item's display path and a flag of its file information
// handed to the caller's sink. No state; safe wherever the item may be used.
#pragma once

#include "pellan3/EngineBase.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// The flag reported for an item: the file information's mark A once the information took its
// level snapshot, else 0 (also without file information).
DWORD ReportFlagOfItem(IDSScanResultItem* item);

// sink->Report(item's display path, ReportFlagOfItem(item)): the sink's result; E_INVALIDARG for
// a null item or sink.
HRESULT ReportItemToSink(IDSScanResultItem* item, IItemReportSink* sink);

}  // namespace pellan3
