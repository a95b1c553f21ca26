/*
 * Hands an item's path and report flag to a sink in one call.
 */
#include "engines/ItemReport.h"

#include "engines/FileInfoMarks.h"
#include "pellan3/FileInfo.h"

namespace pellan3 {

DWORD ReportFlagOfItem(IDSScanResultItem* item) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  // Mark A counts only after the snapshot; before it, 0 is reported.
  if (info == nullptr || info->GetSnapshotFlag() == 0) return 0;
  return FileMarkA(info);
}

HRESULT ReportItemToSink(IDSScanResultItem* item, IItemReportSink* sink) {
  if (item == nullptr || sink == nullptr) return E_INVALIDARG;
  return sink->Report(item->GetPath(), ReportFlagOfItem(item));
}

}  // namespace pellan3
