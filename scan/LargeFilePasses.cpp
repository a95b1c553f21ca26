// The two passes after the enumeration: the collections of packages and large files that the
// dispatch script sets aside, the record-store check before a file is set aside, and the passes
// that open every package and hash every large file once, with the host's veto and progress.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/EngCfg.h"
#include "config/RuleFunc.h"
#include "core/BaseServices.h"
#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/WideText.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ItemInterfaces.h"
#include "scan/FileSizes.h"
#include "scan/MainController.h"
#include "scan/PassRecords.h"
#include "winsim/file.h"
#include "winsim/stream.h"
#include "winsim/utf.h"
#include "winsim/oleaut.h"
#include "winsim/sysinfo.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// Files below this size are also asked for by their content's MD5.
constexpr ULONGLONG kRecordStoreContentLimit = 104857600;
// The enumerator of the engine configuration whose parameters the package enumerator takes.
constexpr DWORD kPackageEnumeratorConfig = 50;

// Of these, the package pass sets the extract folder once before its loop, and the path, the
// progress record and the flag anew for each package.
constexpr DWORD kPackagePropProgress = kPackageEnumPropProgress;
constexpr DWORD kPackagePropExtractFolder = kPackageEnumPropExtractFolder;
constexpr DWORD kPackagePropFlag = kPackageEnumPropFlag;
constexpr DWORD kPackagePropPath = kPackageEnumPropPath;
// Read when a package is collected; the value travels as the package's flag to the host's record
// and to the enumerator.
constexpr DWORD kItemPropCollectFlag = 12;
// Record item flag of a package member whose package the pass flagged.
constexpr DWORD kItemFlagPackageFlagged = 0x20;

// The string belongs to this function and is freed as soon as SetProperty returns, so it is valid
// only during the call.
void SetTextProperty(IZorEnumerator* enumerator, DWORD id, const std::u16string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text.c_str());
  enumerator->SetProperty(id, &v);
  SysFreeString(v.bstrVal);
}

// Property 1001 of a package member read as `type` (VT_BOOL or VT_I2): true when non-zero.
bool PackageFlagAs(IPackageItem* package, VARTYPE type) {
  VARIANT value;
  VariantInit(&value);
  // Tells the item which type is wanted. The type of the answer is tested again below, because it
  // may come back different.
  value.vt = type;
  // A VT_BOOL answer read as VT_I2 is the same 16 bits.
  const bool set = package->GetProperty(kPackagePropFlagged, &value) == S_OK &&
                   (type == VT_BOOL ? value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE
                                    : (value.vt == VT_I2 || value.vt == VT_BOOL) && value.iVal != 0);
  VariantClear(&value);
  return set;
}

}  // namespace

// ---- The collections -----------------------------------------------------------------------------

DWORD CMainController::PackageCount() {
  std::lock_guard<std::mutex> hold(passLock_);
  return static_cast<DWORD>(packages_.size());
}

// Counts paths, not collected items: two items for one file make one entry here but two in
// largeFileItems_.
DWORD CMainController::LargeFileCount() {
  std::lock_guard<std::mutex> hold(passLock_);
  return static_cast<DWORD>(largeFilePaths_.size());
}

