// The controller's cloud-query face: the cloud binding for the engines, and the caches in front
// of the net query (the per-scan memory cache, then the cloud library's smart cache).
#include "scan/MainController.h"

#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "report/SpyQuery.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ScanResultItem.h"
#include "report/QueryExtension.h"
#include "winsim/oleaut.h"

namespace pellan3 {

CSpyQuery* CMainController::GetCloudClient() { return cloud_->Client(); }

DWORD CMainController::QueryItemCacheFirst(IDSScanResultItem* item, DWORD* found) {
  if (found != nullptr) *found = 0;
  if (item == nullptr) return 0;
  IFileInfo* info = item->GetFileInfo();
  FileRecord* record = FileRecordOf(info);
  if (record == nullptr) return 0;

  // No controller lock here: the memory cache, the rule log and the cloud library guard their own
  // state, and the smart-cache look-up reads and digests the file, which batches on several
  // workers do at once.
  const DWORD itemType = item->GetItemType();
  const bool useMemory = (record->itemFlags & kItemFlagSkipItemCache) == 0;
  if (useMemory && itemCache_.Get(itemType, record, record->itemFlags & kItemFlagRequireVerdict) != 0) {
    item->SetTrustMark(switches_.trustZone != 0 ? record->recordStore : 0);
    ComPtr<IDeepFileInfo> deep;
    if (SUCCEEDED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) && deep) deep->SnapshotLevel();
    AddToRuleLog(item);
    return 0;
  }
  DWORD status = 0;
  DWORD smartFound = 0;
  if (CSpyQuery* client = cloud_->Client()) {
    DWORD redirection = 0;
    const bool pastRedirection = WantsRedirectionOff(item);
    if (pastRedirection) FsRedirectionDisable(&redirection);
    status = client->QueryItemCache(smartCache_, item, &smartFound);
    if (pastRedirection) FsRedirectionRevert(&redirection);
  }
  if (found != nullptr) *found = smartFound;
  if (useMemory && smartFound == 0) itemCache_.Put(itemType, record);
  AddToRuleLog(item);
  return status;
}

void CMainController::AddToRuleLog(IDSScanResultItem* item) {
  ComPtr<IDSScanResultItem> result;
  if (SUCCEEDED(item->QueryInterface(IID_IDSScanResultItem, result.ReceiveVoid())) && result)
    ruleLog_.AddItem(result.Get());
}

HRESULT CMainController::BuildQueryExtFields(IDSScanResultItem* item) { return pellan3::BuildQueryExtFields(item); }

DWORD CMainController::DrainRuleLog(std::u16string* text) { return ruleLog_.DrainToQuery(text); }

void CMainController::CacheItemRecord(DWORD itemType, const FileRecord* record) { itemCache_.Put(itemType, record); }

}  // namespace pellan3
