/*
 * Sends batches of scan items to the model client and turns its answers into security levels and
 * engine results. AddItem only queues; a flushed batch comes back on a task worker in
 * ProcessBatch, which has FillRecord describe each item, EnsureModelClient start the client under
 * the query lock, and ApplyAnswer use what DoQuery wrote into the records. Init or Reset must come
 * first: they keep the owner, without which AddItem takes nothing, and clear the cancel flag that
 * stops queries.
 */
#include "engines/CloudVyxEngine.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "core/BaseServices.h"
#include "core/FileFacts.h"
#include "core/FsRedirection.h"
#include "core/HexText.h"
#include "core/ItemQueries.h"
#include "core/SelfModule.h"
#include "engines/EngineResultBuilder.h"
#include "engines/SmartCache.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/FileInfo.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/security.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

constexpr std::size_t kMachineIdChars = 128;
// Levels below 41 give no result record, 41 to 69 give one with threatKind and level left unset,
// and from 70 on both are filled in.
constexpr LONG kModelFirstLevel = 41;
constexpr LONG kModelJudgedLevel = 70;
constexpr BYTE kModelWhiteLevel = 10;
constexpr LONG kModelWhitenedLevel = 20;
constexpr DWORD kEngineIdLocalModel = 15;
constexpr DWORD kEngineIdOutside = 100;

bool AllZero(const BYTE* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](BYTE b) { return b == 0; });
}

// Frees what a batch's record holds: its answer texts and a package member's content object.
void FreeRecordTexts(VyxSampleRecord* record) {
  for (BSTR* text : {&record->firstText, &record->secondText, &record->thirdText}) {
    SysFreeString(*text);
    *text = nullptr;
  }
  // The content reference came from GetContent in FillRecord, and the source bit marks that it was
  // taken, so it is given back once here.
  if ((record->sources & kVyxSourceObject) != 0 && record->content != nullptr)
    static_cast<IUnknown*>(record->content)->Release();
  record->content = nullptr;
}

}  // namespace

void AppendSampleField(std::u16string* text, std::u16string_view key, std::u16string_view value) {
  if (!text->empty()) *text += u"||";
  *text += key;
  *text += u":";
  *text += value;
}

CCloudVYXEngine* CCloudVYXEngine::Create() {
  CVyxScan2* client = CVyxScan2::Create();
  if (client == nullptr) return nullptr;
  CCloudVYXEngine* engine = new (std::nothrow) CCloudVYXEngine();
  if (engine == nullptr) {
    client->Release();
    return nullptr;
  }
  engine->client_ = client;
  return engine;
}

CCloudVYXEngine::CCloudVYXEngine() : CCloudBatchEngine(kCloudVyxLimits), client_(nullptr) {
  InitializeCriticalSection(&queryLock_);
}

CCloudVYXEngine::~CCloudVYXEngine() {
  Uninit();
  if (client_ != nullptr) client_->Release();
  DeleteCriticalSection(&queryLock_);
}

HRESULT CCloudVYXEngine::Init(IMainController* owner) {
  KeepOwner(owner);
  clientDone_.store(false);
  cancelled_.store(false);
  ClearBatchAge();
  state_.Set(kEngineReady);
  // A repeated Init without Uninit keeps the open handle. A failed load leaves cache_ at 0, which
  // makes FillRecord leave out the large-file query.
  if (cache_ == 0) {
    const std::u16string library = SelfModuleRelativePath(u"..\\skycomm2.dll");
    const std::u16string cachePath = SelfModuleRelativePath(u"..\\fastcache2.hg");
    if (!library.empty() && cloud_.Load(library.c_str()) != 0) {
      SmartCacheCreateBlock block;
      FillSmartCacheBlock(&block, u"zorsafe", u"nimbus_sweep", cachePath.c_str(), 0);
      DWORD inOut = 0;
      cache_ = cloud_.SmartCacheCreate(&block, &inOut);
    }
  }
  return S_OK;
}

HRESULT CCloudVYXEngine::Uninit() {
  if (GetState() == kEngineNotInitialised) return S_OK;
  state_.Set(kEngineNotInitialised);
  DropPending();
  client_->Cancel();
  // The handle is closed while the library binding that made it is still loaded; cloud_.Reset
  // comes after.
  if (cache_ != 0) cloud_.SmartCacheClose(cache_);
  cache_ = 0;
  cloud_.Reset();
  return S_OK;
}

