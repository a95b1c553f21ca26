// Engine results and item finalisation: every engine report comes back through OnEngineItemDone,
// which dispatches the item again until its state is 127 and then finishes it exactly once (to
// the host, to the decision engine, or to the uploader); the task manager's and the progress
// meter's owner faces.
#include "config/BlackWhiteRuleTypes.h"
#include "config/ScriptEnv.h"
#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/ItemQueries.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "report/SpyQuery.h"
#include "scan/MainController.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {
// The typed-source kinds of items whose gray files the emp cloud log records.
constexpr DWORD kSourceKindEmpFirst = 76;
constexpr DWORD kSourceKindEmpSecond = 77;
}  // namespace

namespace {

constexpr DWORD kThreatIdKeepDetection = 3009;
constexpr DWORD kUploadWanted = 0x1;
constexpr DWORD kUploadProtected = 0x2 | 0x4;
constexpr DWORD kUploadSentMask = 0xFFFF0000u;

bool HasThreatClass(IDSScanResultItem* item) {
  const LPCWSTR threatClass = item->GetThreatClass();
  return threatClass != nullptr && threatClass[0] != 0;
}

// The last extension of `path` is ".crx" (without case).
bool HasCrxExtension(LPCWSTR path) {
  if (path == nullptr) return false;
  const std::u16string_view text(path);
  const std::size_t dot = text.rfind(u'.');
  if (dot == std::u16string_view::npos || text.find_first_of(u"\\/", dot) != std::u16string_view::npos) return false;
  return winsim::ToLower(std::u16string(text.substr(dot))) == u".crx";
}

// WOW64 file-system redirection switched off for the lifetime of the object (looked up at run
// time, as the entries may be missing on an older system).
class RedirectionOff {
 public:
  RedirectionOff() {
    HMODULE kernel = GetModuleHandleW(u"kernel32");
    if (kernel == nullptr) return;
    using DisableFn = BOOL (*)(LPVOID*);
    revert_ = reinterpret_cast<RevertFn>(GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
    auto disable = reinterpret_cast<DisableFn>(GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
    active_ = disable != nullptr && revert_ != nullptr && disable(&old_) != FALSE;
  }
  ~RedirectionOff() {
    if (active_) revert_(old_);
  }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  using RevertFn = BOOL (*)(LPVOID);
  RevertFn revert_ = nullptr;
  LPVOID old_ = nullptr;
  bool active_ = false;
};

}  // namespace

void CMainController::CountItemDone() {
  ++finishedCount_;
  const LONG left = --pendingCount_;
  if ((left == 0 || left == kItemsInFlightLimit / 2) && itemsSettled_ != nullptr) SetEvent(itemsSettled_);
}

// ---- Engine reports ----------------------------------------------------------------------------

HRESULT CMainController::OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) {
  if (item == nullptr) return E_INVALIDARG;
  // Every answer but the one that leaves the item with the caller takes the item: a rule that
  // gave it back here must not finish it again when it fails afterwards.
  // 1. A discarded item is finished whatever the state.
  if (ItemBoolProperty(item, kItemPropDiscard)) {
    NoteItemHandedOn(item);
    item->Release();
    CountItemDone();
    return S_OK;
  }
  // 2. A stopping scan does not wait for its items.
  if (state_.load() == kCtrlStateStopping) {
    NoteItemHandedOn(item);
    item->Release();
    return S_OK;
  }
  // 3.
  PostHostMessage(ENGLIB_MSG_ONE_ENGINE_FINISH, engineId, reinterpret_cast<LONG_PTR>(item), TRUE);
  // 4. Not done yet: back to the rules (a caller naming no engine keeps the item).
  if (item->GetState() != kItemStateDone) {
    if (engineId == 0) return 1;
    NoteItemHandedOn(item);
    return DispatchOrFinish(item);
  }
  NoteItemHandedOn(item);
  return FinaliseItem(engineId, item);
}

HRESULT CMainController::FinaliseItem(DWORD engineId, IDSScanResultItem* item) {
  // 1. The last progress record.
  ProgressRecord record{};
  if (progress_.GetPercent(item, &record) != 0)
    PostHostMessage(ENGLIB_MSG_PROGRESS, 0, reinterpret_cast<LONG_PTR>(&record), TRUE);
  // 2.
  ComPtr<IDSScanResultItem> result;
  if (FAILED(item->QueryInterface(IID_IDSScanResultItem, result.ReceiveVoid()))) result.Reset();
  const bool kind9000 = ItemSourceKindIs9000(item);
  const bool kind9001 = ItemSourceKindIs9001(item);
  IFileInfo* info = item->GetFileInfo();
  if (result) {
    // 3. The record store can clear a detection.
    if (result->GetThreatId() != kThreatIdKeepDetection && (HasThreatClass(result.Get()) || result->GetThreatLevel() != 0)) {
      if (IsItemInRecordStore(result.Get()) != 0) {
        result->SetThreatClass(nullptr);
        result->SetThreatLevel(0);
      }
      if (kind9000 && info != nullptr) info->SetUploadFlag(info->GetSecLevel() == 40 ? 1 : 0);
    }
    // 4-5.
    if (kind9001 && info != nullptr) {
      info->SetUploadFlag(kUploadWanted);
    } else if (!kind9000 && !kind9001) {
      ReviewUploadFlag(result.Get());
    }
  }
  // 6. The upload (a held item is finished by the uploader).
  DWORD held = 0;
  if ((scanFlags_ & 0x80) != 0) uploader_.StartUpload(item, &held);
  // 7. The immediate repair-state step.
  if (result && switches_.noImmediateArk == 0) ReleaseAfterUse(result.Get());
  // 8.
  if (held == 0) {
    DWORD back = 0;
    if (result && CBlackWhiteRuleTypes::Instance().CheckPassNoPE(result.Get(), &back) != 0) {
      // Straight to the decision engine instead of the host.
      IDSScanResultItem* list[1] = {item};
      UseEngineDirect(list, 1, back != 0 ? 1 : 0, 1);
      item->Release();
    } else {
      const CBlackWhiteRuleTypes& settings = CBlackWhiteRuleTypes::Instance();
      if (result && settings.IsMerrowEnterprise() != 0 && settings.GetDisable40Safe() == 0 && info != nullptr &&
          info->GetSecLevel() == 40) {
        result->SetThreatLevel(0);
        result->SetThreatClass(nullptr);
        result->SetFixFlags(0);
      }
      HandItemToHost(engineId, item);
    }
  }
  // 9. A gray file of the emp scan met again (the result interface keeps the item alive).
  if (result && empLogOn_.load() && info != nullptr && info->GetSecLevel() >= 30 && info->GetSecLevel() <= 69 &&
      (ItemSourceKindIs(result.Get(), kSourceKindEmpFirst) || ItemSourceKindIs(result.Get(), kSourceKindEmpSecond))) {
    empLog_.Item(info);
  }
  // 10.
  CountItemDone();
  return S_OK;
}

void CMainController::HandItemToHost(DWORD engineId, IDSScanResultItem* item) {
  // An item whose message is switched off, or that has no callback to go to, is released here:
  // only a delivered message hands the reference to the host.
  if (itemFinishSwitch_ == 0 || callback_.load() == nullptr) {
    item->Release();
    return;
  }
  PostHostMessage(ENGLIB_MSG_ITEM_FINISH, engineId, reinterpret_cast<LONG_PTR>(item), TRUE);
}

HRESULT CMainController::OnItemFinished(DWORD engineId, IDSScanResultItem* item, DWORD sendMessage30, DWORD countAsDone) {
  if (item == nullptr) return E_INVALIDARG;
  if (countAsDone != 0) CountItemDone();
  if (sendMessage30 != 0) {
    HandItemToHost(engineId, item);
  } else {
    item->Release();
  }
  return S_OK;
}

DWORD CMainController::IsItemInRecordStore(IDSScanResultItem* item) {
  CSpyQuery* client = cloud_->Client();
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (smartCache_ == 0 || info == nullptr || client == nullptr) return 0;
  const LPCWSTR path = info->GetPath();
  if (CWow64Helper::Instance().isWow64 != FALSE && WantsRedirectionOff(item) && IsPathInSysNativeDir(path)) return 0;
  DWORD found = 0;
  const DWORD status = client->IsFileInXD(smartCache_, item, &found, nullptr);
  if ((status == 0 || found == 0) && cloudRecordStoreFlag_ == 0 && item->GetItemType() == 1 && path != nullptr &&
      path[0] != 0) {
    std::u16string converted;
    if (SysnativeToSystem32(path, converted) && winsim::ToLower(converted) != winsim::ToLower(path)) {
      RedirectionOff off;
      client->IsFileInXD(smartCache_, nullptr, &found, converted.c_str());
    }
  }
  return found != 0 ? 1 : 0;
}

void CMainController::ReviewUploadFlag(IDSScanResultItem* item) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (switches_.handleUploadFlag == 0 || info == nullptr) return;
  const DWORD flag = info->GetUploadFlag();
  if (flag == 0) return;
  if ((flag & kUploadWanted) == 0) {
    info->SetUploadFlag(0);
    return;
  }
  if ((flag & kUploadSentMask) != 0) return;
  if (info->GetSnapshotFlag() != 0 && info->GetValue30() == 0 && HasCrxExtension(info->GetPath()) &&
      IsCrxPackageFile(info->GetPath()) == S_OK) {
    const LONG level = info->GetOriginalLevel();
    if (level < 40 || level > 49) info->SetUploadFlag(0);
    return;
  }
  if (ItemBoolProperty(item, kItemPropSampleWanted)) return;
  if (info->GetValue30() == 0 && item->GetThreatLevel() == 0) {
    info->SetUploadFlag(0);
  } else if (item->GetItemType() != 1 && (flag & kUploadProtected) == 0) {
    info->SetUploadFlag(0);
  }
}

