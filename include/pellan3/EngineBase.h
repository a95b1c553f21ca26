// The detection engine interface (IEngineBase), the engine task interface (IZorEngTask) that the
// engine task manager runs on its workers, the engine states and notification codes, and the
// table of the system's engines (ids, names, class identifiers). Slots count from 0 with
// QueryInterface first. An engine is called from dispatching threads (AddItem), workers
// (ProcessBatch, Cancel) and the monitor (Notify) at the same time and guards its own state;
// a task is run by one worker at a time.
#pragma once

#include <array>

#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;
struct IMainController;

inline constexpr IID IID_IEngineBase = winsim::MakeGuid("{E0CCA13B-E6A7-420E-8AA6-D5AC205B0191}");
inline constexpr IID IID_IZorEngTask = winsim::MakeGuid("{30B21BF3-EE60-4F7F-B25E-BD237B2E9DD0}");

// Engine states, changed only by an interlocked exchange (engines/EngineState.h).
enum EngineStateValue : DWORD {
  kEngineNotInitialised = 0,
  kEngineReady = 1,
  kEngineWorking = 2,
  kEngineCancelled = 3,  // a later "ready" does not replace it
  kEngineInitFailed = 4,
};

// Notify codes.
inline constexpr DWORD kNotifyFlush = 1;      // flush pending items now
inline constexpr DWORD kNotifyDrain = 2;      // flush now (the controller waits for the end)
inline constexpr DWORD kNotifyTick = 3;       // the task manager's one-second tick
inline constexpr DWORD kNotifyDropPending = 4;

// The object ReportItem hands an item's display path and file flag to (slot 0).
struct IItemReportSink {
  virtual HRESULT Report(LPCWSTR path, DWORD flag) = 0;
};

struct IEngineBase : IDsUnknown {
  // 0: IUnknown and IEngineBase give the object (reference added); else E_NOINTERFACE.
  // 1, 2: interlocked count; at 0 the engine destroys itself.
  // 3: SetProperty: E_NOTIMPL.
  // 4: GetProperty: E_NOTIMPL except where an engine answers counts (the decision engine id
  //    501, VT_UI4; engine 11 ids 500 busy VT_BOOL and 501 queued VT_UI4).
  // 5: called before Init when the configuration entry has "enable" set; answers 0.
  virtual HRESULT Enable() = 0;
  // 6: answers 0.
  virtual HRESULT Reserved6() = 0;
  // 7: keeps `owner` (no reference), loads what the engine needs, state 1 or 4. S_OK; E_FAIL
  //    when the engine cannot work; E_INVALIDARG for a null owner where the engine checks it.
  virtual HRESULT Init(IMainController* owner) = 0;
  // 8: cancels outstanding work, drops pending items, unloads, state 0. S_OK.
  virtual HRESULT Uninit() = 0;
  // 9: prepares an existing engine for a further scan with `owner`. S_OK.
  virtual HRESULT Reset(IMainController* owner) = 0;
  // 10: S_OK when the engine knows `name` (compared without regard to case); E_NOTIMPL
  //     otherwise. Numeric values are decimal.
  virtual HRESULT SetOption(LPCWSTR name, LPCWSTR value) = 0;
  // 11: offers one item; *pending is cleared first and set to 1 when the engine keeps the item
  //     (and its reference) to report later. 1 when the engine has no owner or is in state 0 or
  //     4; otherwise the engine's result.
  virtual HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) = 0;
  // 12: examines a batch on a worker thread and reports every item with OnEngineItemDone. 0 when
  //     examined, 1 when nothing was done.
  virtual HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) = 0;
  // 13: answers 0 (the script engine 2).
  virtual HRESULT Reserved13(DWORD argument) = 0;
  // 14: hands the item's display path and a flag of its file information to `sink`: the sink's
  //     result; E_INVALIDARG for null arguments.
  virtual HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) = 0;
  // 15: the engine's repair of an item it detected: 1 settled, 0 nothing done, 7 not started.
  virtual HRESULT Fix(IDSScanResultItem* item) = 0;
  // 16: stops the batch's outstanding work and sets state 3. 0 (some engines 3).
  virtual HRESULT Cancel(DWORD batchId) = 0;
  // 17: items kept and not yet handed to a task.
  virtual DWORD GetPendingCount() = 0;
  // 18: the engine state.
  virtual DWORD GetState() = 0;
  // 19: a notification (codes above). 0.
  virtual HRESULT Notify(DWORD code) = 0;
  // 20: writes the class identifier. S_OK; E_INVALIDARG for null.
  virtual HRESULT GetClassId(CLSID* classId) = 0;
  // 21: the engine id.
  virtual DWORD GetEngineId() = 0;
  // 22: the engine's constant name (may be null); the name followed by "." is its option prefix.
  virtual LPCWSTR GetEngineName() = 0;
};

