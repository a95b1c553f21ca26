/*
 * Scans items with one shared RHO scanner and turns its verdicts into engine records, which Fix
 * reads back later to decide whether a repair is due. AddItem scans a single item and ProcessBatch
 * a list; both end in RecordDetection, which fills the record a little differently for each.
 * Scans, repairs and closing share the scanner and so take the engine lock. The folders have to be
 * set before Init, because that is where the scanner is loaded from them.
 */
#include "engines/LocalScannerEngine.h"

#include <new>

#include "config/ItemTypeChecks.h"
#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "core/SystemPaths.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/EngineResultBuilder.h"
#include "engines/FileInfoMarks.h"
#include "engines/ItemReport.h"
#include "pellan3/ComPtr.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/RuleFunc.h"
#include "winsim/guid.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr CLSID kZorAvEngineClassId = winsim::MakeGuid("{361814D8-782D-4755-B9A9-98946F4495EE}");
// Checked at compile time: the build stops when the engine table has no entry for this engine or
// lists it under another class identifier.
static_assert([] {
  for (const EngineTableEntry& entry : kEngineTable) {
    if (entry.id == kEngineIdRho) return entry.classId == kZorAvEngineClassId;
  }
  return false;
}());

// The answer of the rule functions' cloud judgement that asks for a rescan between passes.
constexpr DWORD kCloudAnswerRescan = 2;

// A security level from which an item counts as judged before the scanner saw it.
constexpr signed char kJudgedLevel = 70;
// Threat kinds (the item's category) of the records.
constexpr DWORD kKindTrojan = 1;
constexpr DWORD kKindFileInfector = 2;

// Which of the two record forms a detection takes.
enum class RecordForm { AddItem, Batch };

// A package member is an item whose enumeration item is a package entry: it can only be
// deleted with its package, never repaired in place.
bool IsPackageMember(IDSScanResultItem* item) {
  ComPtr<IPackageItem> package;
  return QueryEnumItemInterface(item, IID_IPackageItem, package);
}

// Names of file-infecting families the scanner reports as trojans: their files are treated like
// infectors by the later repair steps.
bool HasInfectorName(int verdict, const std::u16string& name) {
  if (verdict == kRhoVerdictInfector) return true;
  // The prefix must stand at the very start and in this exact case, while "lpk" below counts
  // anywhere in any case: "Win32.LPK.a" matches, "virusorg.a" does not.
  if (name.rfind(u"VirusOrg.", 0) == 0) return true;
  return winsim::ToLower(name).find(u"lpk") != std::u16string::npos;
}

// Raises the item's level and hands the engine's record for a detection to the item.
void RecordDetection(IDSScanResultItem* item, IFileInfo* info, int verdict, const std::u16string& name,
                     RecordForm form) {
  const bool infector = verdict == kRhoVerdictInfector;
  const bool member = IsPackageMember(item);
  // A package member cannot be repaired in place, so an infector inside a package gets flags 0x101
  // (delete) where a plain infected file gets 0x2001 (repair).
  const bool repairable = infector && !member;
  SetFileUploadMark(info, 0);
  // Must be read before the level is raised: the new levels are 70 and 77, so a later read would
  // make each detection look judged. A file at 69 gets code 2031, one at 70 gets 2000.
  const signed char before = static_cast<signed char>(info->GetSecLevel());
  info->SetSecLevel(form == RecordForm::AddItem ? kLocalScannerLevelAddItem : kLocalScannerLevelBatch);

  EngineResultBuilder builder(kEngineIdRho);
  EngineResultRecord& record = builder.Record();
  record.flags = kLocalScannerFlagLooked | (repairable ? kLocalScannerFlagRepair : kLocalScannerFlagDelete);
  record.threatId = before >= kJudgedLevel ? kLocalScannerCodeJudged : kLocalScannerCodeUnjudged;
  // Here kind and level follow the verdict even for a package member: an infector gets kind 2 and
  // level 90 although it is marked for deletion. The batch form writes kind 1 and level 100
  // throughout and leaves the extra flags alone.
  if (form == RecordForm::AddItem) {
    record.threatKind = infector ? kKindFileInfector : kKindTrojan;
    record.level = infector ? 90 : 100;
    record.extraFlags = HasInfectorName(verdict, name) ? kLocalScannerExtraInfectorName : 0;
  } else {
    record.threatKind = kKindTrojan;
    record.level = 100;
  }
  record.count = 1;
  builder.SetThreatName(name.c_str());
  builder.SetDescription(
      GetLangText().GetString(repairable ? kLocalScannerTextInfector : kLocalScannerTextTrojan).c_str());
  builder.SubmitTo(item);
}

}  // namespace