// Asks twice, the cheap way first: by an MD5 of path, size and last-write time, then by the MD5 of
// the content. False also covers the cases in which nothing could be asked, such as a missing file
// or a zero trustZone switch.
bool CMainController::IsFileKnownToRecordStore(LPCWSTR path) {
  if (switches_.trustZone == 0 || path == nullptr || ruleFunc_ == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FsapiGetFileAttributesEx(path, &data)) return false;
  const ULONGLONG size = static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  // The parts are joined as decimal text without separators: C:\a.iso with size 5 and time halves
  // 7 and 9 gives C:\a.iso579. The MD5 is taken over the UTF-16 bytes, so a change of order,
  // format or encoding gives another key for the same file.
  const std::u16string key = std::u16string(path) + winsim::Utf8ToUtf16(std::to_string(size)) +
                             winsim::Utf8ToUtf16(std::to_string(data.ftLastWriteTime.dwLowDateTime)) +
                             winsim::Utf8ToUtf16(std::to_string(data.ftLastWriteTime.dwHighDateTime));
  BYTE digest[16] = {};
  DWORD found = 0;
  if (BaseDigestMd5(key.data(), static_cast<DWORD>(key.size() * sizeof(char16_t)), digest) == 1)
    ruleFunc_->IsMd5InXD(digest, &found, nullptr);
  // Skipped when the first lookup succeeded, which saves hashing the file. The limit is exclusive:
  // a file of exactly 104857600 bytes is not hashed.
  if (found == 0 && size < kRecordStoreContentLimit && BaseDigestFileMd5(path, digest) == 1)
    ruleFunc_->IsMd5InXD(digest, &found, nullptr);
  return found != 0;
}

// Answers 0 when the path is in the collection and 1 when the item was turned away. Unlike
// RememberItemAlt it stores just a path and a flag: it takes no reference and does not mark the
// item for discarding.
HRESULT CMainController::RememberItem(IDSScanResultItem* item) {
  if (switches_.packagePass == 0 || item == nullptr) return 1;
  std::lock_guard<std::mutex> hold(passLock_);
  LPCWSTR path = item->GetPath();
  if (path == nullptr) return 1;
  ULONGLONG size = 0;
  GetFileSize64(path, &size);
  // The limit itself is already too large: with zipMaxSize 1000, a file of 999 bytes is the
  // largest one collected.
  if (static_cast<LONGLONG>(size) >= switches_.zipMaxSize) return 1;
  if (CBlackWhiteRuleTypes::Instance().IsPackageExcluded(path) != 0) return 1;
  // This lookup may hash the file, so it comes after the size and exclusion tests, which spare it
  // for the files they turn away.
  if (IsFileKnownToRecordStore(path)) {
    item->SetTrustMark(1);
    return 1;
  }
  const DWORD flag = ItemBoolProperty(item, kItemPropCollectFlag) ? 1 : 0;
  packages_.emplace(path, flag);  // an entry already there keeps its flag
  return 0;
}

// Nothing is collected while largeFileHashing_ is set, so an item that passes through here at that
// time is not set aside again.
HRESULT CMainController::RememberItemAlt(IDSScanResultItem* item) {
  if (switches_.largeFilePass == 0 || largeFileHashing_.load() || item == nullptr) return 1;
  std::lock_guard<std::mutex> hold(passLock_);
  LPCWSTR path = item->GetPath();
  if (path == nullptr) return 1;
  if (IsFileKnownToRecordStore(path)) {
    item->SetTrustMark(1);
    return 1;
  }
  // The path is stored once, but each item is kept with a reference of its own, so that
  // RunLargeFilePass can hand on all items of one file together.
  largeFilePaths_.insert(path);
  item->AddRef();
  largeFileItems_.push_back(item);
  SetItemBoolProperty(item, kItemPropDiscard, true);  // the normal flow lets go of it
  return 0;
}

// Collected large-file items each carry the reference taken in RememberItemAlt, which is given
// back here; packages hold none. The pass records point into these paths and must not be used
// afterwards.
HRESULT CMainController::ClearScanMaps(bool largeFiles, bool packages) {
  std::lock_guard<std::mutex> hold(passLock_);
  if (packages) packages_.clear();
  if (largeFiles) {
    largeFilePaths_.clear();
    for (IDSScanResultItem* item : largeFileItems_) item->Release();
    largeFileItems_.clear();
  }
  return S_OK;
}

// ---- The immediate repair step of type-6 items ---------------------------------------------------

