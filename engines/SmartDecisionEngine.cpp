/*
 * Puts the final judgement on a scanned item and passes repair requests on to the repair driver.
 * AddItem does the judging in one synchronous step: it merges the result records under the engine
 * lock and then hands the item back through the owner's callback, so no queue exists and
 * ProcessBatch has nothing left to do. Init must have stored an owner before AddItem or
 * ProcessBatch do more than answer 1. The switches set by Init and SetOption are atomics, which
 * Context() gathers into a value passed to each merge or repair. Repairs share that context but
 * not the engine lock.
 */
#include "engines/SmartDecisionEngine.h"

#include <new>
#include <string>

#include "core/Fsapi.h"
#include "core/SelfModule.h"
#include "engines/VerdictMerge.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// The class id is taken from the last table entry, and the assertion stops the build if another
// engine is ever appended after this one.
constexpr CLSID kSmartDecisionClassId = kEngineTable[kEngineTable.size() - 1].classId;
static_assert(kEngineTable[kEngineTable.size() - 1].id == kEngineIdSmartDecision);

// A decimal option value; 0 for anything that does not start with digits.
LONG ParseDecimal(LPCWSTR text) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
  long long value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    // Clamping after each digit keeps the next multiplication far inside long long, however long
    // the text is. "-9999999999" ends as -2147483647, "+12abc" as 12.
    value = value * 10 + (*text - u'0');
    if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
  }
  return static_cast<LONG>(negative ? -value : value);
}

// The first of the folders beside this library that exists, with a trailing backslash; empty
// when none does.
std::u16string FirstExistingFolder(std::initializer_list<std::u16string_view> candidates) {
  for (std::u16string_view relative : candidates) {
    // Candidates are tried in the order given, so the caller lists the preferred folder first. A
    // path that cannot be built counts as not existing.
    std::u16string folder = SelfModuleRelativePath(relative);
    if (folder.empty() || !FsapiPathIsDirectory(folder.c_str())) continue;
    if (folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
  }
  return std::u16string();
}

}  // namespace

CSmartDecisionEng* CSmartDecisionEng::Create(std::unique_ptr<IDecisionServices> services) {
  // The try covers both allocations, the default services and the engine itself, so running out of
  // memory in either one comes back as null instead of an exception crossing the interface.
  try {
    if (!services) services = CreateDefaultDecisionServices();
    return new CSmartDecisionEng(std::move(services));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CSmartDecisionEng::CSmartDecisionEng(std::unique_ptr<IDecisionServices> services) : services_(std::move(services)) {
  InitializeCriticalSection(&engineLock_);
  InitializeCriticalSection(&systemFileLock_);
}

CSmartDecisionEng::~CSmartDecisionEng() {
  // Must run in the body: services_ is a member and is destroyed only after the body ends.
  services_->CloseRhoScanner();
  DeleteCriticalSection(&systemFileLock_);
  DeleteCriticalSection(&engineLock_);
}

HRESULT CSmartDecisionEng::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IEngineBase) return E_NOINTERFACE;
  *object = static_cast<IEngineBase*>(this);
  AddRef();
  return S_OK;
}

ULONG CSmartDecisionEng::AddRef() { return ++references_; }

ULONG CSmartDecisionEng::Release() {
  // The count is read once from the decrement; reading references_ again after it could race with
  // another thread's release, or touch a deleted object.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CSmartDecisionEng::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (id != kSmartDecisionPropRepairAttempted) return E_NOTIMPL;
  VariantInit(value);
  value->vt = VT_UI4;
  value->ulVal = repair_.RepairAttempted();
  return S_OK;
}

HRESULT CSmartDecisionEng::Init(IMainController* owner) {
  if (owner == nullptr) return E_INVALIDARG;
  owner_.store(owner);
  popupEngineAvailable_.store(services_->PopupEngineProbe());
  // Both lookups fall back to the folder two levels up. A missing folder or a failed load does not
  // fail Init: the result lives in rhoLoaded_ and reaches the merge and the repairs through
  // Context().
  const std::u16string engineFolder = FirstExistingFolder({u"..\\rho\\", u"..\\..\\"});
  const std::u16string accessFolder = FirstExistingFolder({u"..\\", u"..\\..\\"});
  bool loaded = false;
  if (!engineFolder.empty() && !accessFolder.empty())
    loaded = services_->LoadRhoScanner(engineFolder.c_str(), accessFolder.c_str());
  rhoLoaded_.store(loaded);
  return S_OK;
}

