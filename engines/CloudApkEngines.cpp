/*
 * Takes Android package items from the shared pending list to a cloud answer and writes that
 * answer back onto them. AddItem queues an item and lets the base class's Flush hand a due batch
 * to a task; ProcessBatch then turns the items into a Batch of records, queries through the
 * wrapper, sets levels and detections, and reports the items to the owner. Init has to succeed
 * before items are accepted. The cancel flag is tested before and after the query, because Cancel
 * may come from another thread while the query runs.
 */
#include "engines/CloudApkEngines.h"

#include <algorithm>
#include <new>

#include "core/BaseServices.h"
#include "core/FeatureLibBinding.h"
#include "core/Fsapi.h"
#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "engines/EngineResultBuilder.h"
#include "engines/ItemReport.h"
#include "pellan3/FileInfo.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/security.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kApkDetectionFlags = 0x101;
// A detection writes 70 after the raise to 71 in ProcessBatch, so an item with a recorded
// detection ends at 70, while one that merely had a level above 69 ends at 71.
constexpr LONG kApkDetectedLevel = 70;
constexpr LONG kApkRaisedLevel = 71;
constexpr LONG kApkUploadLevel = 40;
constexpr DWORD kApkUploadMark = 3;

// "%s（%s）" with the description and the class when both are there, else whichever is.
std::u16string DisplayName(const ApkQueryRecord& record) {
  // The null tests matter because a string cannot be built from a null pointer; the query may
  // leave either text unset.
  const std::u16string description = record.description != nullptr ? record.description : u"";
  const std::u16string softClass = record.softClass != nullptr ? record.softClass : u"";
  if (!description.empty() && !softClass.empty()) return description + u"（" + softClass + u"）";
  return description.empty() ? softClass : description;
}

// PrepareBatch presets the verdict to -1, so a record the query did not touch still counts as
// unanswered.
bool Answered(const ApkQueryRecord& record) { return record.verdict != -1; }

}  // namespace

// ---- The shared base ---------------------------------------------------------------------------

CCloudApkBatchEngine::CCloudApkBatchEngine() : CCloudBatchEngine(kCloudApkLimits), wrapper_(CApkScanEng::Create()) {
  InitializeCriticalSection(&queryLock_);
}

CCloudApkBatchEngine::~CCloudApkBatchEngine() {
  // The binding goes back before the wrapper is released, and the query lock goes last. In state 0
  // Uninit does nothing, and the base destructor then drops what is pending.
  Uninit();
  if (wrapper_ != nullptr) wrapper_->Release();
  DeleteCriticalSection(&queryLock_);
}

CCloudApkBatchEngine::Batch::~Batch() {
  // The texts belong to the batch once the query has filled them; SysFreeString accepts the null
  // of a record without texts.
  for (ApkQueryRecord& record : records) {
    SysFreeString(record.softClass);
    SysFreeString(record.description);
  }
  // Impersonation belongs to a thread, so the batch must be destroyed on the thread that prepared
  // it. It lasts until here and therefore also covers the reports made in FinishBatch.
  if (impersonating) RevertToSelf();
}

HRESULT CCloudApkBatchEngine::InitWrapper(IMainController* owner, bool modelMode) {
  const DWORD state = GetState();
  // A second Init leaves a running engine alone, and a failed one keeps answering E_FAIL until
  // Uninit has put the state back to 0.
  if (state != kEngineNotInitialised) return state == kEngineInitFailed ? E_FAIL : S_OK;
  KeepOwner(owner);
  ClearBatchAge();
  cancelled_.store(false);
  // A folder set earlier through SetOption wins; otherwise the parent of this module's folder is
  // used and kept for later Inits.
  if (folder_.empty()) folder_ = SelfModuleRelativePath(u"..");
  bool ready = wrapper_ != nullptr;
  if (ready && modelMode) {
    const std::u16string features = SelfModuleRelativePath(u"..\\vyx\\zoravyx.dll");
    ready = FeatureLibBinding::Instance().Load(features.empty() ? nullptr : features.c_str());
  }
  // Each step runs only when the one before it succeeded, so the mode is set on an initialised
  // wrapper and a refused mode fails the whole Init.
  if (ready) ready = wrapper_->Init(folder_.c_str()) == 1;
  if (ready && modelMode) {
    DWORD mode = kApkModeModel;
    ready = wrapper_->Option(kApkOptionSetMode, &mode, sizeof mode) == S_OK;
  }
  state_.Set(ready ? kEngineReady : kEngineInitFailed);
  return ready ? S_OK : E_FAIL;
}

