// Test doubles of the smart-decision engine's tests: a scan-result item that keeps its whole
// verdict, its records (with owned texts) and its properties; file information with settable
// marks; a controller that hands out registered engines, records events, keeps named flags and
// lets a test answer the repair notice and the removal question; repair engines that log their
// calls; rule functions with scripted answers; and scripted outside services with a batch
// remover. Objects live on the test's stack. The call log is shared by a test's doubles; the
// controller's lists are guarded so a repair may run on another thread.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engines/DecisionServices.h"
#include "engines/RepairDriver.h"
#include "pellan3/EngineBase.h"
#include "pellan3/EnumItem.h"
#include "pellan3/MainController.h"
#include "pellan3/RuleFunc.h"
#include "support/item_doubles.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/engine_double.h"
#include "support/stack_double.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3::testing {

// What the doubles did, in order ("fix 14", "report 2", "event 1", ...).
using CallLog = std::vector<std::string>;

// Plays everything the decision engine talks to and exposes it as public fields: a test scripts
// answers before a call and reads the traces after it. The engine under test reaches repair
// engines and the rule function through the owner, reads records from the item and writes its
// verdict back into it. Repairs, events and batch runs append to one CallLog, so their order
// across doubles can be compared. Registered engines, items and the log are held as raw pointers
// and must outlive the calls; GetEngine alone adds a reference, for its caller.
class DecisionFileInfo final : public StackDouble<NeutralFileInfo> {
 public:
  DecisionFileInfo() : StackDouble(IID_IFileInfo) {}
  std::u16string path;
  LONG level = -1;
  LONG result = 0;
  DWORD markA = 0, markB = 0, snapshot = 0;
  std::u16string virusName;
  LPCWSTR GetPath() override { return path.c_str(); }
  LPCWSTR GetVirusName() override { return virusName.c_str(); }
  LONG GetSecLevel() override { return level; }
  LONG GetResult() override { return result; }
  DWORD GetValue68() override { return markA; }
  DWORD GetValue6C() override { return markB; }
  DWORD GetSnapshotFlag() override { return snapshot; }
};

// The fields are positional and may stop early: {14, 0x80} gives engine 14 with flags 0x80 and
// everything else 0 or empty, while {11, 0x100, 2001, 1, 90, u"Trojan.T"} also sets threat id
// 2001, kind 1, level 90 and the name. A new field belongs at the end, or the existing braces
// change their meaning.
struct RecordFacts {
  RecordFacts(DWORD engineId = 0, DWORD flags = 0, DWORD threatId = 0, DWORD kind = 0, DWORD level = 0,
             std::u16string name = {}, std::u16string description = {}, DWORD extra = 0)
      : engineId(engineId), flags(flags), threatId(threatId), kind(kind), level(level), name(std::move(name)),
        description(std::move(description)), extra(extra) {}
  DWORD engineId, flags, threatId, kind, level;
  std::u16string name, description;
  DWORD extra;
};

class DecisionItem final : public StackDouble<NeutralScanItem> {
 public:
  DecisionItem() : StackDouble(IID_IDSScanResultItem) {}
  // Frees whatever texts the records hold at the end, so code that replaces one must free the old
  // text and store one made by SysAllocString.
  ~DecisionItem() {
    for (auto& record : records_) {
      SysFreeString(record->threatName);
      SysFreeString(record->description);
    }
  }
  DecisionItem(const DecisionItem&) = delete;
  DecisionItem& operator=(const DecisionItem&) = delete;

  // Copies the facts, so a temporary will do. The returned pointer stays valid while more records
  // are added. A second record with the same engine id is accepted, but it can be reached only by
  // index, because the search by id stops at the first.
  EngineResultRecord* Add(const RecordFacts& facts) {
    auto record = std::make_unique<EngineResultRecord>();
    *record = EngineResultRecord{};
    record->size = sizeof(EngineResultRecord);
    record->engineId = facts.engineId;
    record->flags = facts.flags;
    record->threatId = facts.threatId;
    record->threatKind = facts.kind;
    record->level = facts.level;
    // An empty name still becomes an allocated empty string, not a null pointer.
    record->threatName = SysAllocString(facts.name.c_str());
    record->description = SysAllocString(facts.description.c_str());
    record->extraFlags = facts.extra;
    records_.push_back(std::move(record));
    return records_.back().get();
  }
  EngineResultRecord* Record(DWORD engineId) {
    for (auto& record : records_)
      if (record->engineId == engineId) return record.get();
    return nullptr;
  }

