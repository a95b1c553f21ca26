// Item intake: what the enumerators find becomes a scan-result item with its file information and
// file record, is counted, reported to the host (message 2) and dispatched; enumerator messages
// become host messages and progress records; engine tasks go to the task pools.
#include "config/BlackWhiteRuleTypes.h"
#include "config/ItemTypeChecks.h"
#include "config/RuleFunc.h"
#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/PathTests.h"
#include "core/ProcessUtils.h"
#include "core/SystemFolders.h"
#include "pellan3/ItemInterfaces.h"
#include "scan/FileInfo.h"
#include "repair/Quarantine.h"
#include "scan/MainController.h"
#include "scan/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/thread.h"

namespace pellan3 {

namespace {

constexpr DWORD kRecallOnDataAccess = 0x00400000;
constexpr DWORD kRecallOnOpen = 0x00040000;
constexpr DWORD kFlagNoRedirection = 0x20000;
constexpr DWORD kFlagAsLoggedOnUser = 0x40000;
constexpr DWORD kDispatchIdRecordItem = 8065;
constexpr DWORD kItemPropSetAsLoggedOnUser = 12;
constexpr DWORD kItemPropCloudRecordQuery = 29;

// The copy of a text field of another record; a missing text becomes the empty text.
BSTR CopyText(BSTR text) { return SysAllocString(text != nullptr ? text : u""); }

// Copies what a record-carrying item delivers into the new record.
void CopyCarriedRecord(const FileRecord& from, FileRecord& to) {
  to.executableMark = from.executableMark;
  to.cacheFlags = from.cacheFlags;
  to.value1C = from.value1C;
  to.value20 = from.value20;
  to.value30 = from.value30;
  to.value64 = from.value64;
  to.value68 = from.value68;
  to.securityLevel = from.securityLevel;
  to.result = from.result;
  std::copy(std::begin(from.md5), std::end(from.md5), std::begin(to.md5));
  for (auto [source, target] : {std::pair{from.path, &to.path}, {from.textA0, &to.textA0},
                                {from.answerText, &to.answerText}, {from.taggedDigests, &to.taggedDigests},
                                {from.taggedInfo2, &to.taggedInfo2}}) {
    SysFreeString(*target);
    *target = CopyText(source);
  }
}

// A variant property of an enumeration item, or VT_EMPTY.
winsim::Variant EnumItemProperty(IZorEnumItem* item, DWORD id) {
  winsim::Variant value;
  if (item->GetProperty(id, value.out()) != S_OK) value.out();
  return value;
}

// Trims white space at both ends.
std::u16string Trimmed(const char16_t* text) {
  std::u16string value = text != nullptr ? text : u"";
  const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!value.empty() && space(value.back())) value.pop_back();
  std::size_t start = 0;
  while (start < value.size() && space(value[start])) ++start;
  return value.substr(start);
}

// A new result item over `enumItem` (taking over the caller's reference to it) with a new file
// information object and record: item flags `itemFlags`, the item's path. S_OK with one reference
// in *out; E_OUTOFMEMORY (the reference to `enumItem` is then released).
HRESULT MakeResultItem(IZorEnumItem* enumItem, DWORD itemFlags, IDSScanResultItem** out) {
  *out = nullptr;
  IDSScanResultItem* item = nullptr;
  if (CreateScanResultItemWithNewInfo(enumItem, &item) != S_OK) {
    enumItem->Release();
    return E_OUTOFMEMORY;
  }
  FileRecord* record = static_cast<CFileInfoImp*>(item->GetFileInfo())->GetRecord();
  record->itemFlags = itemFlags;
  if (LPCWSTR path = enumItem->GetPath(0)) record->path = SysAllocString(path);
  // The item holds a reference of its own.
  enumItem->Release();
  *out = item;
  return S_OK;
}

FileRecord* RecordOf(IDSScanResultItem* item) {
  IFileInfo* info = item->GetFileInfo();
  return info != nullptr ? static_cast<CFileInfoImp*>(info)->GetRecord() : nullptr;
}

}  // namespace

// ---- Intake ------------------------------------------------------------------------------------

