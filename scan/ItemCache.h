// CMemCache: the controller's per-scan memory cache of answered file records, keyed by path
// without regard to case, so that a file met again in the same scan needs no second cloud query.
// Thread-safe: one critical section guards the map (cloud engines call from task workers and from
// the cloud library's callback threads).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "pellan3/FileInfo.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

// Cache flag (FileRecord::cacheFlags) with which the answering engine lets a record be kept, and
// which a memory-cache hit sets.
inline constexpr DWORD kCacheFlagKeep = 0x2;
// Item flag (FileRecord::itemFlags): a hit needs a cached exclusion mark (value 0x30) that is set.
inline constexpr DWORD kItemFlagRequireVerdict = 0x1;

class CMemCache {
 public:
  CMemCache();
  // Clears, then deletes the lock.
  virtual ~CMemCache();
  CMemCache(const CMemCache&) = delete;
  CMemCache& operator=(const CMemCache&) = delete;

  // Only for item types 1 and 2 and a record whose cache flags hold kCacheFlagKeep: when its path
  // (a null path counts as the empty one) is not yet cached, keeps a copy of the record's fields
  // (texts copied, a null text as the empty text): 1. Otherwise 0; an existing entry stays as it
  // is (it is replaced only by removing its path first).
  DWORD Put(DWORD itemType, const FileRecord* record);
  // Only for item types 1 and 2 and a non-null record: 1 on a hit, when the record's path is
  // cached with the same change stamp and, with `requireVerdict`, a non-zero value 0x30. A hit
  // copies every kept field but the path back into the record (texts as copies) and sets
  // kCacheFlagKeep in its cache flags. 0 otherwise, the record untouched.
  DWORD Get(DWORD itemType, FileRecord* record, DWORD requireVerdict);
  // Forgets the path's entry, if any: 1; 0 for a null path.
  DWORD Remove(LPCWSTR path);
  // Forgets every entry.
  void Clear();
  std::size_t Count() const;

 private:
  std::map<std::u16string, std::unique_ptr<FileRecord>, winsim::LessNoCase> records_;
  mutable CRITICAL_SECTION lock_;
};

}  // namespace pellan3