// Unlike Init it leaves clientDone_ as it is, so a started client stays in use and a failed one
// stays failed.
HRESULT CCloudVYXEngine::Reset(IMainController* owner) {
  KeepOwner(owner);
  offline_.store(0);
  cancelled_.store(false);
  ClearBatchAge();
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CCloudVYXEngine::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"generic.afdmode") == 0) {
    if (value != nullptr) client_->SetOption(kVyxOptionSwitch, value);
    return S_OK;
  }
  if (_wcsicmp(name, u"generic.offlinemode") == 0) {
    if (value != nullptr) offline_.store(wcstol(value, nullptr, 10));
    return S_OK;
  }
  if (_wcsicmp(name, u"zor.vyx.eng.path") == 0) {
    if (value != nullptr) modelFolder_ = value;
    return S_OK;
  }
  const bool product = _wcsicmp(name, u"zor.product") == 0;
  if (product || _wcsicmp(name, u"zor.combo") == 0) {
    if (value != nullptr && value[0] != 0) client_->SetOption(product ? kVyxOptionProduct : kVyxOptionCombo, value);
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT CCloudVYXEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (Owner() == nullptr || item == nullptr) return 1;
  if (pending != nullptr) *pending = 0;
  // Offline the item is declined rather than failed: 0 with *pending 0 means its reference was not
  // taken.
  if (offline_.load() != 0) return 0;
  if (clientDone_.load() && clientResult_ == 0) return 1;
  if (item->GetFileInfo() == nullptr || pending == nullptr) return 1;
  *pending = 1;
  AddPending(item);
  bool queued = false;
  const DWORD flushed = Flush(false, &queued);
  // AcquireBatch here always answers kGo, so a non-zero flush means the task could not be made;
  // the item stays pending, which is why *pending is still 1.
  return flushed != 0 ? 1 : 0;
}

HRESULT CCloudVYXEngine::Cancel(DWORD) {
  bool expected = false;
  // Any batch task may cancel, yet all share one client; the exchange lets the first call through
  // and ignores the others until Init or Reset clears the flag.
  if (cancelled_.compare_exchange_strong(expected, true)) client_->Cancel();
  return S_OK;
}

HRESULT CCloudVYXEngine::EnsureModelClient() {
  // Runs under queryLock_. The outcome is kept, so a failed start is not retried until Init clears
  // the mark.
  if (clientDone_.load()) return clientResult_ > 0 ? S_OK : E_FAIL;
  if (modelFolder_.empty()) modelFolder_ = SelfModuleRelativePath(u"..\\VYX");
  // A cancelled start does not set the mark, so a batch after Reset can still try.
  if (cancelled_.load()) return E_FAIL;
  clientResult_ = client_->Init(modelFolder_.c_str());
  // Set after clientResult_, because AddItem reads both without the lock and relies on the result
  // once the mark is true.
  clientDone_.store(true);
  const MachineIdentity identity = QueryMachineIdentity(kMachineIdChars);
  client_->SetOption(kVyxOptionMachineId, identity.first.c_str());
  if (identity.second) client_->SetOption(kVyxOptionSecondMachineValue, identity.second->c_str());
  return clientResult_ > 0 ? S_OK : E_FAIL;
}

void CCloudVYXEngine::FillRecord(IDSScanResultItem* item, VyxSampleRecord* record, VyxExtraDigest* extra,
                                 std::u16string* lastField) {
  IFileInfo* info = item->GetFileInfo();
  record->recordSize = sizeof(VyxSampleRecord);
  record->path = item->GetPath();
  const ULONGLONG fileSize = info->GetFileSize();
  record->size = static_cast<DWORD>(fileSize);
  // A package member's features come from its content object (released with the batch).
  ComPtr<IPackageItem> package;
  IUnknown* content = nullptr;
  if (QueryEnumItemInterface(item, IID_IPackageItem, package) && package->GetContent(&content) == S_OK &&
      content != nullptr) {
    record->content = content;
    record->sources |= kVyxSourceObject;
  }
  const DWORD kind = info->GetFileKind();
  bool digests = false;
  // The two large kinds, and files whose MD5 fails or is all zero, leave digests false and are
  // named by their path below.
  if (kind != kFileKindLarge && kind != kFileKindLargeAlt) {
    DWORD size = sizeof record->md5;
    if (info->GetDigest(kDigestMd5, record->md5, &size) == S_OK && !AllZero(record->md5, sizeof record->md5)) {
      digests = true;
      size = sizeof record->sha1;
      info->GetDigest(kDigestSha1, record->sha1, &size);
      size = sizeof extra->sha256;
      extra->present = info->GetDigest(kDigestSha256, extra->sha256, &size) == S_OK ? 1 : 0;
    }
  }
  if (!digests && record->path != nullptr) {
    // Without file digests the sample is named by digests of its path text.
    const std::u16string_view path(record->path);
    // Bytes of the UTF-16 text without its terminator: a path of 10 characters gives 20.
    const DWORD bytes = static_cast<DWORD>(path.size() * sizeof(char16_t));
    BaseDigestMd5(path.data(), bytes, record->md5);
    BaseDigestSha1(path.data(), bytes, record->sha1);
    BaseDigestSha256(path.data(), bytes, extra->sha256);
    extra->present = 1;
  }
  // The 64-bit size decides: the record's 32-bit field would wrap for files of 4 GiB and more.
  if (fileSize > static_cast<ULONGLONG>(kCloudVyxLargeFileSize) && cache_ != 0 && record->path != nullptr) {
    LargeFileQueryBlock block{};
    block.size = kLargeFileQueryBlockSize;
    block.kind = kLargeFileQueryKind;
    block.path = SysAllocString(record->path);
    if (block.path != nullptr &&
        cloud_.SmartCacheQueryHips(cache_, reinterpret_cast<ULONG_PTR>(&block)) != 0 &&
        (block.flags & kLargeFileAnswerDigest) != 0) {
      char16_t hex[33] = {};
      BytesToHexW(hex, block.digest, sizeof block.digest);
      AppendSampleField(lastField, u"pmd5", hex);
      AppendSampleField(lastField, u"cratio", winsim::Utf8ToUtf16(std::to_string(block.ratio)));
    }
    SysFreeString(block.path);
  }
  // Points into the caller's string, which must outlive the query and not change after this.
  record->lastField = lastField->empty() ? nullptr : lastField->c_str();
}