HRESULT CCloudApkBatchEngine::Uninit() {
  // Only state 0 returns early. A failed Init still passes through the steps below, which give
  // back a binding taken before the mode was refused.
  if (GetState() == kEngineNotInitialised) return S_OK;
  DropPending();
  if (wrapper_ != nullptr) wrapper_->Uninit();
  state_.Set(kEngineNotInitialised);
  return S_OK;
}

HRESULT CCloudApkBatchEngine::Reset(IMainController* owner) {
  KeepOwner(owner);
  cancelled_.store(false);
  // A wrapper keeps its cancel for good; the engine's reset is what lets the next scan query.
  if (wrapper_ != nullptr) wrapper_->ClearCancel();
  DropPending();
  ClearBatchAge();
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CCloudApkBatchEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (item == nullptr || pending == nullptr) return E_INVALIDARG;
  *pending = 0;
  // An offline engine leaves *pending at 0, which tells the caller that the item was not taken.
  if (Offline()) return 0;
  const DWORD state = GetState();
  if (state == kEngineInitFailed || state == kEngineNotInitialised) return 1;
  *pending = 1;
  // The list stores the pointer without AddRef and DropPending releases it, so the caller's
  // reference passes to the list here.
  AddPending(item);
  bool queued = false;
  // With a batch size of 5, items one to four normally answer 1 and the fifth makes the batch due
  // and answers 0. Age is examined only inside Flush, so a smaller batch waits for a later AddItem
  // or Notify.
  Flush(false, &queued);
  return queued ? 0 : 1;
}

HRESULT CCloudApkBatchEngine::Fix(IDSScanResultItem* item) {
  if (item == nullptr || item->GetPath() == nullptr) return 0;
  const LPCWSTR path = item->GetPath();
  // Deletion and check share this scope so that both look at the same file. The check, not the
  // deletion's own answer, decides the result.
  RedirectionOffScope redirection(WantsRedirectionOff(item));
  FsapiDeleteFile(path);
  return FsapiPathFileExists(path) ? 0 : 1;
}

HRESULT CCloudApkBatchEngine::Cancel(DWORD) {
  // The engine's flag is set before the wrapper's, so a batch whose query is cut short already
  // sees Cancelled() and records no detections.
  cancelled_.store(true);
  if (wrapper_ != nullptr) wrapper_->Cancel();
  state_.Set(kEngineCancelled);
  return 3;
}

HRESULT CCloudApkBatchEngine::ReportItem(IDSScanResultItem* item, IItemReportSink* sink) {
  return ReportItemToSink(item, sink);
}

void CCloudApkBatchEngine::PrepareBatch(IDSScanResultItem** items, DWORD count, bool fillFacts, Batch* batch) {
  IMainController* owner = Owner();
  const HANDLE token = owner != nullptr ? reinterpret_cast<HANDLE>(owner->GetPairValue()) : nullptr;
  batch->records.reserve(count);
  // Growth would move the strings, and a short one that keeps its characters inside the object
  // would leave record.path dangling. At most `count` texts are added, so the reserved space
  // suffices.
  batch->paths.reserve(count);  // the records point into these texts
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    // Skipped items make batch positions differ from positions in `items`; later loops must pair
    // batch.records[i] with batch.items[i].
    if (item == nullptr) continue;
    const std::u16string path = item->GetPath() != nullptr ? item->GetPath() : u"";
    IFileInfo* info = item->GetFileInfo();
    if (fillFacts && info != nullptr) {
      if (info->GetSnapshotFlag() == 0) {
        RedirectionOffScope redirection(WantsRedirectionOff(item));
        BYTE md5[16] = {};
        DWORD size = sizeof md5;
        // Only a full 16-byte digest counts as known, and one made up entirely of zero bytes is
        // computed again.
        const bool known = info->GetDigest(kDigestMd5, md5, &size) == S_OK && size == sizeof md5;
        if ((!known || std::all_of(md5, md5 + 16, [](BYTE b) { return b == 0; })) && !path.empty() &&
            BaseDigestFileMd5(path.c_str(), md5) != 0)
          info->SetBytes(kDigestMd5, md5, sizeof md5);
      }
      WIN32_FILE_ATTRIBUTE_DATA data{};
      // A stored size of 0 means unknown, so a file that really is empty is looked up again each
      // time.
      if (info->GetFileSize() == 0 && !path.empty() && FsapiGetFileAttributesEx(path.c_str(), &data))
        info->SetFileSize(data.nFileSizeLow, data.nFileSizeHigh);
    }
    batch->paths.push_back(path);
    ApkQueryRecord record{};
    record.size = kApkRecordSizeFull;
    record.path = batch->paths.back().c_str();
    record.verdict = -1;
    // Read as a signed char in CCloudAPKEngine::ProcessBatch, 255 becomes -1.
    record.level = 255;
    batch->records.push_back(record);
    batch->items.push_back(item);
    // One item that asks for the user's identity switches the whole batch; the flag prevents a
    // second impersonation on the same thread.
    if (!batch->impersonating && token != nullptr && ItemBoolProperty(item, kItemPropAsLoggedOnUser))
      batch->impersonating = ImpersonateLoggedOnUser(token) != FALSE;
  }
}