HRESULT CMainController::OnFindItem(IZorEnumItem* enumItem) {
  if (enumItem == nullptr) return E_INVALIDARG;
  const DWORD type = enumItem->GetItemType();
  // 1. Cloud placeholder files are never opened by a scan.
  if (type == 1) {
    const DWORD attributes = FsapiGetFileAttributes(enumItem->GetPath(0));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (kRecallOnDataAccess | kRecallOnOpen)) != 0) {
      enumItem->Release();
      return E_NOTIMPL;
    }
  }
  // 2-4, 6.
  IDSScanResultItem* item = nullptr;
  if (MakeResultItem(enumItem, 0, &item) != S_OK) return E_OUTOFMEMORY;
  FileRecord* record = RecordOf(item);
  // 5. By item type.
  switch (type) {
    case 10: {
      ComPtr<IFileRecordItem> carrier;
      if (SUCCEEDED(enumItem->QueryInterface(IID_IFileRecordItem, carrier.ReceiveVoid())) && carrier) {
        if (const FileRecord* carried = carrier->GetFileRecord()) CopyCarriedRecord(*carried, *record);
      }
      break;
    }
    case 1: {
      ComPtr<IAutorunItem> source;
      if (QueryItemInterfaceAndGet(item, source) && (source->GetFlags() & kFlagNoRedirection) != 0)
        SetItemBoolProperty(item, kItemPropNoRedirection, true);
      break;
    }
    case 2: {
      ComPtr<IProcessItem> process;
      if (FAILED(enumItem->QueryInterface(IID_IProcessItem, process.ReceiveVoid())) || !process) break;
      const DWORD processId = process->GetProcessId();
      char16_t image[MAX_PATH] = {};
      if (GetProcessImagePath(processId, image)) {
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(image);
        process->SetProperty(1202, &text);
        VariantClear(&text);
      }
      const DWORD kind = process->GetProcessKind();
      if (kind == kProcessKindHosted || kind == kProcessKindPlain) {
        const DWORD flags = process->GetFlags();
        if ((flags & kFlagNoRedirection) != 0) SetItemBoolProperty(item, kItemPropNoRedirection, true);
        if (kind == kProcessKindHosted) {
          ProcessItemInfo info{flags, process->GetHostText() != nullptr ? process->GetHostText() : u"",
                               process->GetCommandText() != nullptr ? process->GetCommandText() : u""};
          EnterCriticalSection(&processItemLock_);
          processItems_[processId] = std::move(info);
          LeaveCriticalSection(&processItemLock_);
        }
      }
      winsim::Variant marked;
      if (process->GetProperty(502, marked.out()) == S_OK && marked.type() == VT_BOOL && marked->boolVal != VARIANT_FALSE)
        record->itemFlags |= 0x1;
      break;
    }
    case 4: {
      ComPtr<IFilePathItem> pathItem;
      if (FAILED(enumItem->QueryInterface(IID_IFilePathItem, pathItem.ReceiveVoid())) || !pathItem) break;
      const DWORD flags = pathItem->GetFlags();
      if ((flags & kFlagAsLoggedOnUser) != 0) SetItemBoolProperty(item, kItemPropSetAsLoggedOnUser, true);
      if ((flags & kFlagNoRedirection) != 0 || switches_.xdQueryFlag != 0)
        SetItemBoolProperty(item, kItemPropNoRedirection, true);
      VARIANT query;
      VariantInit(&query);
      query.vt = VT_BOOL;
      query.boolVal = static_cast<VARIANT_BOOL>(switches_.xdQueryFlag & 0xFFFFu);
      item->SetProperty(kItemPropCloudRecordQuery, &query);
      if (switches_.pathFileNonPeFlag != 0) record->itemFlags |= 0x1;
      break;
    }
    case 5:
      if (IsPathInSystem32Dir(enumItem->GetPath(0))) SetItemBoolProperty(item, kItemPropNoRedirection, true);
      break;
    case 50: {
      ComPtr<IPackageItem> package;
      if (FAILED(enumItem->QueryInterface(IID_IPackageItem, package.ReceiveVoid())) || !package) break;
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_BOOL;
      value.boolVal = VARIANT_FALSE;
      if (package->GetProperty(1007, &value) == S_OK && value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE)
        item->SetProperty(kItemPropSetAsLoggedOnUser, &value);
      VariantClear(&value);
      break;
    }
    default:
      break;
  }
  // 7. Record items: the first item with a record value in the process keeps its record mark.
  if (type == 180) {
    item->SetDispatchId(kDispatchIdRecordItem);
    winsim::Variant keyValue = EnumItemProperty(enumItem, 1201);
    const std::u16string key =
        keyValue.type() == VT_BSTR && keyValue->bstrVal != nullptr ? Trimmed(keyValue->bstrVal) : std::u16string();
    winsim::Variant knownValue = EnumItemProperty(enumItem, 1203);
    const LONG known = knownValue.type() == VT_BOOL ? static_cast<LONG>(knownValue->boolVal) : 0;
    winsim::Variant recordValue = EnumItemProperty(enumItem, 1200);
    const DWORD value = recordValue.type() == VT_UINT ? recordValue->uintVal : 0;
    bool trusted = false;
    if (key.empty()) {
      item->SetRecordMark(0);
    } else {
      item->SetRecordMark(1);
      BYTE digest[16] = {};
      DWORD found = 0;
      if (ruleFunc_ != nullptr && ruleFunc_->GetItemDigest(item, digest, nullptr, 0) == S_OK &&
          ruleFunc_->IsMd5InXD(digest, &found, nullptr) == S_OK && found != 0) {
        item->SetTrustMark(1);
        trusted = true;
      }
      if (!trusted && known == 0 && GlobalKeySetInsertIfAbsent(value)) item->SetRecordMark(0);
    }
  }
  // 8. The item flags.
  record->itemFlags |= ComputeItemFlags(item);
  // 9. The digests a large-file item carries.
  if (type == 50 || type == 51) AppendDigestTags(enumItem, record);
  // 10-12. A paused scan stops producing items here.
  WaitPauseGate();
  WaitForItemRoom();
  ++foundCount_;
  ++pendingCount_;
  ++queuedTotal_;
  PostHostMessage(ENGLIB_MSG_FIND_ITEM, 0, reinterpret_cast<LONG_PTR>(item), TRUE);
  // 13.
  return DispatchOrFinish(item);
}

