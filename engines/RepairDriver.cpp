/*
 * Repairs scanned items by asking the engine named in each of their records, heaviest fix flags
 * first. FixBatch orders a list, lets the host hold some items back, may run the removal engine
 * over the rest, and then repairs item by item through FixItemWithNotify. Flags the owner keeps as
 * carried out under an item's name are used to trim records that still wait, so record flags
 * change while a repair runs. Cancel works on two levels: a flag polled between steps and a call
 * on the engine currently published by SetCurrentEngine.
 */
#include "engines/RepairDriver.h"

#include <algorithm>
#include <map>

#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/SystemPaths.h"
#include "core/TextSearch.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/DecisionItemAccess.h"
#include "engines/ItemCategory.h"
#include "engines/ItemReport.h"
#include "engines/PostFilters.h"
#include "engines/VerdictMerge.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/RuleFunc.h"
#include "report/HostReportTexts.h"
#include "core/ModErrMgr.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kFlagStartupRepair = 0x2;
constexpr DWORD kFlagDisableAutorun = 0x10;
constexpr DWORD kFlagClear = 0x100;
constexpr DWORD kFlagRepairInPlace = 0x2000;
constexpr DWORD kFlagReplaceSystemFile = 0x8000;
// 0x8000, 0x2000 and 0x80 together; CheckRepairAttempt is satisfied by a single one of them.
constexpr DWORD kFlagsRepairAttempt = 0xA080;
constexpr DWORD kItemPropLoggedOnUser = kItemPropAsLoggedOnUser;
constexpr DWORD kEnumPropPath = 11;
constexpr DWORD kThreatIdNoCategoryText = 3002;

struct FixWeight {
  DWORD bit;
  DWORD weight;
};
// The order of entries does not matter, because GetFixWeight takes the maximum. The 0x0 entry can
// never match a bit test. Bits without an entry, such as 0x800, weigh 0, so a record with nothing
// else is still repaired, but last.
constexpr FixWeight kFixWeights[] = {
    {0x0, 0},    {0x1, 0},    {0x2, 500},   {0x4, 500},    {0x8, 500},    {0x10, 500},   {0x20, 500},  {0x40, 500},
    {0x80, 800}, {0x100, 500}, {0x200, 500}, {0x400, 500}, {0x2000, 900}, {0x8000, 1000}, {0x1000, 1500},
};

// The thread acts for the item as its logged-on user and past file-system redirection when the
// item asks for it, and is put back on every way out.
class ItemRepairScope {
 public:
  ItemRepairScope(IDSScanResultItem* item, IMainController* owner)
      : impersonation_(ItemBoolProperty(item, kItemPropLoggedOnUser) && owner != nullptr
                           ? reinterpret_cast<HANDLE>(owner->GetPairValue())
                           : nullptr),
        redirection_(WantsRedirectionOff(item)) {}
  ItemRepairScope(const ItemRepairScope&) = delete;
  ItemRepairScope& operator=(const ItemRepairScope&) = delete;

 private:
  // Declaration order counts: impersonation is set up first and undone last, so redirection is
  // restored while the thread still has the state set up for the item.
  CAutoImpersonateToken impersonation_;
  RedirectionOffScope redirection_;
};

void SetThreadError(DWORD code, DWORD detail) { CDSModErrMgr::Instance().SetThreadError(code, detail); }

// The name the controller keeps carried-out flags under: the SysNative form of a redirected
// system path, else the path.
std::u16string NameKeyOf(IDSScanResultItem* item) {
  const std::u16string path = TextOrEmpty(item->GetPath());
  std::u16string twin;
  if (System32ToSysnative(path.c_str(), twin) && !twin.empty()) return twin;
  return path;
}

// A failed lookup and a name without flags both give 0, which callers take as nothing to merge.
DWORD NamedFlags(IMainController* owner, const std::u16string& name) {
  DWORD flags = 0;
  if (owner->GetNamedFlag(name.c_str(), &flags) != S_OK) return 0;
  return flags;
}

