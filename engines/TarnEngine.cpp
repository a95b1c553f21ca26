/*
 * Scans items with a local model library and turns its malicious verdicts into an engine result
 * record and a security level on the file. AddItem and ProcessBatch both go through ScanItem,
 * which loads the library if needed, picks a stream or path scan and decodes a fixed-size result
 * block; RecordDetection then writes the outcome to the item. The library module, its function
 * table and the model object form one unit: Load sets them up together and Unload takes them down
 * together. ScanItem, Load and Unload expect the engine lock to be held by their caller.
 */
#include "engines/TarnEngine.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/EngineResultBuilder.h"
#include "engines/ItemReport.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/codepage.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

// Limits the engine folder text before the file name of the library is added. The model folder is
// not cut.
constexpr std::size_t kFolderChars = 259;

// `text` in the thread's ANSI code page.
std::string Ansi(const std::u16string& text) {
  if (text.empty()) return {};
  // With length -1 the count includes the terminating zero, which the second call writes too; the
  // resize then drops it. "abc" needs 4 bytes and ends as 3 characters.
  const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, out.data(), needed, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The verdict name of a result block: 8-bit text within the block's last 64 bytes.
std::u16string VerdictName(const BYTE* block) {
  const char* name = reinterpret_cast<const char*>(block + kTarnResultNameAt);
  // The scan for the end stops at the field's size, so a name that fills the whole field without a
  // zero is still read within the block. With an explicit length the conversion adds no
  // terminator, and the units counted are exactly the string's length.
  std::size_t length = 0;
  while (length < kTarnResultNameBytes && name[length] != 0) ++length;
  if (length == 0) return {};
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, name, static_cast<int>(length), nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, name, static_cast<int>(length), out.data(), units);
  return out;
}

std::u16string WithBackslash(std::u16string folder) {
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder;
}

void SetVariant(IDSScanResultItem* item, DWORD id, VARIANT value) { item->SetProperty(id, &value); }

}  // namespace

CTarnEng* CTarnEng::Create() { return new (std::nothrow) CTarnEng(); }

CTarnEng::CTarnEng() { InitializeCriticalSection(&engineLock_); }

CTarnEng::~CTarnEng() {
  EnterCriticalSection(&engineLock_);
  Unload();
  LeaveCriticalSection(&engineLock_);
  DeleteCriticalSection(&engineLock_);
}

HRESULT CTarnEng::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IEngineBase) return E_NOINTERFACE;
  *object = static_cast<IEngineBase*>(this);
  AddRef();
  return S_OK;
}

ULONG CTarnEng::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CTarnEng::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CTarnEng::GetClassId(CLSID* classId) {
  if (classId == nullptr) return E_INVALIDARG;
  *classId = *EngineClassOf(kEngineIdVyx);
  return S_OK;
}

HRESULT CTarnEng::Init(IMainController* owner) {
  if (owner == nullptr) return E_INVALIDARG;
  owner_.store(owner);
  EnterCriticalSection(&engineLock_);
  // A failure here is not final, since ScanItem calls Load again; the owner is already stored, so
  // later AddItem calls get that far.
  const bool loaded = Load();
  LeaveCriticalSection(&engineLock_);
  state_.Set(loaded ? kEngineReady : kEngineInitFailed);
  return loaded ? S_OK : E_FAIL;
}

HRESULT CTarnEng::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name != nullptr && value != nullptr) {
    // Both folders are read only while Load is still trying, so a value set after a successful
    // load has no effect on the loaded model. The answer is the same for known and unknown names.
    if (_wcsicmp(name, u"zor.vyx.eng.path") == 0) engineFolder_ = value;
    if (_wcsicmp(name, u"zor.vyx.modle.path") == 0) modelFolder_ = value;
  }
  return E_NOTIMPL;
}