HRESULT CMainController::OnFindItem2(IZorEnumItem* item) { return OnFindItem(item); }

namespace {

// One dispatch running on this thread: its item and whether the rule handed the item on. Rules
// nest (a give-back dispatches the item again on the same thread), so the frames form a stack.
struct DispatchFrame {
  IDSScanResultItem* item;
  bool handedOn;
  DispatchFrame* outer;
};
thread_local DispatchFrame* t_dispatchFrames = nullptr;

// Pushes a frame for the lifetime of the object.
class DispatchFrameScope {
 public:
  explicit DispatchFrameScope(IDSScanResultItem* item) : frame_{item, false, t_dispatchFrames} {
    t_dispatchFrames = &frame_;
  }
  ~DispatchFrameScope() { t_dispatchFrames = frame_.outer; }
  DispatchFrameScope(const DispatchFrameScope&) = delete;
  DispatchFrameScope& operator=(const DispatchFrameScope&) = delete;
  bool HandedOn() const { return frame_.handedOn; }

 private:
  DispatchFrame frame_;
};

}  // namespace

void CMainController::NoteItemHandedOn(IDSScanResultItem* item) {
  for (DispatchFrame* frame = t_dispatchFrames; frame != nullptr; frame = frame->outer) {
    if (frame->item == item) frame->handedOn = true;
  }
}

HRESULT CMainController::DispatchOrFinish(IDSScanResultItem* item) {
  HRESULT result = E_FAIL;
  bool handedOn = false;
  {
    DispatchFrameScope scope(item);
    if (dispatch_) result = dispatch_->Dispatch(item);
    handedOn = scope.HandedOn();
  }
  // Once handed on, the item belongs to its new holder (and may already be gone).
  if (FAILED(result) && !handedOn) {
    // No engine or script will report this item back: it is finished now so the scan can end.
    CountItemDone();
    item->Release();
  }
  return result;
}

DWORD CMainController::ComputeItemFlags(IDSScanResultItem* item) {
  if (item == nullptr) return 0;
  const DWORD type = item->GetItemType();
  DWORD flags = 0;
  const CBlackWhiteRuleTypes& settings = CBlackWhiteRuleTypes::Instance();
  if (type == 1) {
    ComPtr<IAutorunItem> source;
    if (!QueryItemInterfaceAndGet(item, source)) return 0;
    flags = ItemNeedsExtraEngine(item, 0) != 0 ? 0x203 : 0x202;
    const DWORD kind = source->GetPosition();
    if (!FsapiPathFileExists(source->GetFilePath()) && settings.IsQueryFneType(kind) == 1) flags |= 0x0C;
    // A service image item counts here too once the service facts are read.
    if (settings.IsAlType(kind, 0) == 1 || settings.MatchListB(static_cast<int>(kind)) != 0) flags |= 0x0C;
  } else if (type == 4) {
    const LPCWSTR path = item->GetPath();
    if (CheckItemFileInfo(item, 0) != 0 || (ruleFunc_ != nullptr && ruleFunc_->IsSystemOrWhiteFile(path, 1, 0) == 0))
      flags = 1;
    if (IsNonPeScanItem(path)) flags = 1;
  } else if (type == 50) {
    if (nonPeScan_ != 0 && !nonPeExtensions_.empty() && PathHasExtensionInSet(item->GetPath(), nonPeExtensions_, 1))
      flags = 0x20;
  }
  if (IZorEnumItem* enumItem = item->GetEnumItem()) {
    winsim::Variant extra = EnumItemProperty(enumItem, 50006);
    if (extra.type() == VT_UI4) flags |= extra->ulVal;
  }
  if (switches_.apkOnline != 0 && HasApkExtension(item->GetPath())) flags |= 1;
  return flags;
}