// Needs the opening tag and a closing tag after it, then reads the leading digits in between.
// "<syserror>32x</syserror>" gives 32; a missing tag, an empty pair or a minus sign in front gives
// 0.
DWORD ParseTagNumber(LPCWSTR text, const char16_t* name) {
  const std::u16string open = winsim::FormatW(u"<%s>", name);
  const std::u16string close = winsim::FormatW(u"</%s>", name);
  const char16_t* start = WcsStrNoCase(text, open.c_str());
  if (start == nullptr) return 0;
  start += open.size();
  const char16_t* end = WcsStrNoCase(start, close.c_str());
  if (end == nullptr) return 0;
  unsigned long long value = 0;
  for (const char16_t* unit = start; unit < end && *unit >= u'0' && *unit <= u'9'; ++unit) {
    value = value * 10 + static_cast<unsigned>(*unit - u'0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the digits run;
    // numbers too large for a DWORD saturate.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFF;
  }
  return static_cast<DWORD>(value);
}

bool IsFolderItem(IDSScanResultItem* item) {
  if (item->GetItemType() != kItemTypeFolder) return false;
  const DWORD attributes = GetFileAttributesW(item->GetPath());
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test alone. A folder
  // that no longer exists therefore does not count as one, and RunRemoverBatch passes it to
  // FixItem.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path a batch is reported under: the item's own, else its enumeration item's property 11.
std::u16string BatchPathOf(IDSScanResultItem* item) {
  std::u16string path = TextOrEmpty(item->GetPath());
  if (!path.empty()) return path;
  if (IZorEnumItem* enumItem = item->GetEnumItem(); enumItem != nullptr) {
    winsim::Variant value;
    if (enumItem->GetProperty(kEnumPropPath, value.get()) == S_OK && value.type() == VT_BSTR)
      path = TextOrEmpty(value->bstrVal);
  }
  return path;
}

// Prefers the path of the file record, so items sharing a file share one host answer in FixBatch.
// Without either path the key is empty, and all such items share an answer too.
std::u16string HostKeyOf(IDSScanResultItem* item) {
  IFileInfo* info = item->GetFileInfo();
  const std::u16string path = info != nullptr ? TextOrEmpty(info->GetPath()) : std::u16string();
  return path.empty() ? TextOrEmpty(item->GetPath()) : path;
}

}  // namespace

// Weights do not add up: 0x2012 has bits of 900, 500 and 500 and weighs 900.
DWORD GetFixWeight(DWORD flags) {
  DWORD weight = 0;
  for (const FixWeight& entry : kFixWeights)
    if ((flags & entry.bit) != 0) weight = std::max(weight, entry.weight);
  return weight;
}

// The list holds the record pointers handed out by the item, not copies, so it must not be used
// beyond the item's life.
std::vector<EngineResultRecord*> BuildRepairList(IDSScanResultItem* item) {
  std::vector<EngineResultRecord*> list;
  if (item == nullptr) return list;
  for (DWORD index = 0;; ++index) {
    EngineResultRecord* record = nullptr;
    if (item->GetEngineResultAt(index, &record) != S_OK || record == nullptr) break;
    if (record->flags <= 1) continue;
    const DWORD weight = GetFixWeight(record->flags);
    // Inserting before the first strictly lighter entry keeps equal weights in item order. Flags
    // 0x10, 0x8000 and 0x4 weigh 500, 1000 and 500 and end up as 0x8000, 0x10, 0x4.
    auto at = std::find_if(list.begin(), list.end(),
                           [weight](EngineResultRecord* entry) { return GetFixWeight(entry->flags) < weight; });
    list.insert(at, record);
  }
  return list;
}

void MergeFixFlags(DWORD done, EngineResultRecord* const* records, size_t count) {
  for (size_t index = 0; index < count; ++index) {
    // A fresh copy for each record, because the steps below overwrite it as they cascade. With
    // 0x8000 done, flags 0xA110 shrink to 0x2100, then 0x100, then 0. A record can thus end with
    // nothing to do, so callers must test its flags again.
    DWORD d = done;
    DWORD f = records[index]->flags;
    if ((d & kFlagReplaceSystemFile) != 0) {
      f &= ~(kFlagReplaceSystemFile | kFlagDisableAutorun);
      d = kFlagRepairInPlace;
    }
    if ((d & kFlagRepairInPlace) != 0) {
      f &= ~(kFlagRepairInPlace | kFlagDisableAutorun);
      d = kFlagClear;
    }
    if ((d & f & kFlagClear) != 0) f &= ~kFlagClear;
    records[index]->flags = f;
  }
}

// Compares each item that has 0x2 with all the others, in both directions. An item carrying both
// 0x2 and 0x10 keeps its own 0x10 unless another item for the same entry also asks for 0x2. Items
// without an engine-11 record or the autorun interface take no part.
HRESULT MatchPendingFixItems(IDSScanResultItem* const* items, DWORD count) {
  if (items == nullptr || count == 0) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    EngineResultRecord* first = nullptr;
    if (!FindRecord(items[i], kEngineIdEngine11, &first) || (first->flags & kFlagStartupRepair) == 0) continue;
    ComPtr<IAutorunItem> entry;
    if (!QueryEnumItemInterface(items[i], IID_IAutorunItem, entry)) continue;
    for (DWORD j = 0; j < count; ++j) {
      EngineResultRecord* other = nullptr;
      if (j == i || !FindRecord(items[j], kEngineIdEngine11, &other)) continue;
      ComPtr<IAutorunItem> otherEntry;
      if (!QueryEnumItemInterface(items[j], IID_IAutorunItem, otherEntry)) continue;
      if (entry->GetRootKey() != otherEntry->GetRootKey()) continue;
      if (!winsim::EqualsNoCase(TextOrEmpty(entry->GetKeyPath()), TextOrEmpty(otherEntry->GetKeyPath()))) continue;
      if (!winsim::EqualsNoCase(TextOrEmpty(entry->GetValueName()), TextOrEmpty(otherEntry->GetValueName()))) continue;
      other->flags &= ~kFlagDisableAutorun;
    }
  }
  return S_OK;
}