  // Item facts.
  std::u16string path;
  DWORD itemType = 1;
  // Borrowed, as is the enum item below: the getters return these pointers without adding a
  // reference.
  IFileInfo* fileInfo = nullptr;
  IZorEnumItem* enumItem = nullptr;
  // The verdict.
  LPCWSTR threatClass = nullptr;
  DWORD level = 0, fixFlags = 0, trustMark = 0, threatId = 0, detectedMark = 0;
  std::u16string name, description, note1, note2;
  // Properties: VT_BOOL values and texts by id.
  std::map<DWORD, VARIANT_BOOL> bools;
  // Kept apart from the boolean map, so the same id can be present in both.
  std::map<DWORD, std::u16string> texts;

  LPCWSTR GetPath() override { return path.c_str(); }
  DWORD GetItemType() override { return itemType; }
  IFileInfo* GetFileInfo() override { return fileInfo; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  // The out pointer is written on a miss too, as null. The miss answer 1 is not a failure code, so
  // callers have to compare with S_OK; SUCCEEDED would let it through.
  HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) override {
    *record = Record(engineId);
    return *record != nullptr ? S_OK : 1;
  }
  // Made for counting up from 0 until the answer is not S_OK. Past the end the out pointer is left
  // untouched, unlike in the search by id.
  HRESULT GetEngineResultAt(DWORD index, EngineResultRecord** record) override {
    if (index >= records_.size()) return 1;
    *record = records_[index].get();
    return S_OK;
  }
  // Keeps the pointer and not the text, unlike the name, description and notes, so the class
  // string must live as long as the item is read. Null means that no class was set.
  HRESULT SetThreatClass(LPCWSTR value) override { threatClass = value; return S_OK; }
  LPCWSTR GetThreatClass() override { return threatClass; }
  HRESULT SetThreatLevel(DWORD value) override { level = value; return S_OK; }
  DWORD GetThreatLevel() override { return level; }
  // This setter and the other text setters below copy into a string, so the argument must not be
  // null.
  HRESULT SetNote1(LPCWSTR text) override { note1 = text; return S_OK; }
  LPCWSTR GetNote1() override { return note1.c_str(); }
  HRESULT SetNote2(LPCWSTR text) override { note2 = text; return S_OK; }
  LPCWSTR GetNote2() override { return note2.c_str(); }
  HRESULT SetThreatName(LPCWSTR text) override { name = text; return S_OK; }
  LPCWSTR GetThreatName() override { return name.c_str(); }
  HRESULT SetThreatDesc(LPCWSTR text) override { description = text; return S_OK; }
  LPCWSTR GetThreatDesc() override { return description.c_str(); }
  HRESULT SetFixFlags(DWORD value) override { fixFlags = value; return S_OK; }
  DWORD GetFixFlags() override { return fixFlags; }
  HRESULT SetTrustMark(DWORD value) override { trustMark = value; return S_OK; }
  DWORD GetTrustMark() override { return trustMark; }
  HRESULT SetThreatId(DWORD value) override { threatId = value; return S_OK; }
  DWORD GetThreatId() override { return threatId; }
  HRESULT SetDetectedMark(DWORD value) override { detectedMark = value; return S_OK; }
  DWORD GetDetectedMark() override { return detectedMark; }
  // The variant's type picks the map. A null text is stored as an empty one, and types other than
  // these two are refused without storing anything.
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (value->vt == VT_BOOL) bools[id] = value->boolVal;
    else if (value->vt == VT_BSTR) texts[id] = value->bstrVal != nullptr ? value->bstrVal : u"";
    else return E_NOTIMPL;
    return S_OK;
  }
  // Booleans are looked up first, so an id set once as a flag and once as text answers with the
  // flag. A text answer is a fresh allocation that the caller frees. The variant is overwritten
  // without being cleared, so it should come in empty.
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (auto flag = bools.find(id); flag != bools.end()) {
      value->vt = VT_BOOL;
      value->boolVal = flag->second;
      return S_OK;
    }
    if (auto text = texts.find(id); text != texts.end()) {
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(text->second.c_str());
      return S_OK;
    }
    return E_NOTIMPL;
  }

 private:
  // Held through unique_ptr so that a record keeps its address when the vector grows; callers hold
  // on to those addresses.
  std::vector<std::unique_ptr<EngineResultRecord>> records_;
};