bool CMainController::IsNonPeScanItem(LPCWSTR path) const {
  return path != nullptr && nonPeScan_ != 0 && !nonPeExtensions_.empty() &&
         PathHasExtensionInSet(path, nonPeExtensions_, 1) && FindPathPrefixIndex(path, nonPeExcluded_, false) < 0;
}

bool CMainController::FindProcessItem(DWORD processId, ProcessItemInfo* info) {
  EnterCriticalSection(&processItemLock_);
  const auto found = processItems_.find(processId);
  const bool known = found != processItems_.end();
  if (known && info != nullptr) *info = found->second;
  LeaveCriticalSection(&processItemLock_);
  return known;
}

// ---- Enumerator messages -----------------------------------------------------------------------

DWORD CMainController::OnEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) {
  if (state_.load() == kCtrlStateStopping) return 1;
  ProgressRecord record{};
  // A pass message always comes after a progress record; one the meter does not fill (also for a
  // pass message without a record, as the plain scan's 121) goes out all zero.
  if (message >= ENGLIB_MSG_ENUMERATOR_FIRST && message <= ENGLIB_MSG_ENUMERATOR_LAST) {
    progress_.OnPackagePass(reinterpret_cast<const PackagePassProgress*>(lparam), message, &record);
    PostHostMessage(ENGLIB_MSG_PROGRESS, 0, reinterpret_cast<LONG_PTR>(&record), TRUE);
    PostHostMessage(message, wparam, lparam, TRUE);
  } else if (message >= ENGLIB_MSG_ENUMERATOR2_FIRST && message <= ENGLIB_MSG_ENUMERATOR2_LAST) {
    progress_.OnLargeFilePass(reinterpret_cast<const LargeFilePassProgress*>(lparam), message, &record);
    PostHostMessage(ENGLIB_MSG_PROGRESS, 0, reinterpret_cast<LONG_PTR>(&record), TRUE);
    PostHostMessage(message, wparam, lparam, TRUE);
  } else if (message == 140) {
    const auto* progress = reinterpret_cast<const EnumProgressRecord*>(lparam);
    if (progress != nullptr && progress->size >= sizeof(EnumProgressRecord) &&
        progress_.OnProgressRecord(progress, &record) != 0)
      PostHostMessage(ENGLIB_MSG_PROGRESS, 0, reinterpret_cast<LONG_PTR>(&record), TRUE);
  } else if (message == 180) {
    progress_.AddWeight(static_cast<LONG>(wparam));
  } else if (message == ENGLIB_MSG_ENUMERATOR || message == ENGLIB_MSG_EVENT_10002) {
    PostHostMessage(message, wparam, lparam, TRUE);
  } else if (message == ENGLIB_MSG_DIFFERENCE_301 || message == ENGLIB_MSG_DIFFERENCE_307) {
    PostHostMessage(message, wparam, lparam, switches_.scanDifference != 0 ? TRUE : FALSE);
  }
  return 0;
}

// ---- Tasks and outside result items ------------------------------------------------------------

HRESULT CMainController::QueueItem(IZorEngTask* task) {
  if (task == nullptr) return S_OK;
  return PostTaskCountingRefused(task, GetCurrentThreadId() != scanThreadId_.load());
}

HRESULT CMainController::QueueItemSync(IZorEngTask* task) {
  if (task == nullptr) return S_OK;
  return PostTaskCountingRefused(task, true);
}

HRESULT CMainController::PostTaskCountingRefused(IZorEngTask* task, bool urgent) {
  // A task the pools cannot take would leave its items pending for ever. Read before posting:
  // the pools take over the task.
  DWORD items = 0;
  winsim::Variant count;
  if (task->GetProperty(1, count.out()) == S_OK && (count.type() == VT_UINT || count.type() == VT_UI4))
    items = count->ulVal;
  const LONG state = state_.load();
  if (taskMgr_.PostTask(task, urgent) == 0 && (state == kCtrlStateScanning || state == kCtrlStatePaused)) {
    for (DWORD i = 0; i < items; ++i) CountItemDone();
  }
  return S_OK;
}

HRESULT CMainController::CreateScanResultItem(IZorEnumItem* enumItem, DWORD recordFlags, IDSScanResultItem** item) {
  if (item == nullptr) return E_INVALIDARG;
  *item = nullptr;
  if (enumItem == nullptr) return E_INVALIDARG;
  return MakeResultItem(enumItem, recordFlags, item);
}

}  // namespace pellan3