std::u16string BuildFixReportText(IDSScanResultItem* item) {
  const DWORD category = GetItemCategory(item);
  LPCWSTR categoryText = nullptr;
  LPCWSTR actionText = nullptr;
  if (category == kCategoryClean || !GetCategoryDisplayStrings(item, category, &categoryText, &actionText, nullptr))
    return std::u16string();
  IFileInfo* info = item->GetFileInfo();
  // The level is narrowed to a signed byte, so 0xFF prints as -1, the same as an item without file
  // information.
  const int level = info != nullptr ? static_cast<signed char>(info->GetSecLevel()) : -1;
  const std::u16string shown = item->GetThreatId() == kThreatIdNoCategoryText ? std::u16string() : TextOrEmpty(categoryText);
  return winsim::FormatW(u"0=%s|1=%s|2=%d|", shown.c_str(), TextOrEmpty(actionText).c_str(), level);
}

void ParseRepairErrorText(LPCWSTR text, DWORD* sysError, DWORD* modeError) {
  *sysError = text != nullptr ? ParseTagNumber(text, u"syserror") : 0;
  *modeError = text != nullptr ? ParseTagNumber(text, u"modeerror") : 0;
}

// ---- CRepairDriver ----

CRepairDriver::~CRepairDriver() { SetCurrentEngine(nullptr); }

// The new engine gets its reference before it is published, so Cancel never finds a pointer the
// driver does not own. The old one is released after the lock is left, since a last Release may
// run the engine's destructor.
void CRepairDriver::SetCurrentEngine(IEngineBase* engine) {
  if (engine != nullptr) engine->AddRef();
  IEngineBase* old = nullptr;
  {
    _BaseModule::CAutoLocker guard(&lock_);
    old = currentEngine_;
    currentEngine_ = engine;
  }
  if (old != nullptr) old->Release();
}