// An engine that repairs by script: Fix answers `fixResult` (after `beforeFix`, which a test may
// use to block or to cancel), ReportItem answers `reportResult`, property 503 the error text.
class RepairEngine final : public EngineSlots<StackDouble<IEngineBase>> {
 public:
  RepairEngine(DWORD id, CallLog* log) : EngineSlots(IID_IEngineBase), id(id), log(log) {}
  DWORD id;
  CallLog* log;
  DWORD fixResult = 1;
  HRESULT reportResult = S_OK;
  // Unset and empty differ: without a value the property is not implemented, while an empty text
  // is answered with S_OK.
  std::optional<std::u16string> errorText;
  std::function<void()> beforeFix;
  int cancels = 0;

  HRESULT GetProperty(DWORD property, VARIANT* value) override {
    if (property != kEnginePropRepairError || !errorText) return E_NOTIMPL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(errorText->c_str());
    return S_OK;
  }
  HRESULT ReportItem(IDSScanResultItem*, IItemReportSink*) override {
    log->push_back("report " + std::to_string(id));
    return reportResult;
  }
  // The hook runs before the entry is logged, so anything it logs itself comes first and a hook
  // that blocks holds the entry back. fixResult is passed on as it stands: the default 1 is what
  // tests see as a repair that worked, 0 as one that failed.
  HRESULT Fix(IDSScanResultItem*) override {
    if (beforeFix) beforeFix();
    log->push_back("fix " + std::to_string(id));
    return static_cast<HRESULT>(fixResult);
  }
  // Only counts. It does not interrupt a running Fix, so a test that needs this has to end the
  // beforeFix hook itself.
  HRESULT Cancel(DWORD) override {
    ++cancels;
    return S_OK;
  }
  HRESULT GetClassId(CLSID*) override { return E_NOTIMPL; }
  DWORD GetEngineId() override { return id; }
  LPCWSTR GetEngineName() override { return u"repair"; }
};

// Only two answers can be scripted, the white-file test and group entry 59. The rest give a fixed
// failure, S_FALSE or 0, so what a test gets from the rule functions can depend on those two
// alone. Both start as S_FALSE, which counts as success for SUCCEEDED, so it has to be told from
// S_OK by comparison.
class ScriptedRuleFunc final : public StackDouble<IRuleFunc> {
 public:
  ScriptedRuleFunc() : StackDouble(IID_IRuleFunc) {}
  HRESULT whiteAnswer = S_FALSE;   // IsSystemOrWhiteFile
  HRESULT groupAnswer = S_FALSE;   // CallGroupEntry59
  std::vector<std::u16string> whiteQueries;
  HRESULT IsSystemOrWhiteFile(LPCWSTR path, DWORD, DWORD) override {
    whiteQueries.emplace_back(path);
    return whiteAnswer;
  }
  HRESULT IsSystemDllOrDriver(LPCWSTR, LPWSTR, DWORD, DWORD) override { return E_FAIL; }
  HRESULT IsFileInXD(LPCWSTR, DWORD*) override { return E_FAIL; }
  HRESULT IsMd5InXD(const BYTE*, DWORD*, void*) override { return E_FAIL; }
  HRESULT CheckFileTrust(IDSScanResultItem*, DWORD*, ULONG_PTR, ULONG_PTR) override { return E_FAIL; }
  HRESULT QueryCloudA(IDSScanResultItem*, DWORD*) override { return E_FAIL; }
  HRESULT QueryCloudB(LPCWSTR, DWORD, DWORD, DWORD, DWORD*) override { return E_FAIL; }
  HRESULT GetFileTrustState(LPCWSTR, DWORD) override { return E_FAIL; }
  HRESULT IsInSystemFolder(LPCWSTR) override { return S_FALSE; }
  HRESULT DeleteCachedFiles(SmartCacheFileCallback, void*) override { return S_FALSE; }
  HRESULT CheckSigner(LPCWSTR) override { return S_FALSE; }
  ULONG_PTR CallGroupEntry79(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return 0; }
  HRESULT GetItemDigest(IDSScanResultItem*, BYTE*, LPWSTR, DWORD) override { return S_FALSE; }
  HRESULT CallGroupEntry59(ULONG_PTR, ULONG_PTR) override { return groupAnswer; }
};

