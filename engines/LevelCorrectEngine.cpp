/*
 * Takes a second cloud opinion on items the script engine flagged and writes the outcome back into
 * them. AddItem only filters and queues; the work happens in ProcessBatch, which builds a fresh
 * item for each path so that the answer is not mixed with what the original already holds. The
 * caches are tried first, one net query covers the rest, and ApplyCorrection then carries the
 * result over. Originals and fresh items are tied together by path alone. The batch lock is held
 * from reading the handle to the last hand-back, so each exit must leave it.
 */
#include "engines/LevelCorrectEngine.h"

#include <algorithm>
#include <new>
#include <vector>

#include "config/LevelCorrect.h"
#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/CloudQueryOwner.h"
#include "engines/QueryFileItem.h"
#include "report/SpyQuery.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

// The interface reference taken here is dropped on return, so the record pointer is borrowed: use
// it only while the item that owns the file information is alive.
FileRecord* RecordOf(IFileInfo* info) {
  if (info == nullptr) return nullptr;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return nullptr;
  return deep->GetRecord();
}

// The item's MD5 (all zero when it has none).
void ReadMd5(IFileInfo* info, BYTE (&md5)[16]) {
  std::fill(std::begin(md5), std::end(md5), BYTE{0});
  DWORD size = sizeof(md5);
  // Cleared a second time because a failed call may have left part of a digest in the buffer,
  // which AllZero would then take for a known MD5.
  if (info->GetDigest(kDigestMd5, md5, &size) != S_OK) std::fill(std::begin(md5), std::end(md5), BYTE{0});
}

bool AllZero(const BYTE (&md5)[16]) {
  return std::all_of(std::begin(md5), std::end(md5), [](BYTE b) { return b == 0; });
}

// The fresh items of a batch, released together.
class FreshItems {
 public:
  FreshItems() = default;
  FreshItems(const FreshItems&) = delete;
  FreshItems& operator=(const FreshItems&) = delete;
  // In ProcessBatch this runs at return, after the batch lock is left; until then the pointers in
  // its asked list stay valid without references of their own.
  ~FreshItems() {
    for (IDSScanResultItem* item : items_) item->Release();
  }
  // Takes over the caller's reference without adding one, so the caller must not release the item
  // afterwards.
  void Add(IDSScanResultItem* item) { items_.push_back(item); }
  const std::vector<IDSScanResultItem*>& All() const { return items_; }
  // The first fresh item whose path equals `path` without regard to case; null when none.
  IDSScanResultItem* ForPath(LPCWSTR path) const {
    for (IDSScanResultItem* item : items_) {
      // A null path compares as an empty one, so a missing path never reaches the comparison.
      if (_wcsicmp(item->GetPath() != nullptr ? item->GetPath() : u"", path != nullptr ? path : u"") == 0) return item;
    }
    return nullptr;
  }

 private:
  std::vector<IDSScanResultItem*> items_;
};

}  // namespace

CLevelCorrectEngine* CLevelCorrectEngine::Create() { return new (std::nothrow) CLevelCorrectEngine(); }

CLevelCorrectEngine::CLevelCorrectEngine() : CSmartCacheBatchEngine(kLevelCorrectLimits) {
  InitializeCriticalSection(&batchLock_);
}

CLevelCorrectEngine::~CLevelCorrectEngine() { DeleteCriticalSection(&batchLock_); }

HRESULT CLevelCorrectEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  if (item == nullptr || !Accepting()) return 1;
  bool wanted = false;
  {
    // Impersonation and redirection last only for this inner block, so the item is queued and
    // flushed under the thread's normal identity.
    CAutoImpersonateToken asUser(LoggedOnUserTokenFor(item));
    RedirectionOffScope redirection(WantsRedirectionOff(item));
    wanted = NeedsLevelCorrect(item);
  }
  if (!wanted) return 2;
  if (pending != nullptr) *pending = 1;
  AddPending(item);
  bool queued = false;
  Flush(false, &queued);
  // A waiting item answers 1 just as a turned-away one does; only *pending (1 against 0) tells the
  // caller that the item was kept.
  return queued ? 0 : 1;
}