DWORD CRepairDriver::Cancel() {
  // Set before the engine is looked up: when no engine is current at that moment, the repair loops
  // still stop at their next check.
  cancelled_.store(1);
  IEngineBase* engine = nullptr;
  {
    _BaseModule::CAutoLocker guard(&lock_);
    engine = currentEngine_;
    if (engine != nullptr) engine->AddRef();
  }
  // Cancelled outside the lock: the engine's own Cancel may take its time.
  if (engine != nullptr) {
    engine->Cancel(0);
    engine->Release();
  }
  return 1;
}

void CRepairDriver::SetQuarantineLocation(LPCWSTR location) { quarantineLocation_ = TextOrEmpty(location); }
void CRepairDriver::SetNewQuarantineLocation(LPCWSTR location) { newQuarantineLocation_ = TextOrEmpty(location); }

HRESULT CRepairDriver::FixItem(IDSScanResultItem* item, IItemReportSink* sink, const DecisionContext& context) {
  if (item == nullptr || context.owner == nullptr) return E_FAIL;
  ItemRepairScope scope(item, context.owner);
  const std::vector<EngineResultRecord*> list = BuildRepairList(item);
  // 1 is a success code, so RunRemoverBatch, which tests with FAILED, carries on with an item that
  // has nothing to repair.
  if (list.empty()) return 1;
  HRESULT lookup = S_OK;
  for (EngineResultRecord* record : list) {
    ComPtr<IEngineBase> engine;
    lookup = context.owner->GetEngine(record->engineId, engine.Receive());
    if (FAILED(lookup) || !engine) continue;
    HRESULT answer = engine->ReportItem(item, sink);
    // A replacement request is settled here: a category 1 item that passes the path test counts as
    // answered, and any other goes to the sink. Without a sink the request fails, and so does the
    // item.
    if (answer == kReportReplaceSystemFile) {
      if (GetItemCategory(item) == 1 && IsLpkOrUsp10OutsideSystemDir(item->GetPath()))
        answer = S_OK;
      else
        answer = sink != nullptr ? sink->Report(item->GetPath(), ReportFlagOfItem(item)) : E_INVALIDARG;
    }
    // Stricter than a FAILED test: a success code such as S_FALSE ends the item as well, and the
    // remaining engines are not asked.
    if (answer != S_OK) return E_FAIL;
  }
  return lookup;
}

DWORD CRepairDriver::FixItemWithNotify(IDSScanResultItem* item, const DecisionContext& context) {
  if (item == nullptr || context.owner == nullptr) return kFixFailed;
  // Covers every branch below, including the calls into the services and the engines. The branches
  // are tried in order and the first match decides, so a process item never reaches the pop-up or
  // product-file handling.
  ItemRepairScope scope(item, context.owner);
  if (item->GetItemType() == kItemTypeProcess) return FixProcessItem(item, context);
  if (ItemBoolProperty(item, kItemPropPopupSoftware))
    return context.services->PopupEngineRemove(item->GetPath()) ? kFixDone : kFixFailed;
  if (item->GetItemType() == kItemTypeProductFile && ItemBoolProperty(item, kItemPropProductAltered)) {
    const std::u16string path = TextOrEmpty(item->GetPath());
    const bool repaired = context.rhoLoaded && !path.empty() && context.services->RhoRepairFile(path.c_str()) > 0;
    // The delete is tried only when the scanner is not loaded or did not repair the file; the
    // conditional applies to the whole "or".
    return repaired || DeleteNonWhiteFile(item, context) ? kFixDone : kFixFailed;
  }
  return FixRecordsWithNotify(item, context);
}

DWORD CRepairDriver::FixProcessItem(IDSScanResultItem* item, const DecisionContext& context) {
  ComPtr<IEngineBase> engine;
  if (FAILED(context.owner->GetEngine(kEngineIdEngine11, engine.Receive())) || !engine) return kFixFailed;
  // Published only for the duration of Fix, so that Cancel can reach it. The local pointer keeps
  // its own reference, and without the engine the function returns before either event is sent.
  SetCurrentEngine(engine.Get());
  context.owner->NotifyEvent(kEventRepairStarts, 0, reinterpret_cast<LONG_PTR>(item));
  const DWORD result = static_cast<DWORD>(engine->Fix(item));
  SetCurrentEngine(nullptr);
  context.owner->NotifyEvent(kEventRepairEnded, result, reinterpret_cast<LONG_PTR>(item));
  return result;
}