// Stands where the controller would: it hands out what the test registered and notes what it is
// told. Init gives it to the engine under test, so it must live until that engine is released.
class DecisionOwner final : public StackDouble<IMainController> {
 public:
  explicit DecisionOwner(CallLog* log) : StackDouble(IID_IMainController), log(log) {}
  CallLog* log;
  std::map<DWORD, IEngineBase*> engines;
  // There is no folding of case or of folder aliases, so a test has to enter a name exactly as the
  // engine will ask for it.
  std::map<std::u16string, DWORD> namedFlags;  // keys as given
  IRuleFunc* ruleFunc = nullptr;
  // As the controller answers: kRecordStoreAdded, 0 when the store refused the record, E_FAIL
  // when the store could not be opened.
  HRESULT recordStoreAnswer = kRecordStoreAdded;
  // Holds the items in order of arrival, whatever the store was scripted to answer.
  std::vector<IDSScanResultItem*> stored;
  std::vector<std::pair<DWORD, IDSScanResultItem*>> done;
  std::vector<std::tuple<DWORD, DWORD, LONG_PTR>> events;
  // Answers the repair notice (engine id, notice) when set.
  std::function<void(DWORD, RepairNotice*)> onNotice;
  // Called with every event after it was recorded.
  std::function<void(DWORD, DWORD, LONG_PTR)> onEvent;
  // Called after each finished repair (event 2) with the item.
  std::function<void(IDSScanResultItem*)> onRepairEnded;
  ULONG_PTR token = 0;

