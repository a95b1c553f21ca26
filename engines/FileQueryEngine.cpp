#include "engines/FileQueryEngine.h"

#include <new>
#include <string>

#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/CloudQueryOwner.h"
#include "engines/QueryCallback.h"
#include "report/SpyQuery.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// The enumeration item's (or else the item's) property naming extra cloud information, whose
// second tagged text the cache look-up must not change.
constexpr DWORD kItemPropCloudExtra = 50001;

bool HasCloudExtra(IDSScanResultItem* item) {
  winsim::Variant value;
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem != nullptr && enumItem->GetProperty(kItemPropCloudExtra, value.get()) == S_OK &&
      value.type() != VT_EMPTY) {
    return true;
  }
  winsim::Variant own;
  return item->GetProperty(kItemPropCloudExtra, own.get()) == S_OK && own.type() != VT_EMPTY;
}

// Hands `item` to its completion callback (cleared first, so it is called once) with the
// reference the caller holds; an item without callback is released.
void Complete(IDSScanResultItem* item) {
  IQueryCallBack* callback = ItemQueryCallback(item);
  if (callback == nullptr) {
    item->Release();
    return;
  }
  SetItemQueryCallback(item, nullptr);
  callback->OnQueryResult(item);
}

}  // namespace

// ---- CCloudQueryFile ---------------------------------------------------------------------------

CCloudQueryFile* CCloudQueryFile::Create() { return new (std::nothrow) CCloudQueryFile(); }

CCloudQueryFile::CCloudQueryFile() : CSmartCacheBatchEngine(kFileQueryLimits) { InitializeCriticalSection(&queryLock_); }

CCloudQueryFile::~CCloudQueryFile() { DeleteCriticalSection(&queryLock_); }

HRESULT CCloudQueryFile::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  if (item == nullptr || !Accepting()) return 1;
  ICloudQueryOwner* cloudOwner = CloudOwner();
  // An item to be looked at as the logged-on user is, for the look-up; redirection is switched
  // off for items read past it.
  CAutoImpersonateToken asUser(LoggedOnUserTokenFor(item));
  DWORD redirection = 0;
  const bool noRedirection = ItemBoolProperty(item, kItemPropNoRedirection);
  if (noRedirection) FsRedirectionDisable(&redirection);

  IFileInfo* info = item->GetFileInfo();
  const bool keepTagged = info != nullptr && HasCloudExtra(item);
  std::u16string tagged;
  if (keepTagged) tagged = info->GetTaggedInfo2();
  DWORD found = 0;
  const DWORD status = cloudOwner->QueryItemCacheFirst(item, &found);
  if (keepTagged) info->SetTaggedInfo2(tagged.c_str());

  if (noRedirection) FsRedirectionRevert(&redirection);

  if (status != 0 && found == 0) {
    if (pending != nullptr) *pending = 1;
    AddPending(item);
    return static_cast<HRESULT>(Flush(false));
  }
  if (IQueryCallBack* callback = ItemQueryCallback(item)) {
    SetItemQueryCallback(item, nullptr);
    callback->OnQueryResult(item);
  }
  return S_OK;
}

HRESULT CCloudQueryFile::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0) return 1;
  EnterCriticalSection(&queryLock_);
  IMainController* owner = Owner();
  ICloudQueryOwner* cloudOwner = CloudOwner();
  const SmartCacheHandle handle = QueryHandle();
  bool answered = false;
  if (Accepting() && handle != 0) {
    state_.Set(kEngineWorking);
    const DWORD start = GetTickCount();
    CSpyQuery* client = cloudOwner->GetCloudClient();
    answered = client != nullptr && client->NetQueryItems(handle, items, count, 0, 0, kFileQueryExtension) != 0;
    owner->NotifyEvent(kEventBatchTiming, count, static_cast<LONG_PTR>(GetTickCount() - start));
    for (DWORD i = 0; i < count; ++i) {
      if (items[i] == nullptr) continue;
      if (answered && items[i]->GetFileInfo() != nullptr) {
        if (const FileRecord* record = FileRecordOf(items[i]->GetFileInfo()))
          cloudOwner->CacheItemRecord(items[i]->GetItemType(), record);
      }
    }
    state_.Set(kEngineReady);
  }
  // Every item goes on to its callback, answered or not, so no waiter is left behind.
  for (DWORD i = 0; i < count; ++i)
    if (items[i] != nullptr) Complete(items[i]);
  LeaveCriticalSection(&queryLock_);
  return answered ? 0 : 1;
}

}  // namespace pellan3