bool CRepairDriver::DeleteNonWhiteFile(IDSScanResultItem* item, const DecisionContext& context) {
  const std::u16string path = TextOrEmpty(item->GetPath());
  if (path.empty()) return false;
  IRuleFunc* ruleFunc = context.owner->GetRuleFunc();
  // Deleted only when the white check could be made and said "not white".
  if (ruleFunc == nullptr || ruleFunc->IsSystemOrWhiteFile(path.c_str(), 1, 0) != S_FALSE) return false;
  return context.services->DeleteFile(path.c_str());
}

// Only records a fact for RepairAttempted and does not influence the repair. Once set, the mark
// stays until the next FixBatch.
void CRepairDriver::CheckRepairAttempt(DWORD engineId, DWORD flags, LPCWSTR path, const DecisionContext& context) {
  if (!context.scanFlagBit || engineId == kEngineIdEngine11 || engineId == kEngineIdEngine12) return;
  IRuleFunc* ruleFunc = context.owner != nullptr ? context.owner->GetRuleFunc() : nullptr;
  if (ruleFunc == nullptr || (flags & kFlagsRepairAttempt) == 0) return;
  // The group list's test answering "listed" (entry 59 non-zero) marks the attempt.
  if (ruleFunc->CallGroupEntry59(reinterpret_cast<ULONG_PTR>(path), 1) == S_OK) repairAttempted_.store(1);
}

DWORD CRepairDriver::FixRecordsWithNotify(IDSScanResultItem* item, const DecisionContext& context) {
  IMainController* owner = context.owner;
  // Worked out once, so the lookup before the loop and those after each repair use the same key.
  const std::u16string nameKey = NameKeyOf(item);
  const std::u16string path = TextOrEmpty(item->GetPath());
  std::vector<EngineResultRecord*> list;
  const DWORD done = NamedFlags(owner, nameKey);
  for (EngineResultRecord* record : BuildRepairList(item)) {
    if (done != 0) MergeFixFlags(done, &record, 1);
    // Tested again because merging may have removed everything BuildRepairList saw. The order
    // still follows the weights from before the merge.
    if (record->flags > 1) list.push_back(record);
  }

  // Stands when no record is left to repair: an item whose work was already carried out counts as
  // done.
  DWORD result = kFixDone;
  for (size_t index = 0; index < list.size(); ++index) {
    EngineResultRecord* record = list[index];
    if (cancelled_.load() != 0) {
      result = kFixCancelled;
      break;
    }
    // Records further down the list may have been emptied by the merge after an earlier repair.
    if (record->flags <= 1) continue;
    ComPtr<IEngineBase> engine;
    if (FAILED(owner->GetEngine(record->engineId, engine.Receive())) || !engine) {
      result = kFixFailed;
      break;
    }
    SetCurrentEngine(engine.Get());
    owner->NotifyEvent(kEventRepairStarts, 0, reinterpret_cast<LONG_PTR>(item));
    CheckRepairAttempt(record->engineId, record->flags, path.c_str(), context);
    // Lives on this stack frame, so a listener may use it only during the event. It starts
    // unhandled; if a listener sets handled, its result replaces the engine's and Fix is not
    // called.
    RepairNotice notice{sizeof(RepairNotice), item, owner, 0, 0, 0};
    owner->NotifyEvent(kEventRepairNotice, record->engineId, reinterpret_cast<LONG_PTR>(&notice));
    result = notice.handled != 0 ? notice.result : static_cast<DWORD>(engine->Fix(item));
    record->repairResult = result;
    SetCurrentEngine(nullptr);
    owner->NotifyEvent(kEventRepairEnded, result, reinterpret_cast<LONG_PTR>(item));

    if (result == kFixFailed) {
      winsim::Variant errorText;
      if (engine->GetProperty(kEnginePropRepairError, errorText.get()) == S_OK && errorText.type() == VT_BSTR) {
        DWORD sysError = 0, modeError = 0;
        ParseRepairErrorText(errorText->bstrVal, &sysError, &modeError);
        // The module error becomes the thread's code and the system error its detail; a number
        // missing from the text is passed as 0.
        SetThreadError(modeError, sysError);
      }
      // A failed record does not stop the item: the next engine still gets its turn, and flags are
      // not merged for this one. The function answers with the result of the last record tried.
      continue;
    }
    if (index + 1 < list.size()) {
      // Read again because the repair may have added flags. If 0x8000 is now listed, a waiting
      // record with 0x2010 drops to 0 and is skipped at the top of the loop.
      const DWORD carriedOut = NamedFlags(owner, nameKey);
      if (carriedOut != 0) MergeFixFlags(carriedOut, list.data() + index + 1, list.size() - index - 1);
    }
  }
  return result;
}