  HRESULT QueueItem(IZorEngTask*) override { return S_OK; }
  HRESULT QueueItemSync(IZorEngTask*) override { return S_OK; }
  // Only notes the pointer: it neither takes a reference nor gives one back, so a test can judge
  // the engine's own counting.
  HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) override {
    std::lock_guard<std::mutex> guard(lock_);
    done.emplace_back(engineId, item);
    return S_OK;
  }
  HRESULT Reserved8(ULONG_PTR) override { return S_OK; }
  HRESULT QueryFileNow(IDSScanResultItem*, void*, DWORD, DWORD*) override { return 1; }
  // The out pointer is nulled before the search, so an unknown id leaves null together with
  // E_FAIL. A found engine gets one reference, which the caller has to release.
  HRESULT GetEngine(DWORD engineId, IEngineBase** engine) override {
    *engine = nullptr;
    auto found = engines.find(engineId);
    if (found == engines.end()) return E_FAIL;
    found->second->AddRef();
    *engine = found->second;
    return S_OK;
  }
  HRESULT CreateScanResultItem(IZorEnumItem*, DWORD, IDSScanResultItem**) override { return E_NOTIMPL; }
  HRESULT NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) override {
    {
      // The lock covers only the recording and is dropped before the callbacks run. A callback may
      // therefore call EventCodes or raise another event; with the mutex still held, that would
      // lock it twice on one thread.
      std::lock_guard<std::mutex> guard(lock_);
      events.emplace_back(code, wparam, lparam);
      log->push_back("event " + std::to_string(code));
    }
    if (onEvent) onEvent(code, wparam, lparam);
    // The notice is passed on by pointer, so what the callback writes into it is the answer the
    // sender reads after this call returns. The general onEvent callback has already run by then.
    if (code == kEventRepairNotice && onNotice) onNotice(wparam, reinterpret_cast<RepairNotice*>(lparam));
    if (code == kEventRepairEnded && onRepairEnded) onRepairEnded(reinterpret_cast<IDSScanResultItem*>(lparam));
    return S_OK;
  }
  IRuleFunc* GetRuleFunc() override { return ruleFunc; }
  // Flags accumulate: 0x80 followed by 0x2000 leaves 0x2080, and nothing can be cleared through
  // this call.
  HRESULT SetNamedFlag(LPCWSTR name, DWORD flags) override {
    namedFlags[name] |= flags;
    return S_OK;
  }
  // An unknown name reads as 0 with S_OK, and the lookup does not create an entry.
  HRESULT GetNamedFlag(LPCWSTR name, DWORD* flags) override {
    auto found = namedFlags.find(name);
    *flags = found != namedFlags.end() ? found->second : 0;
    return S_OK;
  }
  HRESULT GetValue(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetEnumCallback(IZorEnumCallback**) override { return E_NOTIMPL; }
  HRESULT OnItemFinished(DWORD, IDSScanResultItem*, DWORD, DWORD) override { return S_OK; }
  HRESULT GetSmartCacheHandle(HANDLE*) override { return E_FAIL; }
  HRESULT RemoveCachedItem(LPCWSTR) override { return S_OK; }
  HRESULT AddToRecordStore(IDSScanResultItem* item) override {
    stored.push_back(item);
    return recordStoreAnswer;
  }
  HRESULT SetPair(ULONG_PTR, ULONG_PTR) override { return S_OK; }
  ULONG_PTR GetPairValue() override { return token; }

  // The codes of the events so far.
  std::vector<DWORD> EventCodes() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DWORD> codes;
    for (auto& event : events) codes.push_back(std::get<0>(event));
    return codes;
  }

 private:
  std::mutex lock_;
};

// A removal engine that logs its batch and answers by script.
class ScriptedRemover final : public IBatchRemover, public IItemReportSink {
 public:
  explicit ScriptedRemover(CallLog* log) : log(log) {}
  CallLog* log;
  HRESULT locationAnswer = 0;
  HRESULT runAnswer = 0;
  // Without a value GetBatchStatus answers false and leaves the caller's variable alone.
  std::optional<DWORD> status;
  std::vector<std::u16string> reported, locations;
  std::vector<IDSScanResultItem*> batch;
  std::u16string runName, runText, runPath;

  HRESULT SetQuarantineLocation(LPCWSTR location) override {
    locations.emplace_back(location);
    return locationAnswer;
  }
  // The prefix lets the one list show which of the two calls was made, and in what order.
  HRESULT SetNewQuarantineLocation(LPCWSTR location) override {
    locations.push_back(u"new:" + std::u16string(location));
    return S_OK;
  }
  HRESULT BeginBatch() override {
    log->push_back("begin");
    return S_OK;
  }
  // The remover is its own sink, so what an engine reports during a batch ends up in this object's
  // reported list.
  IItemReportSink* ReportSink() override { return this; }
  HRESULT AddBatchItem(IDSScanResultItem* item) override {
    batch.push_back(item);
    return S_OK;
  }
  HRESULT RunBatch(LPCWSTR name, LPCWSTR text, LPCWSTR path) override {
    log->push_back("run");
    runName = name, runText = text, runPath = path;
    return runAnswer;
  }
  bool GetBatchStatus(DWORD* value) override {
    if (!status) return false;
    *value = *status;
    return true;
  }
  void Cancel() override {}
  // Path and flag are joined into one text: C:\a.exe with flag 0 becomes C:\a.exe#0. Only flags 0
  // to 9 come out as digits.
  HRESULT Report(LPCWSTR path, DWORD flag) override {
    reported.push_back(std::u16string(path) + u"#" + std::u16string(1, static_cast<char16_t>(u'0' + flag)));
    return S_OK;
  }
};