HRESULT CMainController::QueryFileNow(IDSScanResultItem* item, void* callerData, DWORD flush, DWORD* pending) {
  if (item == nullptr || fileQueryEngine_ == nullptr) return 1;
  if (callerData != nullptr) {
    VARIANT data;
    VariantInit(&data);
    data.vt = VT_BYREF;
    data.byref = callerData;
    item->SetProperty(kItemPropCallerData, &data);
  }
  const HRESULT taken = fileQueryEngine_->AddItem(item, pending);
  if (flush != 0) fileQueryEngine_->Notify(kNotifyDrain);
  return taken == S_OK ? 0 : 1;
}

void CMainController::EnginesControl3() { engineMgr_.SumOverEngines(kNotifyTick); }

// ---- The task manager's owner face -------------------------------------------------------------

void CMainController::OnEngineTick() { EnginesControl3(); }

void CMainController::MergeEngineTiming(const EngineTimingMap& local) {
  std::lock_guard<std::mutex> hold(timingLock_);
  EngineTimingMerge(local, engineTiming_);
}

void CMainController::OnTaskAborted(IZorEngTask* task) {
  if (task == nullptr) return;
  winsim::Variant count;
  if (task->GetProperty(1, count.out()) != S_OK || (count.type() != VT_UINT && count.type() != VT_UI4)) return;
  for (DWORD i = 0; i < count->ulVal; ++i) CountItemDone();
}

void CMainController::SetWorkingMode(int mode) {
  if (auto set = CFSAPIHelperExtend::Instance().SetWorkingMode()) set(mode);
}

void CMainController::OnThreadEnd() { CloseThreadScriptStates(GetScriptEnv()); }

// ---- The progress meter's owner face -----------------------------------------------------------

DWORD CMainController::GetItemProgress(IDSScanResultItem* item) {
  if (item == nullptr) return 0;
  IZorEnumerator* enumerator = nullptr;
  if (enumMgr_.FindByType(item->GetItemType(), &enumerator) == 0 || enumerator == nullptr) return 0;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BYREF;
  value.byref = item;
  DWORD progress = 0;
  if (enumerator->GetProperty(1, &value) == S_OK && value.vt == VT_UI4) progress = value.ulVal;
  // Whatever the enumerator answered is freed (a by-reference value owns nothing).
  VariantClear(&value);
  return progress;
}


}  // namespace pellan3