CZorAvEngine* CZorAvEngine::Create() { return new (std::nothrow) CZorAvEngine(); }

// The new object's first reference passes to the caller. The cast matters because a void pointer
// carries no type: the caller must get exactly an IEngineBase pointer back.
HRESULT CreateLocalScannerEngine(void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  CZorAvEngine* engine = CZorAvEngine::Create();
  if (engine == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IEngineBase*>(engine);
  return S_OK;
}

// Both interfaces answer with the same pointer, which keeps the COM rule that an object has one
// IUnknown identity.
HRESULT CZorAvEngine::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IEngineBase) return E_NOINTERFACE;
  *object = static_cast<IEngineBase*>(this);
  AddRef();
  return S_OK;
}

ULONG CZorAvEngine::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CZorAvEngine::Release() {
  // The count is kept in a local because the object may be gone after the delete, and its members
  // must not be read then.
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CZorAvEngine::Init(IMainController* owner) {
  if (owner == nullptr) return E_INVALIDARG;
  owner_ = owner;
  // Folders given through SetOption win; the defaults, taken relative to this module, fill only
  // what is still empty.
  if (engineFolder_.empty()) engineFolder_ = SelfModuleRelativePath(u"..\\RHO\\");
  if (supportFolder_.empty()) supportFolder_ = SelfModuleRelativePath(u"..\\");
  const DWORD loaded = scanner_.Load(engineFolder_.c_str(), supportFolder_.c_str());
  state_.Set(loaded != 0 ? kEngineReady : kEngineInitFailed);
  scanner_.ClearCache();
  return loaded != 0 ? S_OK : E_FAIL;
}

HRESULT CZorAvEngine::Uninit() {
  // Cached verdicts go first; closing has to wait for the lock.
  scanner_.ClearCache();
  // A scan still running on another thread keeps its scanner until it ends.
  _BaseModule::CAutoLocker guard(&engineLock_);
  scanner_.Close();
  return S_OK;
}

HRESULT CZorAvEngine::Reset(IMainController*) {
  scanner_.ClearCache();
  return S_OK;
}

HRESULT CZorAvEngine::SetOption(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || value == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, kLocalScannerOptionEnginePath) == 0) {
    // Only stores the folder. Init is what passes it to the scanner, so a value set afterwards
    // does not reach a scanner already loaded.
    engineFolder_ = value;
    return S_OK;
  }
  if (_wcsicmp(name, kLocalScannerOptionSupportPath) == 0) {
    supportFolder_ = value;
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT CZorAvEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  IMainController* owner = owner_;
  if (owner == nullptr || item == nullptr) return 1;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return 1;

  HANDLE token = nullptr;
  if (ItemBoolProperty(item, kItemPropAsLoggedOnUser)) token = reinterpret_cast<HANDLE>(owner->GetPairValue());
  // Both scopes last until the method returns, so the scan and the recording of its verdict run
  // under the same identity and redirection setting. A null token means no impersonation was asked
  // for or the owner has none.
  const CAutoImpersonateToken asUser(token);
  const RedirectionOffScope redirection(WantsRedirectionOff(item));

  state_.Set(kEngineWorking);
  std::u16string name;
  int verdict = kRhoVerdictClean;
  {
    // The lock covers the scan alone; the record is written to the item after it is released, so
    // other threads can scan meanwhile.
    _BaseModule::CAutoLocker guard(&engineLock_);
    verdict = scanner_.ScanItem(item, &name);
  }
  if (verdict >= kRhoVerdictTrojan) RecordDetection(item, info, verdict, name, RecordForm::AddItem);
  state_.Set(kEngineReady);
  return verdict >= kRhoVerdictTrojan ? S_OK : 1;
}