bool CTarnEng::Load() {
  if (loaded_) return true;
  // Defaults fill only folders no option has set, and they stay in the members, so a retry uses
  // the same ones. The model folder must come second because its default is built from the engine
  // folder.
  if (engineFolder_.empty()) engineFolder_ = WithBackslash(SelfModuleRelativePath(u"..\\VYX\\"));
  if (modelFolder_.empty()) modelFolder_ = WithBackslash(engineFolder_) + u"model\\";
  const std::u16string folder = WithBackslash(engineFolder_.substr(0, std::min(engineFolder_.size(), kFolderChars)));
  module_ = LoadModuleTrusted((folder + u"zorvyx.dll").c_str());
  auto initialize = module_ != nullptr
                        ? reinterpret_cast<TarnInitializeFunction>(GetProcAddress(module_, kTarnInitializeExport))
                        : nullptr;
  bool bound = false;
  if (initialize != nullptr) {
    // The size field tells the library which table layout is offered: the full one first, then the
    // short one. The table is cleared before each try so that nothing a refused call wrote is left
    // behind.
    for (ULONG_PTR size : {kTarnTableSize, kTarnShortTableSize}) {
      table_ = TarnTable{};
      table_.size = size;
      if (initialize(&table_) >= 0) {
        bound = true;
        break;
      }
    }
  }
  // A library bound with the short size has these two entries nulled, so the null tests later
  // choose createAnsi and turn package stream scans down.
  if (bound && table_.size == kTarnShortTableSize) table_.createWide = nullptr, table_.scanStream = nullptr;
  if (bound) {
    // The wide function is preferred because the ANSI text can lose characters outside the
    // thread's code page. If it is there but returns 0, the ANSI one is not tried.
    if (table_.createWide != nullptr) {
      object_ = table_.createWide(modelFolder_.c_str());
    } else if (table_.createAnsi != nullptr) {
      object_ = table_.createAnsi(Ansi(modelFolder_).c_str());
    }
  }
  // One test covers every way to fail: no module, no export, both sizes refused or no model
  // object. Unload then frees what was obtained, so that the next attempt starts from nothing.
  if (object_ == 0) {
    Unload();
    return false;
  }
  loaded_ = true;
  return true;
}

void CTarnEng::Unload() {
  // The object has to go before FreeLibrary, since destroy is code inside the module. The table is
  // cleared because its pointers would dangle once the module is gone.
  if (object_ != 0 && table_.destroy != nullptr) table_.destroy(object_);
  object_ = 0;
  table_ = TarnTable{};
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  loaded_ = false;
}

bool CTarnEng::ScanItem(IDSScanResultItem* item, bool pathOnly, std::u16string* threatName) {
  if (!Load()) return false;
  // The block starts zeroed and carries its own size in the first four bytes. Fields are moved
  // with memcpy because a byte array promises no alignment for wider types.
  BYTE block[kTarnResultSize] = {};
  const DWORD size = kTarnResultSize;
  std::memcpy(block, &size, sizeof size);
  LONG status = -1;
  bool pathScan = false;
  ComPtr<IPackageItem> package;
  // A package item is scanned through its content stream. If the stream cannot be had, or the
  // library has no stream scan, the item counts as not detected; there is no fallback to its path.
  if (!pathOnly && QueryEnumItemInterface(item, IID_IPackageItem, package)) {
    ComPtr<IUnknown> content;
    ComPtr<IStream> stream;
    if (table_.scanStream == nullptr || FAILED(package->GetContent(content.Receive())) || !content ||
        FAILED(content->QueryInterface(IID_IStream, stream.ReceiveVoid())) || !stream)
      return false;
    // The stream may have been read before, so it is wound back to its start for the scan.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    status = table_.scanStream(object_, stream.Get(), block);
  } else {
    if (table_.scanAnsi == nullptr) return false;
    const std::u16string path = item->GetPath() != nullptr ? item->GetPath() : u"";
    status = table_.scanWide != nullptr ? table_.scanWide(object_, path.c_str(), block)
                                        : table_.scanAnsi(object_, Ansi(path).c_str(), block);
    pathScan = true;
  }
  if (status < 0) return false;
  // Path scans leave the model's value and score on the item whatever the verdict is, so
  // undetected files carry them too. Stream scans write neither, and a negative status returns
  // before this point.
  if (pathScan) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    std::memcpy(&value.lVal, block + kTarnResultValueAt, 4);
    SetVariant(item, kItemPropModelValue, value);
    VARIANT score;
    VariantInit(&score);
    score.vt = VT_R8;
    std::memcpy(&score.dblVal, block + kTarnResultScoreAt, 8);
    SetVariant(item, kItemPropModelScore, score);
  }
  DWORD verdict = 0;
  std::memcpy(&verdict, block + kTarnResultVerdictAt, sizeof verdict);
  if (verdict != kTarnVerdictMalicious) return false;
  *threatName = VerdictName(block);
  return true;
}