bool CCloudApkBatchEngine::RunQuery(Batch* batch) {
  // A batch of nothing but null items, or an engine without a wrapper, counts as unanswered.
  if (batch->records.empty() || wrapper_ == nullptr) return false;
  // The wrapper serves one caller at a time, while several tasks may run batches. Cancel does not
  // take this lock, so it need not wait for a running query.
  EnterCriticalSection(&queryLock_);
  for (ApkQueryRecord& record : batch->records) record.size = kApkRecordSizeFull;
  const HRESULT answer = wrapper_->Query(batch->records.data(), static_cast<DWORD>(batch->records.size()));
  LeaveCriticalSection(&queryLock_);
  return answer == S_OK;
}

void CCloudApkBatchEngine::RecordDetection(IDSScanResultItem* item, const ApkQueryRecord& record, bool takeSnapshot) {
  IFileInfo* info = item->GetFileInfo();
  if (info != nullptr) {
    if (takeSnapshot) {
      IDeepFileInfo* deep = nullptr;
      // A successful QueryInterface hands over a reference, which is released once the snapshot is
      // taken.
      if (info->QueryInterface(IID_IDeepFileInfo, reinterpret_cast<void**>(&deep)) == S_OK && deep != nullptr) {
        deep->SnapshotLevel();
        deep->Release();
      }
    }
    info->SetSecLevel(kApkDetectedLevel);
  }
  EngineResultBuilder builder(GetEngineId());
  EngineResultRecord& result = builder.Record();
  result.flags = kApkDetectionFlags;
  result.threatId = kCloudApkThreatId;
  result.threatKind = 1;
  result.level = 100;
  if (!LangTextAndroidMalware.empty()) builder.SetThreatName(LangTextAndroidMalware.c_str());
  builder.SetDescription(LangTextAndroidMalwareDesc.c_str());
  const std::u16string name = DisplayName(record);
  // The answer's own text is set last, over the general description, and also becomes the virus
  // name. Description "A" with class "B" gives "A（B）".
  if (!name.empty()) {
    if (info != nullptr) info->SetVirusName(name.c_str());
    builder.SetDescription(name.c_str());
  }
  builder.SubmitTo(item);
}

void CCloudApkBatchEngine::FinishBatch(Batch* batch) {
  IMainController* owner = Owner();
  for (IDSScanResultItem* item : batch->items)
    if (owner != nullptr) owner->OnEngineItemDone(GetEngineId(), item);
  state_.Set(kEngineReady);  // a cancelled engine stays cancelled
}

// ---- Engine 20 -----------------------------------------------------------------------------------

CCloudAPKEngine* CCloudAPKEngine::Create() { return new (std::nothrow) CCloudAPKEngine(); }

HRESULT CCloudAPKEngine::Reset(IMainController* owner) {
  // Offline mode does not survive a reset; the host has to set "generic.offlinemode" again.
  offline_.store(0);
  return CCloudApkBatchEngine::Reset(owner);
}