// Outside services by script; the remover handed out once is owned by the engine afterwards.
class ScriptedServices final : public IDecisionServices {
 public:
  explicit ScriptedServices(CallLog* log) : log(log) {}
  CallLog* log;
  bool rhoLoads = false, popupThere = false, popupFinds = false, popupRemoves = true;
  std::optional<std::u16string> infector;  // RhoFindsFileInfector's virus name
  DWORD rhoPasses = 0;
  std::vector<std::u16string> systemFiles;  // JudgeSystemFile says yes for these
  std::vector<std::u16string> judged, deleted, statRecords, rhoLoad;
  bool sfcProtected = false;
  int serverFlag = 0;
  std::vector<DWORD> irids, entDisabled;
  std::map<std::u16string, DWORD> hostAnswers;  // by item path
  int hostQuestions = 0;
  std::unique_ptr<ScriptedRemover> remover;  // handed out by CreateRemover (then null)
  int removerRequests = 0;

  // Assigns the list and does not append, so it always holds the two folders of the latest load,
  // engine folder first.
  bool LoadRhoScanner(LPCWSTR engineFolder, LPCWSTR accessFolder) override {
    rhoLoad = {engineFolder, accessFolder};
    return rhoLoads;
  }
  void CloseRhoScanner() override {}
  // virusName is written only on a hit; otherwise the caller's text stays as it was.
  bool RhoFindsFileInfector(LPCWSTR, std::u16string& virusName) override {
    if (!infector) return false;
    virusName = *infector;
    return true;
  }
  DWORD RhoRepairFile(LPCWSTR) override {
    log->push_back("rho repair");
    return rhoPasses;
  }
  bool PopupEngineProbe() override { return popupThere; }
  bool PopupEngineQuery(LPCWSTR) override { return popupFinds; }
  bool PopupEngineRemove(LPCWSTR) override {
    log->push_back("popup remove");
    return popupRemoves;
  }
  // Notes the path before looking it up, so judged shows that the question was asked even when the
  // answer is no. Case is ignored in the comparison.
  bool JudgeSystemFile(LPCWSTR path) override {
    judged.emplace_back(path);
    for (auto& file : systemFiles)
      if (winsim::EqualsNoCase(file, path)) return true;
    return false;
  }
  bool IsSfcProtected(IRuleFunc*, LPCWSTR) override { return sfcProtected; }
  int ServerListFlag() override { return serverFlag; }
  // With server flag 0 every id counts as listed. With flag 1 and irids holding only 2001, 2001 is
  // in and 2002 is not.
  bool IsInIrids(DWORD id) override {
    return serverFlag == 0 || std::find(irids.begin(), irids.end(), id) != irids.end();
  }
  bool IsEntDisabledRid(DWORD id) override {
    return std::find(entDisabled.begin(), entDisabled.end(), id) != entDisabled.end();
  }
  // Looks the item up by its exact path and answers 0 for one that was not scripted. The count
  // goes up either way.
  DWORD AskHostAboutRemoval(IMainController*, IDSScanResultItem* item) override {
    ++hostQuestions;
    auto found = hostAnswers.find(item->GetPath());
    return found != hostAnswers.end() ? found->second : 0;
  }
  // Ownership moves to the caller, so a second request gets null. A test that wants to inspect the
  // remover has to keep its raw pointer beforehand, and may use it only while the new owner keeps
  // the object alive.
  std::unique_ptr<IBatchRemover> CreateRemover() override {
    ++removerRequests;
    return std::move(remover);
  }
  // Nothing is deleted: the path is noted and success reported, so a file on the test machine
  // stays where it is.
  bool DeleteFile(LPCWSTR path) override {
    deleted.emplace_back(path);
    return true;
  }
  bool SendStatRecord(LPCWSTR record) override {
    statRecords.emplace_back(record);
    return true;
  }
};

}  // namespace pellan3::testing
