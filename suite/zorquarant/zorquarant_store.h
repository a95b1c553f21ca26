// The on-disk quarantine store of the stand-in (layout in pellan3/QuarantineLibrary.h): reading
// the index of a store folder and putting a file into the store. Index appends are serialised by a
// module-wide lock; reads may run beside them.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

namespace zorquarant {

struct StoredEntry {
  unsigned long group = 0;
  std::u16string original;
  ULONGLONG size = 0;
  std::u16string stored;
};

// Opens a store folder: creates it (with its parents) when missing. 0 or the Win32 error.
DWORD PrepareStoreFolder(const std::u16string& folder);

// The index lines of the store in `folder`, in file order; lines that do not parse are skipped.
// Empty when there is no index.
std::vector<StoredEntry> ReadIndex(const std::u16string& folder);

// Puts the file `source` into the store in `folder` (machine store: `machine` true): writes the
// stored file on the source's drive and appends its index line as a new group. With
// `removeSource` the original is deleted afterwards. 0 with *entry filled, or the Win32 error
// (ERROR_INVALID_PARAMETER for a source without a drive letter); on failure nothing stays behind.
DWORD PutFile(const std::u16string& folder, bool machine, const std::u16string& source, bool removeSource,
              StoredEntry* entry);

}  // namespace zorquarant