bool CRepairDriver::PrepareRemover(const DecisionContext& context) {
  // Created on first use and kept for later batches; after a failed creation the next batch tries
  // again.
  if (!remover_) remover_ = context.services->CreateRemover();
  if (!remover_) {
    SetThreadError(kErrNoRemovalEngine, 0);
    return false;
  }
  // The locations go with every batch, so a location changed between batches is not lost.
  if (!quarantineLocation_.empty() && remover_->SetQuarantineLocation(quarantineLocation_.c_str()) != 0) {
    SetThreadError(kErrBadBatch, 0);
    return false;
  }
  if (!newQuarantineLocation_.empty()) remover_->SetNewQuarantineLocation(newQuarantineLocation_.c_str());
  return true;
}

DWORD CRepairDriver::FixBatch(IDSScanResultItem* const* items, DWORD count, DWORD flags, const DecisionContext& context) {
  // Cleared before the arguments are checked, so even a refused call resets both flags. A Cancel
  // that came before this point does not affect the batch.
  cancelled_.store(0);
  repairAttempted_.store(0);
  if (context.owner == nullptr || items == nullptr || count == 0) {
    SetThreadError(kErrBadBatch, 0);
    return kFixFailed;
  }
  const bool batchMode = (flags & kFixBatchUseRemover) != 0;
  if (batchMode && !PrepareRemover(context)) return kFixFailed;
  if (cancelled_.load() != 0) return kFixCancelled;

  // Processes go first, and so do product files that neither open the list nor follow a process.
  std::vector<IDSScanResultItem*> list;
  for (DWORD index = 0; index < count; ++index) {
    IDSScanResultItem* item = items[index];
    if (item == nullptr) continue;
    const DWORD type = item->GetItemType();
    // Neighbours are looked up in the caller's array, not in the list being built. Process P,
    // product file F, start-up entry S and product file G come out as G, P, F, S: F follows a
    // process and stays behind, G follows S and goes to the front. Front items end up in reverse
    // order.
    const bool front = type == kItemTypeProcess ||
                       (type == kItemTypeProductFile && index != 0 && items[index - 1] != nullptr &&
                        items[index - 1]->GetItemType() != kItemTypeProcess);
    if (front)
      list.insert(list.begin(), item);
    else
      list.push_back(item);
  }

  // Items of threat 2027 go only where the host says (one answer per path within the call).
  bool leftOther = false, stored = false;
  std::map<std::u16string, DWORD> answers;
  for (auto at = list.begin(); at != list.end();) {
    IDSScanResultItem* item = *at;
    if (item->GetThreatId() != kThreatIdAskHost) {
      ++at;
      continue;
    }
    const std::u16string key = HostKeyOf(item);
    auto known = answers.find(key);
    // The host is asked only for a key not seen before in this call. Keys compare exactly, so
    // paths differing in letter case are asked about separately.
    const DWORD answer = known != answers.end()
                             ? known->second
                             : answers.emplace(key, context.services->AskHostAboutRemoval(context.owner, item)).first->second;
    if (answer == kHostAnswerRepair) {
      ++at;
      continue;
    }
    if (answer == kHostAnswerRecordStore) {
      // Ends the whole call before any repair has begun, though items stored earlier in this loop
      // stay stored.
      if (context.owner->AddToRecordStore(item) != kRecordStoreAdded) return kFixFailed;
      stored = true;
    } else {
      leftOther = true;
    }
    at = list.erase(at);
  }
  // With nothing left to repair, an item the host held back outweighs a stored one: one of each
  // answers cancelled. A list of null items only answers failed. While other items remain, neither
  // flag affects the result.
  if (list.empty()) return leftOther ? kFixCancelled : stored ? kFixDone : kFixFailed;

  if (batchMode) {
    const DWORD taken = RunRemoverBatch(list, context);
    if (taken != kFixDone) return taken;
  }
  return RepairEach(items, count, list, context);
}