struct IZorEngTask : IDsUnknown {
  // 0: IUnknown and IZorEngTask give the object; else E_NOINTERFACE.
  // 1, 2: interlocked count; at 0 the task releases its items and its engine and frees itself.
  // 3: SetProperty: E_NOTIMPL. 4: GetProperty: id 1 VT_UINT with the task's item count.
  // 5: the engine's id.
  virtual DWORD GetEngineId() = 0;
  // 6: the batch id handed to ProcessBatch and Cancel (0 for most engines).
  virtual DWORD GetBatchId() = 0;
  // 7: the engine's ProcessBatch with the task's items, whose references go to the engine; its
  //    result; E_FAIL without engine.
  virtual HRESULT Run() = 0;
  // 8: the engine's Cancel with the batch id; E_FAIL without engine.
  virtual HRESULT Cancel() = 0;
};

// The engine ids of tasks that help another task's run (a batch's fanned-out items): the first goes
// to the high-priority pool, the second to the low one (to the high one while the low pool has no
// workers); neither is timed as a run of its own.
inline constexpr DWORD kEngineIdHelper = 0;
inline constexpr DWORD kEngineIdLowHelper = 0xFFFFFFFF;
// The system's engines.
inline constexpr DWORD kEngineIdQueryFile = 1;
inline constexpr DWORD kEngineIdCloudQuery = 2;
inline constexpr DWORD kEngineIdEngine11 = 11;  // asked for busy/queued; no class of this system
inline constexpr DWORD kEngineIdEngine12 = 12;  // its record names the verdict; replaced on reuse
inline constexpr DWORD kEngineIdRho = 14;
inline constexpr DWORD kEngineIdVyx = 15;
inline constexpr DWORD kEngineIdCloudVyx = 16;
inline constexpr DWORD kEngineIdCloudApk = 20;
inline constexpr DWORD kEngineIdJol = 23;
inline constexpr DWORD kEngineIdLevelCorrect = 24;
inline constexpr DWORD kEngineIdCloudApkVyx = 29;
inline constexpr DWORD kEngineIdSmartDecision = 256;

struct EngineTableEntry {
  DWORD id;
  const char16_t* name;
  CLSID classId;
};

inline constexpr std::array<EngineTableEntry, 10> kEngineTable = {{
    {kEngineIdQueryFile, u"zor.queryfile", winsim::MakeGuid("{26453682-F7CF-45F4-87FD-B66627999ECF}")},
    {kEngineIdCloudQuery, u"zor.cloudquery", winsim::MakeGuid("{C9E69794-757C-4741-8FC3-D9C529BB0D67}")},
    {kEngineIdRho, u"zor.rho", winsim::MakeGuid("{361814D8-782D-4755-B9A9-98946F4495EE}")},
    {kEngineIdVyx, u"zor.vyx", winsim::MakeGuid("{253A1665-CD40-4DA4-A0C8-AF20C905DE50}")},
    // The cloud model engine reports the cloud APK engine's name.
    {kEngineIdCloudVyx, u"zor.apk", winsim::MakeGuid("{F93797BC-CC26-4D89-8233-DE5F5FC316D7}")},
    {kEngineIdCloudApk, u"zor.apk", winsim::MakeGuid("{B804A23C-B233-43E7-8CD6-34E4F5482EE1}")},
    {kEngineIdJol, u"zor.jol", winsim::MakeGuid("{F1A0D5DD-94F6-407C-9987-B686830B9598}")},
    {kEngineIdLevelCorrect, u"zor.levelcorrect", winsim::MakeGuid("{33F57920-ED7C-4289-BB2C-9453F7207A0D}")},
    {kEngineIdCloudApkVyx, u"zor.cloudavyx", winsim::MakeGuid("{B9BA9A45-66A9-41E4-B60D-14F4ED73ADAB}")},
    {kEngineIdSmartDecision, u"sd", winsim::MakeGuid("{C21927DF-2AD7-4ECA-84E4-3464D7E012A2}")},
}};

// The engine table's class identifier of `engineId`; null when the table has no such id.
constexpr const CLSID* EngineClassOf(DWORD engineId) {
  for (const EngineTableEntry& entry : kEngineTable) {
    if (entry.id == engineId) return &entry.classId;
  }
  return nullptr;
}

constexpr bool IsHelperEngine(DWORD engineId) {
  return engineId == kEngineIdHelper || engineId == kEngineIdLowHelper;
}

// True for engine ids whose tasks go to the task manager's high-priority pool.
constexpr bool IsHighPriorityEngine(DWORD engineId) {
  return engineId < 10 || engineId == kEngineIdCloudVyx || engineId == kEngineIdCloudApk;
}

}  // namespace pellan3