HRESULT CMainController::ReleaseAfterUse(IDSScanResultItem* item) {
  // Goes ahead only for a type 6 item that has a result of engine 11 and a repair state; otherwise
  // an error is returned and no outcome is written.
  if (item == nullptr || item->GetEnumItem() == nullptr) return E_FAIL;
  ComPtr<IRepairStateItem> repairFace;
  if (FAILED(item->GetEnumItem()->QueryInterface(IID_IPackageItem2, repairFace.ReceiveVoid())) || !repairFace)
    return E_FAIL;
  EngineResultRecord* found = nullptr;
  if (item->FindEngineResult(kEngineIdEngine11, &found) != S_OK || found == nullptr || item->GetItemType() != 6)
    return E_FAIL;
  const RepairRecord* record = repairFace->GetRepairRecord();
  IDsUnknown* repairState = record != nullptr ? record->repairState : nullptr;
  if (repairState == nullptr) return E_INVALIDARG;
  VARIANT request;
  VariantInit(&request);
  // Stays 3 when there is no request, that is when the property is missing, is not VT_UI4 or is
  // zero.
  DWORD outcome = 3;
  if (repairState->GetProperty(kRepairPropRequest, &request) == S_OK && request.vt == VT_UI4 && request.ulVal != 0) {
    IDSScanResultItem* list[1] = {item};
    const HRESULT direct = UseEngineDirect(list, 1, 0, 1);
    // -1 and 6 give outcome 3 and S_OK gives 2. Any other answer gives 1 for request 111 and 0 for
    // the rest.
    if (direct == -1 || direct == 6) {
      outcome = 3;
    } else if (direct == S_OK) {
      outcome = 2;
    } else {
      outcome = request.ulVal == 111 ? 1 : 0;
    }
  }
  VariantClear(&request);
  // The outcome is written even when nothing was requested. S_OK from here therefore says that the
  // step ran, not that a repair worked.
  VARIANT written;
  VariantInit(&written);
  written.vt = VT_UI4;
  written.ulVal = outcome;
  repairState->SetProperty(kRepairPropOutcome, &written);
  return S_OK;
}

// ---- Digest tags ---------------------------------------------------------------------------------

void CMainController::AppendDigestTags(IZorEnumItem* enumItem, FileRecord* record) {
  // Fills the record from the package face if the item has one, else from the large-file face. An
  // item with neither leaves the record as it was.
  if (enumItem == nullptr || record == nullptr) return;
  ComPtr<IPackageItem> package;
  ComPtr<ILargeFileItem> large;
  if (FAILED(enumItem->QueryInterface(IID_IPackageItem, package.ReceiveVoid()))) package.Reset();
  if (!package && (FAILED(enumItem->QueryInterface(IID_ILargeFileItem, large.ReceiveVoid())) || !large)) return;
  // The digest of `kind` when the item has one of exactly `length` bytes.
  auto digestOf = [&](DWORD kind, BYTE* buffer, DWORD length) {
    // Only the exact length counts. The digests share one buffer, so a shorter answer would
    // otherwise be printed with bytes left from the digest before it.
    DWORD size = length;
    const HRESULT answer = package ? package->GetDigest(kind, buffer, &size) : large->GetDigest(kind, buffer, &size);
    return answer == S_OK && size == length;
  };
  auto upperHex = [](const BYTE* bytes, DWORD count) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (DWORD i = 0; i < count; ++i) {
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 15];
    }
    return text;
  };
  BYTE digest[32] = {};
  if (digestOf(kLargeDigestMd5, digest, 16)) {
    std::copy_n(digest, 16, record->md5);
    // Read only along with a usable MD5, so a package member without one does not get this mark
    // from here.
    if (package && PackageFlagAs(package.Get(), VT_BOOL)) record->itemFlags |= kItemFlagPackageFlagged;
  }
  // Copied into a string of its own, because the record's BSTR is freed below before the new one
  // takes its place.
  std::u16string tags = record->taggedDigests != nullptr ? record->taggedDigests : u"";
  if (digestOf(kLargeDigestSha1, digest, 20)) tags = u"<sha1>" + upperHex(digest, 20) + u"</sha1>";
  if (digestOf(kLargeDigestSha256, digest, 32)) tags += u"<sha256>" + upperHex(digest, 32) + u"</sha256>";
  SysFreeString(record->taggedDigests);
  record->taggedDigests = SysAllocString(tags.c_str());
  if (package) {
    // This reading is the wider one: VT_I2 also accepts a boolean answer, while the VT_BOOL
    // reading above refuses a VT_I2 one.
    record->value30 = PackageFlagAs(package.Get(), VT_I2) ? 1 : 0;
    record->fileSize = QueryItemDataSize(package.Get());
  }
}