HRESULT CCloudAPKEngine::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"zor.apk.engpath") == 0) {
    // The folder is read by the next Init that starts from state 0. A null or empty value brings
    // back the default folder.
    folder_ = value != nullptr ? value : u"";
    return S_OK;
  }
  if (_wcsicmp(name, u"generic.offlinemode") == 0) {
    // Text without a leading number parses as 0, which means online; a null value keeps the
    // current mode.
    if (value != nullptr) offline_.store(wcstol(value, nullptr, 10));
    return S_OK;
  }
  const bool product = _wcsicmp(name, u"zor.product") == 0;
  if (product || _wcsicmp(name, u"zor.combo") == 0) {
    if (value != nullptr && Wrapper() != nullptr) {
      // SetProductCombo takes both texts, so the one not being changed is read back first. It is
      // copied because the getter returns a reference to the wrapper's own member.
      const std::u16string other = product ? Wrapper()->Combo() : Wrapper()->Product();
      if (product)
        Wrapper()->SetProductCombo(value, other.c_str());
      else
        Wrapper()->SetProductCombo(other.c_str(), value);
    }
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT CCloudAPKEngine::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  const DWORD state = GetState();
  if (items == nullptr || count == 0) return 1;
  if (Owner() == nullptr || state == kEngineInitFailed || state == kEngineNotInitialised) {
    // Items of a batch that cannot be examined are still reported, so the owner is not left
    // waiting for them.
    FinishUnexamined(items, count);
    return 1;
  }
  state_.Set(kEngineWorking);
  Batch batch;
  PrepareBatch(items, count, true, &batch);
  if (!Cancelled()) {
    const bool answered = RunQuery(&batch);
    // This loop does not depend on `answered`: a query that failed as a whole may have answered
    // some records, and their levels are kept. Detections need the whole query to succeed.
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      const ApkQueryRecord& record = batch.records[i];
      IDSScanResultItem* item = batch.items[i];
      IFileInfo* info = item->GetFileInfo();
      // Only an answered record changes the levels: an unanswered one would write -1 over the
      // level an earlier look-up gave.
      if (info == nullptr || !Answered(record)) continue;
      const LONG level = static_cast<signed char>(record.level);
      info->SetSecLevel(level);
      info->SetSecondLevel(static_cast<signed char>(record.second));
      info->SetOriginalLevel(level);
      // The wish for a sample overrides the answered level: a record with level 80 and this flag
      // gets 40 for both levels and escapes the raise below.
      if (record.uploadFlag != 0) {
        info->SetUploadFlag(kApkUploadMark);
        SetItemBoolProperty(item, kItemPropSampleWanted, true);
        info->SetSecLevel(kApkUploadLevel);
        info->SetOriginalLevel(kApkUploadLevel);
      }
      // Without the upload flag, level 80 ends as security level 71 while the original level stays
      // 80.
      if (info->GetSecLevel() > 69) info->SetSecLevel(kApkRaisedLevel);
    }
    // Cancel may have arrived during the query, so the flag is read again before detections are
    // recorded.
    if (!Cancelled() && answered)
      for (std::size_t i = 0; i < batch.records.size(); ++i)
        if (batch.records[i].verdict == 1) RecordDetection(batch.items[i], batch.records[i], true);
  }
  FinishBatch(&batch);
  return S_OK;
}

// ---- Engine 29 -----------------------------------------------------------------------------------

CCloudApkVyxEng* CCloudApkVyxEng::Create() { return new (std::nothrow) CCloudApkVyxEng(); }

HRESULT CCloudApkVyxEng::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0) return E_INVALIDARG;
  const DWORD state = GetState();
  if (Owner() == nullptr || state == kEngineInitFailed || state == kEngineNotInitialised) {
    FinishUnexamined(items, count);
    return 1;
  }
  state_.Set(kEngineWorking);
  Batch batch;
  PrepareBatch(items, count, false, &batch);
  // Stands when the batch was cancelled before its query; the items are still reported by
  // FinishBatch.
  HRESULT result = 3;
  if (!Cancelled()) {
    const bool answered = RunQuery(&batch);
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      IFileInfo* info = batch.items[i]->GetFileInfo();
      // This engine copies no levels from the answer, so the level tested is the one the item
      // already had. PrepareBatch zeroes the field, so untouched records pass this test too.
      if (batch.records[i].unused28 == 0 && info != nullptr && info->GetSecLevel() > 69)
        info->SetSecLevel(kApkRaisedLevel);
    }
    // Tested before `answered`, so a query that failed because of a cancel gives 3 and not 1.
    if (Cancelled()) {
      result = 3;
    } else if (!answered) {
      result = 1;
    } else {
      for (std::size_t i = 0; i < batch.records.size(); ++i)
        if (batch.records[i].verdict == 1) RecordDetection(batch.items[i], batch.records[i], false);
      result = S_OK;
    }
  }
  FinishBatch(&batch);
  return result;
}

}  // namespace pellan3