HRESULT CSmartDecisionEng::Uninit() {
  services_->CloseRhoScanner();
  rhoLoaded_.store(false);
  return S_OK;
}

HRESULT CSmartDecisionEng::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"generic.scanflag") == 0) {
    // Only the lowest bit counts: "3" switches the flag on, "2" and a null value switch it off.
    scanFlagBit_.store((ParseDecimal(value) & 1) != 0);
    return S_OK;
  }
  if (_wcsicmp(name, u"generic.xdquery.flag") == 0) {
    // Taken, yet answered as unknown: the key is shared with engines that own it.
    recordStoreQueryFlag_.store(ParseDecimal(value));
    return E_NOTIMPL;
  }
  return E_NOTIMPL;
}

// The services and the system file lock are lent as plain pointers, so a context must not outlive
// the engine. Each switch is loaded separately; a SetOption running meanwhile may show in one
// field and not yet in another.
DecisionContext CSmartDecisionEng::Context() {
  DecisionContext context;
  context.owner = owner_.load();
  context.services = services_.get();
  context.systemFileLock = &systemFileLock_;
  context.popupEngineAvailable = popupEngineAvailable_.load();
  context.rhoLoaded = rhoLoaded_.load();
  context.scanFlagBit = scanFlagBit_.load();
  context.recordStoreQueryFlag = recordStoreQueryFlag_.load();
  return context;
}

HRESULT CSmartDecisionEng::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  IMainController* owner = owner_.load();
  if (owner == nullptr || item == nullptr) return 1;
  EnterCriticalSection(&engineLock_);
  // The queried interface carries its own reference, which keeps the object alive through the
  // callback, where the item's reference is given away. That is why it is released only
  // afterwards.
  IDSScanResultItem* result = nullptr;
  if (SUCCEEDED(item->QueryInterface(IID_IDSScanResultItem, reinterpret_cast<void**>(&result))) &&
      result != nullptr) {
    MergeResults(result, Context());
  }
  // Reached even when the query above failed and nothing was merged, so an accepted item is handed
  // back in either case.
  owner->OnEngineItemDone(kEngineIdSmartDecision, item);
  state_.Set(kEngineReady);
  if (result != nullptr) result->Release();
  LeaveCriticalSection(&engineLock_);
  return S_OK;
}

HRESULT CSmartDecisionEng::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  if (owner_.load() == nullptr || items == nullptr || count == 0) return 1;
  state_.Set(kEngineWorking);
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CSmartDecisionEng::ReportItem(IDSScanResultItem* item, IItemReportSink* sink) {
  return repair_.FixItem(item, sink, Context());
}

HRESULT CSmartDecisionEng::Fix(IDSScanResultItem* item) {
  // The driver's DWORD answer is passed through unchanged as an HRESULT, so small positive answers
  // read as success to SUCCEEDED.
  return static_cast<HRESULT>(repair_.FixItemWithNotify(item, Context()));
}

// Changes the state only. A running repair is stopped by the overload without arguments, which
// goes to the repair driver.
HRESULT CSmartDecisionEng::Cancel(DWORD) {
  state_.Set(kEngineCancelled);
  return kEngineCancelled;
}

HRESULT CSmartDecisionEng::GetClassId(CLSID* classId) {
  if (classId == nullptr) return E_INVALIDARG;
  *classId = kSmartDecisionClassId;
  return S_OK;
}

void CSmartDecisionEng::SetQuarantineLocation(LPCWSTR location) { repair_.SetQuarantineLocation(location); }
void CSmartDecisionEng::SetNewQuarantineLocation(LPCWSTR location) { repair_.SetNewQuarantineLocation(location); }

DWORD CSmartDecisionEng::FixBatch(IDSScanResultItem* const* items, DWORD count, DWORD flags) {
  return repair_.FixBatch(items, count, flags, Context());
}

DWORD CSmartDecisionEng::Cancel() { return repair_.Cancel(); }

CSmartDecisionEng* AsSmartDecisionEngine(IEngineBase* engine) { return dynamic_cast<CSmartDecisionEng*>(engine); }

HRESULT CreateSmartDecisionEngine(void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  CSmartDecisionEng* engine = CSmartDecisionEng::Create();
  if (engine == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IEngineBase*>(engine);
  return S_OK;
}

}  // namespace pellan3
