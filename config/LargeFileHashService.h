// The hashing service that the large-file pass lends to the rule functions: it hashes one file
// and hands back a large-file scan-result item carrying the digests. The lender keeps the object
// alive while it is lent and serialises its own work; callers may come from any thread.
#pragma once

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

class ILargeFileHashService {
 public:
  // Hashes `path`. S_OK with *produced 1 and *item a new large-file result item (one reference,
  // the caller's) when the file was hashed; S_OK with *produced 0 (and *item untouched) when it
  // could not be hashed; E_INVALIDARG for a null path or out item, or without a hashing back-end.
  virtual HRESULT HashLargeFileToItem(LPCWSTR path, IDSScanResultItem** item, DWORD* produced) = 0;

 protected:
  ~ILargeFileHashService() = default;
};

}  // namespace pellan3