void CTarnEng::RecordDetection(IDSScanResultItem* item, const std::u16string& threatName) {
  // The file information is not checked here; both callers have already passed over items without
  // it.
  IFileInfo* info = item->GetFileInfo();
  info->SetSecLevel(70);
  EngineResultBuilder builder(kEngineIdVyx);
  EngineResultRecord& record = builder.Record();
  record.flags = 0x1;
  record.threatId = kTarnThreatId;
  record.threatKind = 1;
  record.level = 100;
  builder.SetThreatName(threatName.c_str());
  builder.SubmitTo(item);
  // An answer text that is already there is kept; the threat name fills only an empty one.
  LPCWSTR answer = info->GetAnswerText();
  if (answer == nullptr || answer[0] == 0) info->SetAnswerText(threatName.c_str());
}

HRESULT CTarnEng::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  IMainController* owner = owner_.load();
  if (owner == nullptr || item == nullptr) return 1;
  ComPtr<IDSScanResultItem> held(item);  // held for the call
  item->AddRef();
  if (item->GetFileInfo() == nullptr) return 1;
  // The owner's token is used only for items marked as belonging to the logged-on user; for others
  // it is null. Both scope objects below last until the method returns and unwind in reverse
  // order, redirection before impersonation.
  const HANDLE token =
      ItemBoolProperty(item, kItemPropAsLoggedOnUser) ? reinterpret_cast<HANDLE>(owner->GetPairValue()) : nullptr;
  CAutoImpersonateToken asUser(token);
  RedirectionOffScope redirection(WantsRedirectionOff(item));
  state_.Set(kEngineWorking);
  std::u16string threatName;
  // The lock covers only the scan. RecordDetection works on the item alone and uses no engine
  // member, so it can run after the lock is released.
  EnterCriticalSection(&engineLock_);
  const bool detected = ScanItem(item, false, &threatName);
  LeaveCriticalSection(&engineLock_);
  state_.Set(kEngineReady);
  if (!detected) return 1;
  RecordDetection(item, threatName);
  return S_OK;
}

HRESULT CTarnEng::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (items == nullptr || count == 0 || owner_.load() == nullptr) return 1;
  state_.Set(kEngineWorking);
  bool any = false;
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr || item->GetFileInfo() == nullptr || item->GetFileInfo()->GetExecutableMark() == 0) continue;
    std::u16string threatName;
    // Locking per item rather than per batch lets AddItem on another thread get in between two
    // files. The true argument forces a path scan even for package items. One detection among many
    // is enough for S_OK.
    EnterCriticalSection(&engineLock_);
    const bool detected = ScanItem(item, true, &threatName);
    LeaveCriticalSection(&engineLock_);
    if (!detected) continue;
    RecordDetection(item, threatName);
    any = true;
  }
  state_.Set(kEngineReady);
  return any ? S_OK : 1;
}

HRESULT CTarnEng::ReportItem(IDSScanResultItem* item, IItemReportSink* sink) { return ReportItemToSink(item, sink); }

// Takes no engine lock, so it returns without waiting for a scan that is under way.
HRESULT CTarnEng::Cancel(DWORD) {
  stop_.store(true);
  state_.Set(kEngineCancelled);
  return 3;
}

}  // namespace pellan3