HRESULT CZorAvEngine::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  IMainController* owner = owner_;
  if (owner == nullptr || items == nullptr || count == 0) return 1;
  _BaseModule::CAutoLocker guard(&engineLock_);
  state_.Set(kEngineWorking);
  bool detected = false;
  for (DWORD i = 0; i < count; ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr) continue;
    // This reference is paired with the release at the end of the pass, so the batch's own
    // reference is still there for the hand-back below.
    item->AddRef();
    IFileInfo* info = item->GetFileInfo();
    if (FileRecordFlag(info) != 0 || PackageItemHasFlag(item) != 0) {
      std::u16string name;
      const int verdict = scanner_.ScanItem(item, &name);
      // An item can get this far without file information, as a flagged package entry.
      // RecordDetection needs that information to set the level, so such a detection is not
      // recorded.
      if (verdict >= kRhoVerdictTrojan && info != nullptr) {
        RecordDetection(item, info, verdict, name, RecordForm::Batch);
        detected = true;
      }
    }
    item->Release();
  }
  state_.Set(kEngineReady);
  // Items go back only after the whole batch is scanned, and unflagged ones are included, since
  // the owner waits for each. They must not be used after this call.
  for (DWORD i = 0; i < count; ++i) {
    if (items[i] != nullptr) owner->OnEngineItemDone(kEngineIdRho, items[i]);
  }
  return detected ? S_OK : 1;
}

HRESULT CZorAvEngine::ReportItem(IDSScanResultItem* item, IItemReportSink* sink) {
  return ReportItemToSink(item, sink);
}

DWORD CZorAvEngine::RescanBetweenPasses(IDSScanResultItem* item) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (info == nullptr) return 0;
  // Either mark settles the answer without asking the cloud.
  if (FileDisplayPathFlag(info) != 0 || FileMarkB(info) != 0) return 1;
  LPCWSTR path = info->GetPath();
  if (path == nullptr || path[0] == 0) return 0;
  ComPtr<IDSScanResultItem> scanItem;
  // The interface is not used further; asking for it only tests that this is a real scan item.
  if (FAILED(item->QueryInterface(IID_IDSScanResultItem, scanItem.ReceiveVoid())) || !scanItem) return 0;
  IMainController* owner = owner_;
  IRuleFunc* rules = owner != nullptr ? owner->GetRuleFunc() : nullptr;
  // With nobody to ask, the answer is to rescan.
  if (rules == nullptr) return 1;
  DWORD answer = 0;
  // The conditional applies to the whole test, so a failed call gives 0 whatever the answer holds.
  return rules->QueryCloudA(item, &answer) == S_OK && answer == kCloudAnswerRescan ? 1 : 0;
}

HRESULT CZorAvEngine::Fix(IDSScanResultItem* item) {
  if (item == nullptr) return kFixNothingDone;
  _BaseModule::CAutoLocker guard(&engineLock_);
  EngineResultRecord* record = nullptr;
  if (item->FindEngineResult(kEngineIdRho, &record) != S_OK || record == nullptr) return kFixNothingDone;
  // Flags of 0x1 alone mean looked at but nothing to do, which counts as settled.
  if ((record->flags & (kLocalScannerFlagRepair | kLocalScannerFlagDelete)) == 0) return kFixSettled;

  LPCWSTR path = item->GetPath();
  IMainController* owner = owner_;
  DWORD named = 0;
  // Without an owner or a path there are no named flags to consult, and the repair goes ahead on
  // the record alone.
  if (owner != nullptr && path != nullptr && owner->GetNamedFlag(path, &named) == S_OK &&
      (named & (kNamedFlagRepaired | kNamedFlagHandled)) != 0) {
    return kFixSettled;
  }

  const bool rescan = RescanBetweenPasses(item) != 0;
  // The sign decides the outcome: above 0 is a repair and answers 1, below 0 a refusal and answers
  // 7, and 0 means nothing was done.
  const int result = scanner_.Repair(path, rescan, true);
  if (result > 0) {
    // The record keeps the result even without an owner; the named flag needs one.
    record->repairResult = kNamedFlagRepaired;
    if (owner != nullptr) {
      std::u16string flagged;
      System32ToSysnative(path, flagged);
      owner->SetNamedFlag(flagged.c_str(), kNamedFlagRepaired);
    }
    return kFixSettled;
  }
  // The scanner refused (not an infector, or no scanner): the repair never started.
  if (result < 0) return kFixNotStarted;
  return kFixNothingDone;
}

HRESULT CZorAvEngine::Cancel(DWORD) {
  state_.Set(kEngineCancelled);
  return kEngineCancelled;
}

// The identifier is the constant the assertion above ties to the engine table, so this answer and
// the table cannot drift apart.
HRESULT CZorAvEngine::GetClassId(CLSID* classId) {
  if (classId == nullptr) return E_INVALIDARG;
  *classId = kZorAvEngineClassId;
  return S_OK;
}

}  // namespace pellan3
