// The scan-target record a host hands to a scan over explicit targets: which enumerator runs over
// which scan content, and which dispatch rule the items it finds follow. Plain data; the
// controller copies the host's records and the dispatch rules read the copies while the scan runs.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

// Field order as the host lays it out, with a pointer-sized data slot and natural alignment.
struct ScanTargetRecord {
  DWORD size = 0;          // at least kScanTargetMinimumSize; a copy stores sizeof(ScanTargetRecord)
  DWORD enumeratorId = 0;  // the enumerator of the engine configuration; equals the item type
  DWORD dispatchId = 0;    // the dispatch rule of the target's items (and so the engines to create)
  DWORD dataSize = 0;      // bytes of `data`
  const void* data = nullptr;  // the scan content (UTF-16) handed to the enumerator
};

// The smallest size word a host record may carry: the five fields of the record.
inline constexpr DWORD kScanTargetMinimumSize = static_cast<DWORD>(sizeof(ScanTargetRecord));

// The enumerator id of the file-path enumerator (folders and files named by the host).
inline constexpr DWORD kFilePathEnumeratorId = 4;
// The dispatch id the host program puts in its folder-scan target records (file-path enumerator
// over the folders and files a user names, and over the key system folders). The default
// engine configuration has a rule for it; file-path items have no default dispatch id.
inline constexpr DWORD kDispatchIdFolderScan = 8004;

}  // namespace pellan3