HRESULT CLevelCorrectEngine::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0) return 1;
  EnterCriticalSection(&batchLock_);
  const SmartCacheHandle handle = QueryHandle();
  IMainController* owner = Owner();
  if (!Accepting() || handle == 0) {
    // Nothing can be asked, but the items must still end, or the scan would wait for them.
    FinishUnexamined(items, count);
    LeaveCriticalSection(&batchLock_);
    return 1;
  }
  state_.Set(kEngineWorking);
  ICloudQueryOwner* cloudOwner = CloudOwner();

  FreshItems fresh;
  // A failed creation ends this loop but not the batch. If the third of five items fails, the
  // first two are still asked about, and the other three go back uncorrected unless they share a
  // path with one of those two.
  for (DWORD i = 0; i < count; ++i) {
    if (items[i] == nullptr) continue;
    CQueryFileItem* query = CQueryFileItem::Create(items[i]->GetPath());
    IDSScanResultItem* made = nullptr;
    // The query item's reference goes to the new item.
    if (query == nullptr || owner->CreateScanResultItem(query, 1, &made) != S_OK || made == nullptr) break;
    fresh.Add(made);
    IZorEnumItem* enumItem = items[i]->GetEnumItem();
    FileRecord* record = RecordOf(made->GetFileInfo());
    if (record != nullptr && enumItem != nullptr) {
      cloudOwner->AppendDigestTags(enumItem, record);
      // An all-zero MD5 counts as none, so the flag is raised only after the tags are in and the
      // bytes prove to be there.
      if (std::any_of(std::begin(record->md5), std::end(record->md5), [](BYTE b) { return b != 0; }))
        record->itemFlags |= kItemFlagMd5Known;
    }
  }

  std::vector<IDSScanResultItem*> asked;
  for (IDSScanResultItem* item : fresh.All()) {
    DWORD found = 0;
    // An item goes on to the net query only when the call answers nonzero and found is still 0; a
    // zero answer or a hit keeps it out.
    if (cloudOwner->QueryItemCacheFirst(item, &found) != 0 && found == 0) asked.push_back(item);
  }
  if (!asked.empty()) {
    CSpyQuery* client = cloudOwner->GetCloudClient();
    const bool answered =
        client != nullptr && client->NetQueryItems(handle, asked.data(), static_cast<DWORD>(asked.size()), 0, 0, nullptr) != 0;
    // Records are cached only after a successful query, so a failed one does not store unanswered
    // records for later lookups.
    if (answered) {
      for (IDSScanResultItem* item : asked) {
        if (const FileRecord* record = RecordOf(item->GetFileInfo())) cloudOwner->CacheItemRecord(item->GetItemType(), record);
      }
    }
  }

  for (DWORD i = 0; i < count; ++i) {
    if (items[i] == nullptr) continue;
    if (IDSScanResultItem* match = fresh.ForPath(items[i]->GetPath())) ApplyCorrection(items[i], match);
    // The hand-back comes last because the item's reference goes with it; the correction has to be
    // finished by then. Items without a match are handed back too.
    owner->OnEngineItemDone(kEngineIdLevelCorrect, items[i]);
  }
  state_.Set(kEngineReady);
  LeaveCriticalSection(&batchLock_);
  return 1;
}

void CLevelCorrectEngine::ApplyCorrection(IDSScanResultItem* item, IDSScanResultItem* fresh) {
  EngineResultRecord* script = nullptr;
  if (item->FindEngineResult(kEngineIdJol, &script) != S_OK || script == nullptr) return;
  IFileInfo* info = item->GetFileInfo();
  IFileInfo* freshInfo = fresh->GetFileInfo();
  if (info == nullptr || freshInfo == nullptr) return;
  const LONG level = freshInfo->GetOriginalLevel();
  if (level >= kLevelCorrectLowest && level <= kLevelCorrectHighest) {
    // The record stays attached to the item but no longer asks for anything. A fresh level of 20
    // ends here; 9 or 30 falls through to the MD5 step and leaves the detection standing.
    script->flags = 0;
    script->count = 0;
    info->SetSecLevel(level);
    return;
  }
  BYTE freshMd5[16];
  BYTE md5[16];
  ReadMd5(freshInfo, freshMd5);
  ReadMd5(info, md5);
  // Only a gap is filled: an MD5 the item already has is never replaced, and the tagged text below
  // is copied only together with a new MD5.
  if (AllZero(freshMd5) || !AllZero(md5)) return;
  info->SetBytes(kDigestMd5, freshMd5, sizeof(freshMd5));
  LPCWSTR tagged = freshInfo->GetTaggedInfo();
  if (tagged != nullptr && tagged[0] != 0) info->SetTaggedInfo(tagged);
}

}  // namespace pellan3