// Answers kFixDone when the per-item repair is to follow; otherwise the batch's final result.
DWORD CRepairDriver::RunRemoverBatch(const std::vector<IDSScanResultItem*>& list, const DecisionContext& context) {
  remover_->BeginBatch();
  for (IDSScanResultItem* item : list) {
    // Passed over for the removal engine only; RepairEach still gets the full list.
    if (item->GetItemType() == kItemTypeProcess || IsFolderItem(item)) continue;
    const HRESULT fixed = FixItem(item, remover_->ReportSink(), context);
    remover_->AddBatchItem(item);
    if (FAILED(fixed)) {
      SetThreadError(kErrBatchStepFailed, 0);
      return kFixFailed;
    }
  }
  // FixBatch has already returned for an empty list, so there is a first item. After the
  // reordering it stands for the whole batch: its threat name, report text and path are passed on,
  // and the batch runs under its scope.
  IDSScanResultItem* first = list.front();
  const std::u16string path = BatchPathOf(first);
  if (cancelled_.load() != 0) return kFixCancelled;
  DWORD answer = 0;
  {
    ItemRepairScope scope(first, context.owner);
    const std::u16string report = BuildFixReportText(first);
    answer = static_cast<DWORD>(remover_->RunBatch(first->GetThreatName(), report.c_str(), path.c_str()));
  }
  if (answer != 0) {
    DWORD status = 0;
    if (remover_->GetBatchStatus(&status)) batchStatus_.store(status);
    SetThreadError(kErrBatchStepFailed, 0);
    return kFixFailed;
  }
  batchStatus_.store(0);
  return kFixDone;
}

DWORD CRepairDriver::RepairEach(IDSScanResultItem* const* items, DWORD count, const std::vector<IDSScanResultItem*>& list,
                                const DecisionContext& context) {
  if (cancelled_.load() != 0) return kFixCancelled;
  // Must come before the first repair: a record left without flags above 1 no longer enters its
  // item's repair list.
  MatchPendingFixItems(items, count);
  DWORD kept = 0;
  size_t tried = 0, countedApart = 0;
  bool productFileRepaired = false;
  for (IDSScanResultItem* item : list) {
    if (cancelled_.load() != 0) break;
    // After a product file only start-up entries are still repaired.
    if (productFileRepaired && item->GetItemType() != kItemTypeStartupEntry) continue;
    const DWORD result = FixItemWithNotify(item, context);
    // A failed or cancelled item ends the batch, and the items after it are not touched.
    if (result == kFixFailed || result == kFixCancelled) return result;
    ++tried;
    if (item->GetItemType() == kItemTypeProductFile) productFileRepaired = true;
    if (result == kFixCountedApart) {
      ++countedApart;
    } else if (result >= 2 && result <= 5) {
      // The highest conditional result wins and a plain 1 leaves it alone: 1, 3, 2 answer 3. A
      // code above 7 replaces whatever was kept, and a later 2 to 5 cannot lower it.
      kept = std::max(kept, result);
    } else if (result > kFixCountedApart) {
      kept = result;
    }
  }
  // A cancel that arrives during the last item still turns the whole answer into cancelled.
  if (cancelled_.load() != 0) return kFixCancelled;
  // Only when every item tried was counted apart: 7 and 7 answer 7, while 7 and 1 answer 1.
  if (tried > 0 && countedApart == tried) return kFixCountedApart;
  return kept != 0 ? kept : kFixDone;
}

}  // namespace pellan3