// Takes the size from the content's stream without reading the data. 0 stands for an empty member
// as well as for one whose content, stream or size cannot be had.
ULONGLONG CMainController::QueryItemDataSize(IPackageItem* package) {
  if (package == nullptr) return 0;
  ComPtr<IUnknown> inner;
  ComPtr<IStream> stream;
  if (package->GetContent(inner.Receive()) != S_OK || !inner ||
      FAILED(inner->QueryInterface(IID_IStream, stream.ReceiveVoid())) || !stream)
    return 0;
  STATSTG information{};
  // STATFLAG_NONAME leaves out the stream's name, which would otherwise have to be freed here.
  if (stream->Stat(&information, STATFLAG_NONAME) != S_OK) return 0;
  return information.cbSize.QuadPart;
}

// ---- The large-file pass -------------------------------------------------------------------------

void CMainController::OnHashProgress(DWORD message, DWORD wparam, void* record) {
  // Runs on the thread that reads the file, between two batches, so slow handling of the message
  // holds up the hashing.
  OnEnumMessage(message, wparam, reinterpret_cast<LONG_PTR>(record));
}

// Answers 0 when there was nothing to do or the host declined, and 1 once the pass ran, even if it
// was stopped halfway. Files go one at a time: gather the items, hash or submit them, notify the
// engines, wait for the items, then take the next file.
DWORD CMainController::RunLargeFilePass() {
  if (switches_.largeFilePass == 0 || largeFilePaths_.empty()) return 0;
  auto stopping = [this] { return state_.load() == kCtrlStateStopping; };
  std::vector<LargeFileRecord> records;
  for (const std::u16string& path : largeFilePaths_) {
    LargeFileRecord record;
    record.index = static_cast<DWORD>(records.size());
    // Borrowed from the collection, which must keep its paths until the pass is over.
    record.path = path.c_str();
    GetFileSize64(record.path, &record.fileSize);
    record.estimate = LargeFileEstimate(record.fileSize);
    records.push_back(record);
  }
  // Addresses are taken in a second loop, when the vector has stopped growing; an earlier one
  // could point to storage that a later push_back gave up.
  std::vector<LargeFileRecord*> pointers;
  for (LargeFileRecord& record : records) pointers.push_back(&record);
  const DWORD answer = PostHostMessage(kMessageLargeFilesFound, static_cast<DWORD>(pointers.size()),
                                       reinterpret_cast<LONG_PTR>(pointers.data()), TRUE);
  // Zero is the host's veto. The collected items are released unhashed, and the path pointers in
  // `records` are dead from then on.
  if (answer == 0 || stopping()) {
    ClearScanMaps(true, false);
    return 0;
  }
  LargeFilePassProgress progress{};
  progress.size = sizeof progress;
  ULONGLONG total = 0;
  SumExistingFileSizes(largeFilePaths_, &total, &progress.count);
  progress.totalSize = static_cast<LONGLONG>(total);
  OnEnumMessage(kMessageLargeFilePassStart, 0, reinterpret_cast<LONG_PTR>(&progress));
  // HashLargeFileToItem refuses to work without a controller, which matters when the rule
  // functions use the hasher as their hash service.
  largeFileHasher_.SetController(this);
  largeFileHasher_.SetObserver(this, HashProgressCounter{&progress.bytesDone, &progress});
  // The pass hashes unless both settings are non-zero. In that case the rule functions get the
  // hasher and the items go back unhashed.
  const bool hashHere = CBlackWhiteRuleTypes::Instance().scanbigfilevyx == 0 || switches_.vyxOnline == 0;
  for (const LargeFileRecord& record : records) {
    // Stop reason 2 ends the whole pass. Reason 1 concerns the current file alone and is cleared
    // at the end of each round.
    if (stopping() || stopReason_ == 2) break;
    // Every collected item of this file, taken from the end of the list.
    std::vector<IDSScanResultItem*> local;
    // erase returns the position after the removed item and the decrement then reaches the one
    // before it, so none is skipped: of A, B, C, removing B leads on to A.
    for (auto it = largeFileItems_.end(); it != largeFileItems_.begin();) {
      --it;
      if (!EqualsNoCase((*it)->GetPath(), record.path)) continue;
      IDSScanResultItem* item = *it;
      // Takes back the mark from RememberItemAlt, with which the normal flow would let go of the
      // item again.
      SetItemBoolProperty(item, kItemPropDiscard, false);
      IFileInfo* info = item->GetFileInfo();
      if (info != nullptr && info->GetSecLevel() < 50) item->SetThreatClass(nullptr);
      local.push_back(item);
      it = largeFileItems_.erase(it);
    }
    progress.index = record.index;
    progress.path = record.path;
    progress.currentSize = static_cast<LONGLONG>(record.fileSize);
    OnEnumMessage(kMessageLargeFileStart, 0, reinterpret_cast<LONG_PTR>(&progress));
    const LONGLONG doneBefore = progress.bytesDone;
    // Every item handed on comes back through the controller, so it is pending until then.
    const LONG handedOn = static_cast<LONG>(local.size());
    // Raised before the call, because items are already handed back while it runs.
    pendingCount_ += handedOn;
    DWORD submitted = 0;
    if (hashHere) {
      largeFileHasher_.HashLargeFileWithText(this, fileQueryEngine_, local, &submitted);
    } else {
      if (ruleFunc_ != nullptr) ruleFunc_->SetHashService(&largeFileHasher_);
      CLargeFileHasher::SubmitIdsToObject(this, fileQueryEngine_, local, &submitted);
    }
    // The list is empty after a hand-over and after failed hashing. Items remain only when the
    // call refused its arguments, for instance without a query engine.
    for (IDSScanResultItem* item : local) item->Release();  // not taken
    // Takes off the items that will not come back: of 3 handed on, failed hashing submits 0 and 3
    // are subtracted, while 3 submitted leave the count alone.
    pendingCount_ -= handedOn - static_cast<LONG>(submitted);
    engineMgr_.SumOverEngines(stopping() ? kNotifyDropPending : kNotifyDrain);
    WaitAllItemsDone();
    if (stopReason_ == 1) stopReason_ = 0;
    // The hasher counted the blocks it read; the file is counted once, by its size.
    progress.bytesDone = doneBefore + static_cast<LONGLONG>(record.fileSize);
    OnEnumMessage(kMessageLargeFileDone, 0, reinterpret_cast<LONG_PTR>(&progress));
  }
  // The counter points into `progress` on this stack frame, so the hasher must let go of it before
  // the return.
  largeFileHasher_.SetObserver(nullptr, HashProgressCounter{});
  stopReason_ = 0;
  {
    // After an early end, the items of files not reached still hold their references.
    std::lock_guard<std::mutex> hold(passLock_);
    for (IDSScanResultItem* item : largeFileItems_) item->Release();
    largeFileItems_.clear();
  }
  return 1;
}

