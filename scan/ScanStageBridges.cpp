#include "scan/ScanStageBridges.h"

#include "pellan3/FileInfo.h"

namespace pellan3 {

bool CStrongModeChecker::Start(IMainController*) { return false; }
void CStrongModeChecker::Wait() {}
void CStrongModeChecker::Stop(DWORD) {}

void CUploadFile::Reset(IMainController* owner, bool uploadsWanted) {
  owner_ = owner;
  uploadsWanted_ = uploadsWanted;
  cancelled_.store(false);
}

HRESULT CUploadFile::StartUpload(IDSScanResultItem* item, DWORD* held) {
  if (item == nullptr || held == nullptr) return E_INVALIDARG;
  *held = 0;
  // The flag is consumed even though nothing is sent: a later pass must not upload it again.
  if (IFileInfo* info = item->GetFileInfo()) info->SetUploadFlag(0);
  return S_OK;
}

void CUploadFile::HoldItem(IDSScanResultItem* item, DWORD tick) {
  if (item == nullptr) return;
  held_.push_back(item);
  lastUploadTick_.store(tick);
}

}  // namespace pellan3