void CCloudVYXEngine::ApplyAnswer(IDSScanResultItem* item, const VyxSampleRecord& record) {
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return;
  const LONG level = record.level;
  if (level < kModelFirstLevel) {
    // Level 10 matters only for a file of the large kind: there it clears the flags of the results
    // held from engines 100 and 15, and sets the item to level 20 if either is found.
    if (record.level != kModelWhiteLevel || info->GetFileKind() != kFileKindLarge) return;
    for (DWORD engineId : {kEngineIdOutside, kEngineIdLocalModel}) {
      EngineResultRecord* held = nullptr;
      if (item->FindEngineResult(engineId, &held) == S_OK && held != nullptr) {
        held->flags = 0;
        info->SetSecLevel(kModelWhitenedLevel);
      }
    }
    return;
  }
  info->SetSecLevel(level);
  const std::u16string first = record.firstText != nullptr ? record.firstText : u"";
  const LPCWSTR answered = info->GetAnswerText();
  if (!first.empty() && (answered == nullptr || answered[0] == 0)) info->SetAnswerText(first.c_str());
  EngineResultBuilder builder(kEngineIdCloudVyx);
  EngineResultRecord& result = builder.Record();
  result.flags = 0x1;
  result.threatId = kCloudVyxThreatId;
  builder.SetThreatName(first.c_str());
  if (level >= kModelJudgedLevel) {
    result.threatKind = 1;
    result.level = 100;
  }
  builder.SubmitTo(item);
}

HRESULT CCloudVYXEngine::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  IMainController* owner = Owner();
  if (items == nullptr || count == 0) return 1;
  if (owner == nullptr) {
    FinishUnexamined(items, count);
    return 1;
  }
  const HANDLE token = reinterpret_cast<HANDLE>(owner->GetPairValue());
  state_.Set(kEngineWorking);
  std::vector<VyxSampleRecord> records(count);
  std::vector<VyxExtraDigest> extra(count);
  std::vector<DWORD> redirection(count, 0);
  // Sized once up front, because the records keep pointers into these strings and growth could
  // move them.
  std::vector<std::u16string> lastFields(count);
  bool impersonating = false;
  DWORD built = 0;
  for (; built < count; ++built) {
    IDSScanResultItem* item = items[built];
    // One unusable item ends the filling, so built stays below count and the whole batch goes
    // unqueried; its items are still reported below.
    if (item == nullptr || item->GetFileInfo() == nullptr) break;
    // The first item that asks for the user's token switches the thread for the rest of the batch;
    // a failed attempt is repeated at the next such item.
    if (!impersonating && token != nullptr && ItemBoolProperty(item, kItemPropAsLoggedOnUser))
      impersonating = ImpersonateLoggedOnUser(token) != FALSE;
    redirection[built] = WantsRedirectionOff(item) ? 1 : 0;
    RedirectionOffScope redirected(redirection[built] != 0);
    FillRecord(item, &records[built], &extra[built], &lastFields[built]);
  }
  bool answered = false;
  if (built == count && !cancelled_.load()) {
    EnterCriticalSection(&queryLock_);
    if (EnsureModelClient() == S_OK)
      answered = client_->DoQuery(records.data(), count, u"", true, redirection.data(), extra.data());
    LeaveCriticalSection(&queryLock_);
  }
  if (answered) {
    for (DWORD i = 0; i < count; ++i) {
      winsim::Variant value;
      value.get()->vt = VT_I4;
      // The cast keeps the low 16 bits with their sign: 65535 becomes -1.
      value.get()->lVal = static_cast<SHORT>(records[i].value);
      items[i]->SetProperty(kItemPropModelAnswerValue, value.get());
      SetItemBoolProperty(items[i], kItemPropModelAnswered, records[i].level != 0);
    }
    // After a cancel the answer properties stay set, but no level or result is applied.
    if (!cancelled_.load())
      for (DWORD i = 0; i < count; ++i)
        if (records[i].status == 0) ApplyAnswer(items[i], records[i]);
  }
  for (VyxSampleRecord& record : records) FreeRecordTexts(&record);
  // The items may be gone after this call, and the records' paths with them, so nothing reads
  // either afterwards.
  for (DWORD i = 0; i < count; ++i)
    if (items[i] != nullptr) owner->OnEngineItemDone(kEngineIdCloudVyx, items[i]);
  state_.Set(kEngineReady);
  // The worker thread would otherwise keep the user's token for whatever it runs next.
  if (impersonating) RevertToSelf();
  return answered ? S_OK : 1;
}

}  // namespace pellan3
