// The per-scan memory cache of answered file records.
#include "scan/ItemCache.h"

#include <cstring>
#include <new>

#include "pellan3/BstrField.h"

namespace pellan3 {

namespace {

bool IsCachedItemType(DWORD itemType) { return itemType == 1 || itemType == 2; }

// A text copy that is never null: the cache keeps a null text as the empty one.
void CopyText(BSTR* to, const BSTR from) { ReplaceBstrField(to, from != nullptr ? from : u""); }

// Every field the cache keeps except the path and the cache flags.
void CopyKeptFields(const FileRecord& from, FileRecord* to) {
  // Serves both directions: Put copies from the caller's record into the entry, Get from the entry
  // into the caller's record. A field missing from this list is lost on a cache hit.
  to->changeStamp = from.changeStamp;
  to->index = from.index;
  to->executableMark = from.executableMark;
  to->answer = from.answer;
  to->value30 = from.value30;
  to->fileSize = from.fileSize;
  to->value40 = from.value40;
  to->value48 = from.value48;
  to->fileKind = from.fileKind;
  to->value60 = from.value60;
  to->value64 = from.value64;
  to->value68 = from.value68;
  to->value6C = from.value6C;
  to->value70 = from.value70;
  to->uploadFlag = from.uploadFlag;
  to->value78 = from.value78;
  to->securityLevel = from.securityLevel;
  std::memcpy(to->md5, from.md5, sizeof to->md5);
  CopyText(&to->text90, from.text90);
  CopyText(&to->taggedDigests, from.taggedDigests);
  CopyText(&to->answerText, from.answerText);
  to->result = from.result;
  CopyText(&to->textA0, from.textA0);
  CopyText(&to->textA4, from.textA4);
  to->valueA8 = from.valueA8;
  to->recordStore = from.recordStore;
  CopyText(&to->taggedInfo2, from.taggedInfo2);
  to->itemFlags = from.itemFlags;
}

// Put and Get both build their key here, so a record stored with a null path is found again by a
// null or empty one.
std::u16string PathKey(const FileRecord& record) { return record.path != nullptr ? record.path : u""; }

}  // namespace

CMemCache::CMemCache() { InitializeCriticalSection(&lock_); }

CMemCache::~CMemCache() {
  // Clear enters the lock, so it must run before the lock is deleted.
  Clear();
  DeleteCriticalSection(&lock_);
}

DWORD CMemCache::Put(DWORD itemType, const FileRecord* record) {
  if (!IsCachedItemType(itemType) || record == nullptr || (record->cacheFlags & kCacheFlagKeep) == 0) return 0;
  std::u16string key = PathKey(*record);
  EnterCriticalSection(&lock_);
  DWORD inserted = 0;
  // The first copy wins, even over a newer change stamp. If the entry has stamp 5 and the file now
  // has 6, Get misses and Put answers 0 until Remove drops the path.
  if (records_.find(key) == records_.end()) {
    auto copy = std::unique_ptr<FileRecord>(new (std::nothrow) FileRecord());
    if (copy != nullptr) {
      CopyText(&copy->path, record->path);
      CopyKeptFields(*record, copy.get());
      records_.emplace(std::move(key), std::move(copy));
      inserted = 1;
    }
  }
  LeaveCriticalSection(&lock_);
  return inserted;
}

DWORD CMemCache::Get(DWORD itemType, FileRecord* record, DWORD requireVerdict) {
  if (!IsCachedItemType(itemType) || record == nullptr) return 0;
  const std::u16string key = PathKey(*record);
  EnterCriticalSection(&lock_);
  DWORD hit = 0;
  const auto found = records_.find(key);
  // The caller must fill in path and change stamp before asking, since both decide the hit. An
  // entry whose value30 is 0 still hits when requireVerdict is 0.
  if (found != records_.end() && found->second->changeStamp == record->changeStamp &&
      (requireVerdict == 0 || found->second->value30 != 0)) {
    // Copied while the lock is held, because a concurrent Remove or Clear could destroy the entry.
    CopyKeptFields(*found->second, record);
    // Cache flags are not among the kept fields, so the bit is set here; with it the record would
    // pass the flag test in Put.
    record->cacheFlags |= kCacheFlagKeep;
    hit = 1;
  }
  LeaveCriticalSection(&lock_);
  return hit;
}

// The answer 1 means only that a path was given, not that an entry existed.
DWORD CMemCache::Remove(LPCWSTR path) {
  if (path == nullptr) return 0;
  EnterCriticalSection(&lock_);
  // The map's order ignores case, so "C:\A.exe" also finds an entry stored as "c:\a.exe".
  const auto found = records_.find(std::u16string_view(path));
  if (found != records_.end()) records_.erase(found);
  LeaveCriticalSection(&lock_);
  return 1;
}

void CMemCache::Clear() {
  EnterCriticalSection(&lock_);
  records_.clear();
  LeaveCriticalSection(&lock_);
}

// The number is a snapshot: other threads may add or remove entries as soon as the lock is left.
std::size_t CMemCache::Count() const {
  EnterCriticalSection(&lock_);
  const std::size_t count = records_.size();
  LeaveCriticalSection(&lock_);
  return count;
}

}  // namespace pellan3