// ---- The package pass ----------------------------------------------------------------------------

void CMainController::RunPackagePass() {
  // One enumerator serves all packages: it is configured once, then given a path and a flag and
  // run for each. A missing enumerator or a veto ends the pass quietly, and packages_ keeps its
  // entries for ClearScanMaps.
  if (switches_.packagePass == 0 || packages_.empty()) return;
  auto stopping = [this] { return state_.load() == kCtrlStateStopping; };
  IZorEnumerator* enumerator = nullptr;
  CreatePackageEnumerator(&enumerator, false, kClsidPackageEnumerator);
  if (enumerator == nullptr) return;
  ComPtr<IZorEnumerator> held(enumerator);
  EnumeratorConfigEntry config;
  if (engCfg_ && EngCfgGetEnumeratorModule(*engCfg_, kPackageEnumeratorConfig, &config) == S_OK) {
    for (const auto& [key, value] : config.params) enumerator->SetOption(key.c_str(), EngCfgExpandPath(value.c_str()).c_str());
  }
  enumerator->Init(this);
  PackagePassProgress progress{};
  progress.size = sizeof progress;
  {
    // The sum is made over a set of paths, while packages_ pairs each path with a flag, so the
    // keys are copied out.
    std::set<std::u16string> paths;
    for (const auto& entry : packages_) paths.insert(entry.first);
    ULONGLONG total = 0;
    SumExistingFileSizes(paths, &total, &progress.count);
    progress.totalSize = static_cast<LONGLONG>(total);
  }
  std::vector<PackageRecord> records;
  for (const auto& [path, flag] : packages_) {
    PackageRecord record;
    record.index = static_cast<DWORD>(records.size());
    // Points at the key in packages_, so no entry may be removed while the records are in use.
    record.path = path.c_str();
    GetFileSize64(record.path, &record.fileSize);
    record.estimate = PackageEstimate(record.fileSize);
    record.flag = flag;
    records.push_back(record);
  }
  std::vector<PackageRecord*> pointers;
  for (PackageRecord& record : records) pointers.push_back(&record);
  const DWORD answer = PostHostMessage(kMessagePackagesFound, static_cast<DWORD>(pointers.size()),
                                       reinterpret_cast<LONG_PTR>(pointers.data()), TRUE);
  if (answer == 0 || stopping()) return;
  char16_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::u16string folder = temp;
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  folder += u"\\" + winsim::Utf8ToUtf16(std::to_string(GetTickCount()));
  SetTextProperty(enumerator, kPackagePropExtractFolder, folder);
  enumMgr_.SetTempFolder(folder);
  OnEnumMessage(kMessagePackagePassStart, 0, reinterpret_cast<LONG_PTR>(&progress));
  IZorEnumCallback* callback = nullptr;
  GetEnumCallback(&callback);
  for (const PackageRecord& record : records) {
    if (stopping() || stopReason_ == 2) break;
    SetTextProperty(enumerator, kPackagePropPath, record.path);
    VARIANT byRef;
    VariantInit(&byRef);
    // The record is passed by address, so the enumerator reaches the same one that the host
    // messages carry.
    byRef.vt = VT_BYREF;
    byRef.byref = &progress;
    enumerator->SetProperty(kPackagePropProgress, &byRef);
    enumerator->Start(callback);
    progress.path = record.path;
    progress.currentSize = static_cast<LONGLONG>(record.fileSize);
    progress.index = record.index;
    OnEnumMessage(kMessagePackageStart, 0, reinterpret_cast<LONG_PTR>(&progress));
    enumMgr_.SetCurrent(enumerator);
    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_BOOL;
    // VARIANT_TRUE is -1, all 16 bits set, so the stored flag of 1 is translated and not copied.
    flag.boolVal = record.flag != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    enumerator->SetProperty(kPackagePropFlag, &flag);
    enumerator->Enumerate();
    // Reason 1 left this package only, so it must not carry over to the next.
    if (stopReason_ == 1) stopReason_ = 0;
    OnEnumMessage(kMessagePackageDone, 0, reinterpret_cast<LONG_PTR>(&progress));
    engineMgr_.SumOverEngines(kNotifyDrain);
    // The full size is added even when the package was left early, which keeps the count in step
    // with the total.
    progress.bytesDone += static_cast<LONGLONG>(record.fileSize);
    if (stopping()) break;
  }
  // The enumerator is done with when this function returns, so the manager must not go on pointing
  // to it.
  enumMgr_.SetCurrent(nullptr);
}

}  // namespace pellan3
