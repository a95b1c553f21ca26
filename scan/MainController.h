// CMainController, the object a host creates through the entry-point table to run scans: its
// interfaces (IMainController, IZorEnumCallback, IScriptController, and ICloudQueryOwner for the
// cloud engines: the cloud binding, smart-cache handles and the per-scan memory cache in front of
// the net query), its states, initialisation
// and un-initialisation, options and properties, host messages, direct engine use, the "windir"
// repair and the deep-scan service "vuridized".
//
// Thread-safety: Init, Uninit, SetCallback and UseEngineDirect are called by host threads while no
// scan runs and take no lock. Options are plain fields read without locks; the engine manager's
// option store has its own locks. Host messages may come from any thread: the callback lock
// serialises locked deliveries, the pause gate holds every delivery but the FindItem fast path.
// The cache look-ups of ICloudQueryOwner come from engine workers and library threads: the item
// cache lock serialises them (then the memory cache's own lock). The reference count is
// interlocked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/DispatchRuleMgr.h"
#include "config/EngCfg.h"
#include "config/EngineMgr.h"
#include "config/ScriptController.h"
#include "core/WideText.h"
#include "engines/CloudQueryOwner.h"
#include "engines/QueryExtensionOwner.h"
#include "engines/SmartCache.h"
#include "pellan3/CloudLibrary.h"
#include "pellan3/EngineBase.h"
#include "pellan3/EnumItem.h"
#include "pellan3/HostTable.h"
#include "pellan3/MainController.h"
#include "pellan3/PackageEnumerator.h"
#include "pellan3/ScanTarget.h"
#include "pellan3/StrongModeHost.h"
#include "scan/EngineTaskManager.h"
#include "scan/EmpCloudLog.h"
#include "scan/EnumeratorManager.h"
#include "scan/FixCheck.h"
#include "scan/ItemCache.h"
#include "scan/LargeFileHasher.h"
#include "scan/ProgressMeter.h"
#include "report/StatKillFail.h"
#include "report/UploadFile.h"
#include "report/UploadRuleLog.h"
#include "strongmode/StrongModeChecker.h"
#include "winsim/service.h"
#include "winsim/sync.h"
#include "winsim/thread.h"
#include "winsim/types.h"

namespace pellan3 {

class CRuleFuncImp;
class CSpyQuery;

// ---- States, modes and codes -------------------------------------------------------------------

inline constexpr LONG kCtrlStateNone = 0;        // constructed or un-initialised
inline constexpr LONG kCtrlStateReady = 1;       // initialised and idle
inline constexpr LONG kCtrlStateScanning = 10;
inline constexpr LONG kCtrlStateDirect = 20;     // direct engine use runs
inline constexpr LONG kCtrlStatePaused = 40;
inline constexpr LONG kCtrlStateStopping = 41;
inline constexpr LONG kCtrlStateFinished = 100;
inline constexpr LONG kCtrlStateFailed = -1;     // the last scan could not start its task manager

// How many items the scan thread lets be pending before it waits for the engines (WaitForItemRoom),
// and how long it waits while none is done before it goes on all the same.
inline constexpr LONG kItemsInFlightLimit = 4096;
inline constexpr DWORD kItemRoomPatienceMs = 5000;

inline constexpr LONG kCtrlModeNone = 0;
inline constexpr LONG kCtrlModeScan = 1;
inline constexpr LONG kCtrlModeDirect = 2;

// Initialisation results (also recorded as the calling thread's module error).
inline constexpr HRESULT kInitCloudLibraryNotBound = MakeHresult(0xE0840192u);
inline constexpr HRESULT kInitSmartCacheOrQueryEngine = MakeHresult(0xE0840193u);
inline constexpr HRESULT kInitSettingsNotLoaded = MakeHresult(0xE0840194u);
inline constexpr HRESULT kInitRuleFuncNotBound = MakeHresult(0xE0840196u);
inline constexpr HRESULT kInitEngineConfig = MakeHresult(0xE0840197u);
inline constexpr HRESULT kInitDispatchRules = MakeHresult(0xE0840198u);
inline constexpr HRESULT kInitOutOfMemory = MakeHresult(0xE0810002u);
inline constexpr HRESULT kInitDeepScanLibrary = MakeHresult(0xE081000Au);
// A scan-target record whose size word is too small.
inline constexpr HRESULT kBadTargetRecord = MakeHresult(0xE081000Cu);

// The deep-scan main service.
inline constexpr char16_t kDeepScanServiceName[] = u"vuridized";
inline constexpr char16_t kDeepScanServiceKey[] = u"System\\CurrentControlSet\\Services\\vuridized";
// The main-service program relative to the library's own file name ("deepscan" beside the
// library's folder).
inline constexpr char16_t kDeepScanMainProgram[] = u"..\\..\\deepscan\\RARuvi.exe";
inline constexpr DWORD kDeepScanDescriptionTextId = 12203;

// Message settings of "engsetting.ini" beside the host executable.
inline constexpr char16_t kEngSettingFile[] = u"..\\engsetting.ini";
inline constexpr char16_t kEngSettingMsgSection[] = u"Msg";

// ---- Process-wide host option blocks (entry slot 24) ------------------------------------------

// The option blocks slot 24 stores, one of each kind, handed unchanged to the cloud library by
// every initialisation. Written by the host before it creates controllers; not locked.
struct HostOptionBlocks {
  BYTE hostBlock[ENGLIB_HOST_BLOCK_SIZE] = {};  // kind 1
  MisKillInfoBlock misKillBlock = {};           // kind 4
  bool misKillBlockGiven = false;
  DWORD dwordOption = 0;                        // kind 5
};
// The process's blocks; at load the kind-4 block is fresh (size 792, tail 0 and -17).
HostOptionBlocks& ProcessHostOptionBlocks();

// The cloud library path the last initialisation bound (entry slot 38 looks for it); empty
// before. Thread-safe.
std::u16string LoadedCloudLibraryPath();

// When the environment variable "windir" is empty and "systemroot" is not, sets "windir" to
// "systemroot" (260 units each). Every initialisation runs it first.
void RepairWindirEnvironment();

// ---- The cloud seam ----------------------------------------------------------------------------

// What initialisation needs of the cloud communication binding, the smart cache and the file
// query engine, behind one interface the controller owns, so that the steps can be exercised
// before (and independently of) the real binding. Called from the controller's host threads.
class IControllerCloud {
 public:
  virtual ~IControllerCloud() = default;
  // Binds the cloud library at `libraryPath`: true when bound.
  virtual bool Load(LPCWSTR libraryPath) = 0;
  // Communication option `option` with `size` bytes at `value`.
  virtual void SetComOption(DWORD option, const void* value, DWORD size) = 0;
  // A new smart-cache handle for the block, 0 when none.
  virtual SmartCacheHandle SmartCacheCreate(const SmartCacheCreateBlock& block) = 0;
  virtual void SmartSetOption(SmartCacheHandle cache, DWORD option, DWORD value) = 0;
  // The handle's option `option`, 0 when it has none.
  virtual DWORD SmartGetOption(SmartCacheHandle cache, DWORD option) = 0;
  virtual void SmartCacheClose(SmartCacheHandle cache) = 0;
  // A new file-query engine (engine 1) with one reference, null when it cannot be made.
  virtual IEngineBase* CreateFileQueryEngine() = 0;
  // The cloud communication binding the engines query through once Load succeeded; null while
  // nothing is bound (and for bindings without one).
  virtual CSpyQuery* Client() { return nullptr; }
};

// The binding used when none is given: the real one over the cloud communication library
// (CControllerCloud, scan/ControllerCloud.h).
std::unique_ptr<IControllerCloud> MakeDefaultControllerCloud();

// ---- The controller ----------------------------------------------------------------------------


// The one cached fact intake keeps of a running process item (kind 1), read by property 1.
struct ProcessItemInfo {
  DWORD flags = 0;
  std::u16string hostText;
  std::u16string commandText;
};

// The sample uploader's notification entry: host message 110 (wparam, lparam), locked, through
// `controller` (a CMainController); 0 without one.
DWORD UploadNotifyCallback(ULONG_PTR wparam, LONG_PTR lparam, void* controller);

class CMainController final : public IMainController,
                              public IZorEnumCallback,
                              public IScriptController,
                              public ICloudQueryOwner,
                              public IQueryExtensionOwner,
                              public EngineTaskHost,
                              public ProgressMeterOwner,
                              public IEnumeratorEvents,
                              public ILargeFileHashObserver,
                              public IStrongModeHost {
 public:
  // Reference count 0 (Create hands out the first); state 0, every switch at its default; nothing
  // is loaded and no thread starts. `cloud` null: MakeDefaultControllerCloud().
  explicit CMainController(std::unique_ptr<IControllerCloud> cloud = nullptr);
  // Stops and joins a running scan first; does not call Uninit.
  ~CMainController();
  CMainController(const CMainController&) = delete;
  CMainController& operator=(const CMainController&) = delete;

  // A new controller with one reference (the host's); null when it cannot be made.
  static CMainController* Create(std::unique_ptr<IControllerCloud> cloud = nullptr);

  // ---- IUnknown / IDsUnknown ----
  // IID_IMainController and IID_IUnknown: the object with a reference; IID_ICloudQueryOwner and
  // IID_IQueryExtensionOwner: those faces with a reference; E_NOINTERFACE otherwise (the enumeration callback is
  // reached through GetEnumCallback only); E_POINTER for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // Destroys the controller (after stopping and joining a running scan) when the count reaches 0.
  ULONG Release() override;
  // Id 10 with VT_UINT: the host value, S_OK; E_INVALIDARG for null or another type; E_NOTIMPL
  // for other ids.
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  // Ids 1-6, 8, 9, 10 as the property table says: S_OK; E_INVALIDARG for null; E_NOTIMPL for
  // others (also id 1 for an unknown process and id 2 without a "codecspath").
  HRESULT GetProperty(DWORD id, VARIANT* value) override;

  // ---- IMainController (contracts in pellan3/MainController.h) ----
  HRESULT QueueItem(IZorEngTask* task) override;
  HRESULT QueueItemSync(IZorEngTask* task) override;
  HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) override;
  HRESULT Reserved8(ULONG_PTR argument) override;
  HRESULT QueryFileNow(IDSScanResultItem* item, void* callerData, DWORD flush, DWORD* pending) override;
  HRESULT GetEngine(DWORD engineId, IEngineBase** engine) override;
  HRESULT CreateScanResultItem(IZorEnumItem* enumItem, DWORD recordFlags, IDSScanResultItem** item) override;
  HRESULT NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) override;
  IRuleFunc* GetRuleFunc() override;
  HRESULT SetNamedFlag(LPCWSTR name, DWORD flags) override;
  HRESULT GetNamedFlag(LPCWSTR name, DWORD* flags) override;
  HRESULT GetValue(DWORD id, DWORD* value) override;
  HRESULT GetEnumCallback(IZorEnumCallback** callback) override;
  HRESULT OnItemFinished(DWORD engineId, IDSScanResultItem* item, DWORD sendMessage30, DWORD countAsDone) override;
  HRESULT GetSmartCacheHandle(HANDLE* handle) override;
  HRESULT RemoveCachedItem(LPCWSTR path) override;
  HRESULT AddToRecordStore(IDSScanResultItem* item) override;
  HRESULT SetPair(ULONG_PTR first, ULONG_PTR second) override;
  ULONG_PTR GetPairValue() override;

  // ---- IZorEnumCallback: item intake (scan/ItemIntake.cpp) ----
  // Takes the enumerator's reference to `item`: E_NOTIMPL for a recalled-on-access file (nothing
  // made or counted); E_OUTOFMEMORY; else the first dispatch's result. An item whose first
  // dispatch fails before anyone took it is finished at once (counted done and released), so no
  // scan waits for it.
  HRESULT OnFindItem(IZorEnumItem* item) override;
  // Enumerator messages to host messages and progress records; 1 while stopping, else 0.
  DWORD OnEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) override;
  HRESULT OnFindItem2(IZorEnumItem* item) override;

  // The item flags intake ORs into a new item's record.
  DWORD ComputeItemFlags(IDSScanResultItem* item);
  // True when the non-PE scan takes the file at `path` (switch on, extension listed, no excluded
  // prefix).
  bool IsNonPeScanItem(LPCWSTR path) const;
  // The process-item entry intake recorded for `processId`; false when there is none.
  bool FindProcessItem(DWORD processId, ProcessItemInfo* info);

  // ---- Engine results and finalisation (scan/ItemFinalisation.cpp) ----
  // 1 when the record store knows the item (the store check of finalisation), else 0.
  DWORD IsItemInRecordStore(IDSScanResultItem* item);
  // The upload-flag review of a finished item that is of neither upload source kind.
  void ReviewUploadFlag(IDSScanResultItem* item);
  // Every engine notified with 3 (the monitor's one-second tick drives the batch flushes).
  void EnginesControl3();

  // ---- EngineTaskHost (the task manager's owner face) ----
  void OnEngineTick() override;
  void MergeEngineTiming(const EngineTimingMap& local) override;
  // The aborted task's items are counted as finished (the task releases them with itself).
  void OnTaskAborted(IZorEngTask* task) override;
  void SetWorkingMode(int mode) override;
  void OnThreadEnd() override;

  // ---- ProgressMeterOwner ----
  // The item's enumerator's answer to property 1 (VT_BYREF item): its VT_UI4 value, else 0.
  DWORD GetItemProgress(IDSScanResultItem* item) override;
  DWORD PackageCount() override;
  DWORD LargeFileCount() override;

  // ---- IEnumeratorEvents ----
  // Start (phase 1) of type 1: the configuration's device-time counter; of type 3: every engine
  // notified (4 while stopping, else 2). Always message 11 (wparam type, lparam phase), locked.
  void OnEnumeratorEvent(DWORD phase, DWORD type) override;

  // ---- IScriptController ----
  // The engine manager's switch for the id when set; else the configured `enable`; else 1.
  int IsEngineEnabled(DWORD engineId) override;
  // Marks the dispatches of `item` running on the calling thread as handed on: they leave the
  // item to its new holder even when their rule fails.
  void NoteItemHandedOn(IDSScanResultItem* item) override;
  int GetOptionInt(const char16_t* key, int defaultValue) override;
  // Package collection: 0 taken, 1 not (switch off, no path, not below "generic.zip.maxsize",
  // excluded, or known to the record store, which marks the item trusted).
  HRESULT RememberItem(IDSScanResultItem* item) override;
  // Large-file collection: 0 taken (the item is held and marked discarded for the normal flow),
  // 1 not (switch off, hashing at once, or known to the record store: marked trusted).
  HRESULT RememberItemAlt(IDSScanResultItem* item) override;
  // Empties the large-file collection (releasing its items) and/or the package collection.
  HRESULT ClearScanMaps(bool largeFiles, bool packages);
  // Whether the cloud record store knows the file (by its path, size and time; under 100 MiB
  // also by its content's MD5).
  bool IsFileKnownToRecordStore(LPCWSTR path);
  // The passes; RunLargeFilePass answers 1 when it ran.
  DWORD RunLargeFilePass();
  void RunPackagePass();
  // The immediate repair step of a type-6 item that engine 11 judged: writes the outcome (3, 2,
  // 1 or 0) to the repair-state object of its enumeration item as property 4. S_OK; E_FAIL
  // without the repair face, an engine-11 result or type 6; E_INVALIDARG without a state object.
  HRESULT ReleaseAfterUse(IDSScanResultItem* item);
  // ILargeFileHashObserver: the hasher's block reports go out as enumeration messages.
  void OnHashProgress(DWORD message, DWORD wparam, void* record) override;
  std::vector<std::pair<std::string, LuaCFunction>> HostScriptFunctions() override;
  const CEngCfg* EngineConfig() override;

  // ---- Life (host entry slots 5-8) ----
  // The initialisation steps in order; 0 and state 1 on success. A failing step records its code
  // (and detail) as the calling thread's module error, traces it (operation = the code's low 16
  // bits, with the system's last error; not for the settings step) and answers it; the state
  // stays 0: kInitSettingsNotLoaded, kInitCloudLibraryNotBound, kInitSmartCacheOrQueryEngine,
  // kInitEngineConfig (detail = system error; 0 when the configuration lists no engine),
  // kInitDispatchRules, kInitRuleFuncNotBound, kInitDeepScanLibrary; kInitOutOfMemory (not
  // recorded). A null record counts as a record without a package path.
  HRESULT Init(const EngLibInitRecord* record);
  // Stops and joins a running scan, then closes the pause gate, the smart cache, releases the
  // rule functions, the engines, sets state 0 and removes the deep-scan service. S_OK.
  HRESULT Uninit();
  // Stores the host callback and its context (null: no delivery).
  void SetCallback(EngLibHostCallback callback, uintptr_t context);

  // ---- Options (host entry slots 9, 10) ----
  // Interprets the keys the controller keeps, then routes the option to the engine manager (and
  // the enumerators): the engine manager's result; the rows that are not routed answer their own.
  HRESULT SetOption(LPCWSTR key, LPCWSTR value);
  // The keys the controller answers itself (their third argument is the out value: a DWORD* for
  // "ds.engineOptions.scantype", "generic.scan_real_sysnative" and
  // "ds.engineOptions.IsSupportDelInnerPackageItem"; a BSTR* for
  // "engOptions.pellan3Log.EngStatTime_SysAlloc" and "ds.engineOptions.vyx_ext_filter"); every
  // other key: CEngineMgr::GetOption(key, buffer, (DWORD*)sizeOrOut).
  HRESULT QueryOption(LPCWSTR key, LPWSTR buffer, void* sizeOrOut) override;
  // The option's number (64-unit buffer), `defaultValue` when it does not answer.
  DWORD GetOptionDword(LPCWSTR key, DWORD defaultValue) override;
  // The option's text, empty when it does not answer (buffer of `units` units).
  std::u16string QueryOptionText(LPCWSTR key, DWORD units = 260);
  // Opens a smart-cache handle with the controller's cache options into *handle: 1 when one was
  // created, else 0 (*handle 0). Also ICloudQueryOwner's slot 4.
  DWORD OpenSmartCache(SmartCacheHandle* handle) override;

  // ---- ICloudQueryOwner (the other slots; contracts in engines/CloudQueryOwner.h) ----
  // The cloud binding's CSpyQuery; null while the cloud library is not bound.
  CSpyQuery* GetCloudClient() override;
  // Under the item cache lock: without file information or record 0 (nothing else happens).
  // Unless the record's item flags hold kItemFlagSkipItemCache, the memory cache first (requiring
  // a verdict with item flag kItemFlagRequireVerdict): a hit sets the item's trust mark (the
  // record's record-store value with the trust zone on, else 0), takes the level snapshot and
  // answers 0 with *found 0. Otherwise the smart cache on the main handle (redirection off for an
  // item read past it): its status and found value; a record it did not find goes into the memory
  // cache (when the memory cache was consulted). Without a bound client the smart cache answers 0.
  DWORD QueryItemCacheFirst(IDSScanResultItem* item, DWORD* found) override;
  // CMemCache::Put on the per-scan memory cache.
  void CacheItemRecord(DWORD itemType, const FileRecord* record) override;
  // Fills a large-file item's digests into its record: the MD5 field and the tagged text
  // "<sha1>..</sha1><sha256>..</sha256>" (upper-case hexadecimal); nothing for other items (package
  // members carry no digests until the package enumerator exists).
  void AppendDigestTags(IZorEnumItem* enumItem, FileRecord* record) override;
  // The size of a package member's content (its stream's Stat record, cbSize); 0 when unknown.
  static ULONGLONG QueryItemDataSize(struct IPackageItem* package);

  // ---- IQueryExtensionOwner (the cloud engines' query extension fields and rule-log lines) ----
  HRESULT BuildQueryExtFields(IDSScanResultItem* item) override;
  DWORD DrainRuleLog(std::u16string* text) override;
  // The rule log of the running scan.
  CUploadRuleLog& RuleLog() { return ruleLog_; }
  // The per-scan memory cache (emptied by both scan starts).
  const CMemCache& ItemCache() const { return itemCache_; }

  // ---- Host messages ----
  // The single road to the host callback: the callback's answer; 1 when the message was switched
  // off or throttled (and message 2 on the FindItem fast path); 0 without a callback.
  DWORD PostHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL locked) override;
  // Waits without time-out until the pause gate is signalled; at once when there is none.
  void WaitPauseGate();
  // On the scan thread: waits while kItemsInFlightLimit items are pending, so that the walk does
  // not run far ahead of the engines and hold a large folder's items in memory at once. Ends at a
  // stop, and gives up when no item was done for kItemRoomPatienceMs (never holds the walk for
  // good). Other threads go on at once.
  void WaitForItemRoom();

  // ---- IStrongModeHost (the strong-mode checker's view; QueryOption, GetOptionDword and
  // PostHostMessage above are its option and message slots) ----
  void HoldForStrongMode() override { AddRef(); }
  void ReleaseForStrongMode() override { Release(); }
  DWORD ActiveArkSetting() override { return switches_.activeArk; }
  DWORD AccessLibraryWorkingMode() override { return switches_.fsapiModeSet != 0 ? switches_.fsapiMode : 0; }
  bool HostComOption(DWORD option, const void** value, DWORD* size) override;

  // ---- Scan control (host entry slots 11-15, 43-46, 48; scan/ScanRun.cpp) ----
  // The plain scan (the two follow-up passes) on a new scan thread. 0 without effect while a scan
  // thread exists (state 10 or not); 0 started; E_FAIL when the thread cannot be created.
  HRESULT StartScan();
  // The full scan over copies of `records` on a new scan thread. 0 without effect while a scan
  // thread exists; kBadTargetRecord (no target kept) for a null record or one whose size is below
  // 20; E_FAIL when the thread cannot be created; 0 started. The scan state is set to 10 under
  // the controller lock before the thread runs, so a stop right after the start is not lost.
  HRESULT StartScanWithTargets(const ScanTargetRecord* const* records, DWORD count);
  // 10 or 20 -> 40: gate reset, task pools held; other states unchanged. 0.
  HRESULT Pause();
  // 40 -> 10 (mode 1) or 20 (mode 2): gate set, task pools released; other states unchanged. 0.
  HRESULT Resume();
  // State 41, gate set, the running parts told to stop (mode 1: the scan parts; else the
  // decision engine's cancel), mode 0.
  void Stop();
  // Enumerators stopped, task pools released and stopped (queued tasks released unrun, running
  // ones cancelled), engines told to drop pending work, the uploader's upload cancelled. 0.
  HRESULT StopScanParts();
  HRESULT StopDecisionEngine();
  // 1 when no item is pending, 0 when a stop ended the wait (engines flushed every 100 ms).
  DWORD WaitAllItemsDone();
  // Waits up to `ms` for itemsSettled_ (sleeps when there is no event).
  void WaitItemsSettled(DWORD ms);
  // The scan's engines by the targets' rules: created, given their options, initialised (51/52).
  void LoadScanModeEngines();
  HRESULT ApplyEngineParams(DWORD engineId, IEngineBase* engine);
  // The configured enumerator `enumeratorId` for `scanContent`, prepared and registered with the
  // progress meter; nothing when the configuration has no such enumerator.
  void AddScanTarget(DWORD enumeratorId, LPCWSTR scanContent, bool realSysNative);
  DWORD RunFrontScan();
  DWORD PrepareUploaders();
  DWORD FinishNetQueries();
  // The deferred re-query of the items the uploader holds: after the upload thread ended, items
  // of handled paths go to the host; the others are asked again in batches of 100 (waiting 30 s
  // after the last upload for the analysis, for a minute at most); a decisive answer (level not
  // -1 and outside 40..49) is copied in and the item goes to engine 11 or to the host; what is
  // left goes to the host at the end (released when stopping).
  void RequeryHeldItems();
  CUploadFile& Uploader() { return uploader_; }
  CStatKillFail& KillFailStats() { return killFail_; }
  // The deep-scan library's enumerator of `classId` ("..\deepscan.dll" beside this library,
  // loaded trusted) into *enumerator with a reference; a package enumerator (type 50) gets
  // "pkgenumerator.nolimit_maxtrajon" = "1" with `noLimit`. *enumerator is left as it was when the
  // library or its factory is missing or makes nothing; the library is then given back at once,
  // else it stays loaded (once) until Uninit.
  void CreatePackageEnumerator(IZorEnumerator** enumerator, bool noLimit, const CLSID& classId);
  // Gives back the deep-scan library load of the package enumerators (none may be left).
  void FreePackageEnumeratorModule();
  // The scan number of the last scan over targets (1001 for the process's first).
  DWORD ScanNumber() const { return scanNumber_; }
  // The process-wide scan counter: 1000 before the first scan over targets, then its number.
  static DWORD LastScanNumber();
  // The found count (items intake took), pending count, queued total and finished count.
  DWORD FoundCount() const { return foundCount_.load(); }
  LONG PendingCount() const { return pendingCount_.load(); }
  LONG QueuedTotal() const { return queuedTotal_.load(); }
  LONG FinishedCount() const { return finishedCount_.load(); }
  DWORD StopReason() const { return stopReason_; }
  // The engine timing text of the last scan over targets.
  std::u16string EngineTimingText();
  CEnumtorMgr& EnumeratorManager() { return enumMgr_; }
  CScanProgress& Progress() { return progress_; }
  // True while a scan thread exists (started and not yet joined).
  bool HasScanThread();
  // The stop-and-join hook of Uninit and Release: when a scan thread exists, Stop and wait for
  // it to end (never from the scan thread itself). Then no scan thread is left.
  void StopAndJoinScan();
  // Items straight to the smart-decision engine (engine 256). Null items or count 0: 0; without
  // the engine: 0; else the engine's batch repair result.
  HRESULT UseEngineDirect(IDSScanResultItem* const* items, DWORD count, DWORD flags, DWORD keepState);
  // Stores the reason (1 and 2 also stop the enumerators). 0.
  HRESULT SetStopReason(DWORD reason);
  // 101 (write the kill-failure statistics): 0; others E_NOTIMPL.
  HRESULT HostCommand(DWORD command);
  // The engine's configured description: E_INVALIDARG for null; the configuration's failure;
  // 0x8007007A with *size = length + 1 when too small; 0 copied.
  HRESULT GetEngineDesc(DWORD engineId, LPWSTR buffer, DWORD* size);
  // 1 added (a new name, non-null function), 0 refused.
  DWORD AddHostScriptFunction(const char* name, LuaCFunction function);
  DWORD IsEngine11Busy();
  DWORD CountEngineQueued();
  // *value = engine 11's statistic: 1 answered, 0 not.
  DWORD GetEngineStat(DWORD* value);
  // The statistics record text ("<totime=%u>...<mutime=%u>") of the last scan over targets: its
  // stage times, the items intake found and the event-3 totals.
  std::u16string FormatScanStats() const;

  // ---- The deep-scan service and the environment repair ----
  // 0 on Windows XP; else 1 only when the main-service program exists, is trusted and its
  // "FEATURE" resource lists "vuridized".
  static DWORD CanInstallMainService();
  static DWORD IsDeepScanMainTrusted();
  // Registers (or keeps) the service; 1 registered, 0 not.
  DWORD InstallMainService();
  // Deletes the registered service and closes both handles; the deletion's result.
  DWORD RemoveMainService();

  // ---- The process-wide stop flag of the strong-mode checker (suppresses message 305) ----
  static void SetStrongModeStop(bool stop);
  static bool IsStrongModeStop();

  // Test control: the dispatch rules' initialisation answers `code` instead of its own result
  // (S_OK: no fault). Process-wide.
  static void SetDispatchInitFault(HRESULT code);

  // ---- Read-outs ----
  LONG State() const { return state_.load(); }
  LONG Mode() const { return mode_.load(); }
  DWORD ScanFlags() const { return scanFlags_; }
  CEngineMgr& EngineManager() { return engineMgr_; }
  DWORD ProgressInterval() const { return progressInterval_; }
  DWORD FindItemSwitch() const { return findItemSwitch_; }
  DWORD OneEngFinishSwitch() const { return oneEngFinishSwitch_; }
  DWORD ItemFinishSwitch() const { return itemFinishSwitch_; }
  DWORD Message160Switch() const { return message160Switch_; }
  DWORD NonPeScanSwitch() const { return nonPeScan_; }
  const NoCaseStringSet& NonPeExtensions() const { return nonPeExtensions_; }
  const std::vector<std::u16string>& NonPeExcludedPrefixes() const { return nonPeExcluded_; }
  SmartCacheHandle MainSmartCache() const { return smartCache_; }
  DWORD CloudRecordStoreFlag() const { return cloudRecordStoreFlag_; }
  // The event-3 statistics: (first total, event count, second total).
  void EventTotals(DWORD* first, DWORD* count, DWORD* second) const;

  // ---- Switches read by the scan run, items and engines (the option table) ----
  struct Switches {
    DWORD pathFileNonPeFlag = 0;
    DWORD apkOnline = 0;
    DWORD vyxOnline = 0;      // cloud-model setting
    DWORD packagePass = 0;
    DWORD largeFilePass = 0;
    DWORD postScanFile = 0;
    LONGLONG zipMaxSize = 0x7FFFFFFFFFFFFFFFLL;
    DWORD killFailLog = 0;
    DWORD speedType = 1;
    std::u16string quarantine;
    std::u16string newQuarantine;
    DWORD fsapiModeSet = 0;
    DWORD fsapiMode = 0;
    DWORD trustZone = 1;
    DWORD handleUploadFlag = 1;
    LONG scanType = -1;
    DWORD realSysNative = 0;
    DWORD scanEmp = 0;
    DWORD scanDifference = 0;
    DWORD driverScanOnly = 0;
    DWORD frontScript = 0;
    DWORD fromCheck = 0;
    DWORD jolIgnoreExt = 0;
    DWORD jolMaxSizeIfIgnoreExt = 0;
    DWORD delInnerPackage = 0;
    DWORD xdQueryFlag = 0;
    DWORD noImmediateArk = 0;
    DWORD onFinishWaitDriverScan = 0;   // held for the strong-mode checker
    DWORD drvScanNoCheckSafeChecker = 0;  // held for the strong-mode checker
    DWORD sendStopByCallback = 0;
    DWORD empIgnoreTrust = 0;
    DWORD activeArk = 0;
    DWORD notDeleteIfRepairFail = 0;
    DWORD hostValue = 0;
  };
  const Switches& Settings() const { return switches_; }

  // The last-section-disk-full flag of direct engine use.
  DWORD LastSectionDiskFull() const { return lastSectionDiskFull_.load(); }

  // The process-wide flag "ds.engineOptions.g_bAlreadyRunDiffScan".
  static DWORD AlreadyRunDiffScan();

  // Test control: the next scan runs its task manager with `settings` instead of those of
  // "engsetting.ini" (null: the file again).
  void SetTaskSettingsOverride(const EngineTaskSettings* settings);

  // Test control: the scan run calls `empScan` for the emp scan instead of its own (null: its own
  // again), so a test steers what the step after it sees. Process-wide.
  using EmpScanFn = DWORD (*)(IMainController* owner, DWORD* ruleHit, DWORD* hostWantsAction);
  static void SetEmpScanOverride(EmpScanFn empScan);
  // Test control: forgets that the "prescan" stage once succeeded in the process, so the next scan
  // may run it again.
  static void ForgetPrescanDone();

  // ---- The emp scan (scan/EmpScan.cpp) ----
  // What one emp run keeps: whether the trust-removal question was asked and allowed, and the
  // record store it opened for removals.
  struct EmpRunState {
    bool asked = false;
    bool allowed = false;
    bool storeOpen = false;
    CXDInstance store;
  };
  // The emp scan over the deep-scan library's files: 1 when it reached the classification, else
  // 0. *ruleHit and *hostWantsAction (zeroed by the caller) become 1 when a rule hit and when the
  // host then answered message 300 with a non-zero value.
  DWORD RunEmpScan(DWORD* ruleHit, DWORD* hostWantsAction);
  // 1 when the rule functions find the file (its path, else its MD5) in the record store.
  DWORD IsInTrustStore(FileRecord* record);
  // 0 when the file must be left alone (no record, no skinned message box, the user kept the
  // trust), 1 when it stays black; asks once per run and removes the file's store entries.
  DWORD ConfirmTrustRemoval(FileRecord* record, EmpRunState* run);
  // The deep-scan library's rules over the black files (pairs by index): kill-list records for
  // the hits, then message 300. 1 when a rule hit.
  DWORD ApplyEmpRules(const std::vector<FileRecord*>& files, const std::vector<const EmpRecord*>& emps,
                      DWORD* hostWantsAction);

  // The pre-scan fix data (initialised by Init with this controller as its owner).
  const CFixCheck& FixCheck() const { return fixCheck_; }
  // The gray list of the emp cloud log and whether the running (or last) scan uses it.
  CEmpCloudLog& EmpLog() { return empLog_; }
  bool EmpLogOn() const { return empLogOn_.load(); }

 private:
  // The scan run (scan/ScanRun.cpp).
  static DWORD ScanThreadProc(LPVOID controller);
  static DWORD ScanTargetsThreadProc(LPVOID controller);
  DWORD RunScan();
  DWORD RunTargetsScan();
  // Starts the scan thread over `proc` with the state set to 10 under the controller lock; false
  // (state unchanged) when another thread exists or none can be made.
  HRESULT LaunchScanThread(LPTHREAD_START_ROUTINE proc);
  // The starts' check: true while a run goes on. A thread whose run has already reported its end
  // (and may still be inside the host's callback of message 40) refuses no start: the launch
  // hands its handle to the next run, which waits for it.
  bool ScanRunInProgress();
  // The first step of both thread bodies: waits for the thread of the run before, if it had not
  // yet returned when this run started.
  void JoinEndedScanThread();
  void FreeTargets();
  // Reads the task settings and starts the task manager: false when it cannot start.
  bool StartTaskManager();
  void StopTaskManagerAndQueues();
  // Notifies every engine: 4 (drop pending) while stopping, else 2 (flush now).
  void NotifyEnginesFlushOrDrop();
  // The large-file and package passes (their collections come with the passes themselves).
  void RunLargeFilePassStage(bool plainScan, DWORD startTick);
  void RunPackagePassStage(bool plainScan);
  void RecordStage(DWORD stage, DWORD milliseconds, DWORD count);
  // The finishing steps of a finished item (state 127).
  HRESULT FinaliseItem(DWORD engineId, IDSScanResultItem* item);
  // The item's pending line into the rule log (items with a result interface).
  void AddToRuleLog(IDSScanResultItem* item);
  // Counts an item as done: pending down, finished up.
  void CountItemDone();
  // Posts the task; when the pools refuse it during a scan, its items are counted as done (no
  // worker will report them). S_OK.
  HRESULT PostTaskCountingRefused(IZorEngTask* task, bool urgent);
  // Message 30 with the item (its reference passes to the host), or the item released when the
  // message is switched off or there is no callback.
  void HandItemToHost(DWORD engineId, IDSScanResultItem* item);
  // Runs the item's rule. When the rule fails and nobody took the item during it (no engine
  // accepted it, no give-back), the item is finished here: counted done and released.
  HRESULT DispatchOrFinish(IDSScanResultItem* item);

  HRESULT FailInit(HRESULT code, DWORD detail, bool trace);
  // Gives back the controller's reference to the file-query engine (un-initialising it first
  // when the engine manager never took it).
  void DropFileQueryEngine();
  void ReadMessageSettings();
  void ApplySpeedType(DWORD value);
  void CopyConfigurationNonPeSettings();
  HRESULT DeliverHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL locked);
  SC_HANDLE CreateDeepScanService(LPCWSTR commandLine, bool keyDeleted);

  // 1. Reference count.
  std::atomic<LONG> refCount_{0};
  // 2-5: strong-mode checker, uploaders, enumerator manager, task manager; the two strong-mode
  // option values are held in switches_.
  CStrongModeChecker strongModeChecker_;
  CUploadFile uploader_;
  CUploadRuleLog ruleLog_;
  // The kill-failure statistics of repair events 1 and 2 (on with "generic.log.kill.fail").
  CStatKillFail killFail_;
  // The countdown latch of synchronous cloud queries (the re-query's batches).
  CSynQuery queryLatch_;
  CEnumtorMgr enumMgr_;
  EngineTaskManager taskMgr_;
  std::unique_ptr<EngineTaskSettings> taskSettingsOverride_;
  // The controller lock: scan starts and the scan thread's handle.
  CRITICAL_SECTION controllerLock_;
  // 6. Engine manager.
  CEngineMgr engineMgr_;
  // 7. Rule-function object (one reference while set).
  CRuleFuncImp* ruleFunc_ = nullptr;
  // 9. Pause gate (manual reset; signalled while the controller may run).
  HANDLE pauseGate_ = nullptr;
  // 10. Scan number.
  DWORD scanNumber_ = 0;
  // 11. Callback lock, callback and context.
  CRITICAL_SECTION callbackLock_;
  std::atomic<EngLibHostCallback> callback_{nullptr};
  std::atomic<uintptr_t> callbackContext_{0};
  // 12. Mode.
  std::atomic<LONG> mode_{kCtrlModeNone};
  // 13. Target records (copies the controller owns) and their scan contents.
  std::vector<ScanTargetRecord> targets_;
  std::vector<std::u16string> targetData_;
  // 14. Scan thread handle (under the controller lock) and identifier (read by task posters on
  // any thread).
  HANDLE scanThread_ = nullptr;
  std::atomic<DWORD> scanThreadId_{0};
  // Set while a run has not yet reported its end (message 40).
  std::atomic<bool> runActive_{false};
  // The thread of a run that had reported its end but not yet returned when the next start came
  // (under the controller lock): the next run's thread waits for it before its first step.
  HANDLE endedScanThread_ = nullptr;
  std::atomic<DWORD> endedScanThreadId_{0};
  // 16. Engine configuration, dispatch rules, cloud binding.
  std::unique_ptr<CEngCfg> engCfg_;
  std::unique_ptr<CDispatchRuleMgr> dispatch_;
  std::unique_ptr<IControllerCloud> cloud_;
  // 17. Item cache lock (also guards the event-3 statistics).
  CRITICAL_SECTION itemCacheLock_;
  // 18. Smart-cache handle; file-query engine (one reference while set; the engine manager holds
  // another once registered).
  SmartCacheHandle smartCache_ = 0;
  IEngineBase* fileQueryEngine_ = nullptr;
  bool fileQueryEngineRegistered_ = false;  // the engine manager un-initialises it then
  DWORD cloudRecordStoreFlag_ = 0;
  // 19. State.
  std::atomic<LONG> state_{kCtrlStateNone};
  // 20. Pending count, queued total, finished count.
  std::atomic<LONG> pendingCount_{0};
  // Set when the last pending item is done, when the pending items fall to half of
  // kItemsInFlightLimit, or when a stop is asked: ends WaitAllItemsDone's and WaitForItemRoom's wait.
  HANDLE itemsSettled_ = nullptr;
  std::atomic<LONG> queuedTotal_{0};
  std::atomic<LONG> finishedCount_{0};
  std::atomic<DWORD> foundCount_{0};
  // Process items intake saw (kind 1), under their own lock.
  std::map<DWORD, ProcessItemInfo> processItems_;
  CRITICAL_SECTION processItemLock_;
  // 21. Item cache and the progress meter.
  CMemCache itemCache_;
  CScanProgress progress_{this};
  // The large-file pass's hashing flag and its hasher.
  std::atomic<bool> largeFileHashing_{false};
  CLargeFileHasher largeFileHasher_;
  // The pass lock and the two collections: packages by path without regard to case with their
  // collected flag; large-file paths (ordinal) and the collected items (one reference each).
  std::mutex passLock_;
  std::map<std::u16string, DWORD, winsim::LessNoCase> packages_;
  std::set<std::u16string> largeFilePaths_;
  std::vector<IDSScanResultItem*> largeFileItems_;
  // The emp log flag of the running scan (read by finalisation on engine threads) and the gray list
  // of the emp cloud log.
  std::atomic<bool> empLogOn_{false};
  CEmpCloudLog empLog_;
  // 22. Switches: scan flags word, non-PE scan switch, non-PE extensions and excluded prefixes.
  DWORD scanFlags_ = 0;
  DWORD nonPeScan_ = 0;
  NoCaseStringSet nonPeExtensions_;
  std::vector<std::u16string> nonPeExcluded_;
  // 23. Count file path ("dslc.dat" beside the library).
  std::u16string countFilePath_;
  // 26. Named-flag map (names without regard to case).
  std::map<std::u16string, DWORD> namedFlags_;
  CRITICAL_SECTION namedFlagLock_;
  // 27. The smart-decision engine while a direct use runs. Direct uses (finalisation workers
  // hand items over one by one) run one at a time under the direct-use lock: they share the
  // engine's repair state, the named-flag map they empty and the disk-full flag they set.
  std::atomic<IEngineBase*> directEngine_{nullptr};
  CRITICAL_SECTION directUseLock_;
  // The deep-scan library as loaded for package enumerators (their code lives in it): one load,
  // given back at un-initialisation.
  HMODULE packageEnumeratorModule_ = nullptr;
  // 29. Pre-scan fix data.
  CFixCheck fixCheck_;
  // 30. Statistics values (the statistics record, in its key order; written by the scan thread,
  // read by host threads) and the event-3 totals. The record's found count and event-3 values
  // are those counters themselves (their slots in the array stay 0).
  enum StatIndex { kStatTotal, kStatEnum, kStatFound, kStatQueryFirst, kStatQueryCount, kStatQueryThird,
                   kStatFrontScan, kStatFrontFix, kStatRequery, kStatTargets, kStatEngines, kStatNetQueries,
                   kStatCount };
  std::atomic<DWORD> stats_[kStatCount] = {};
  // Zeroes the statistics values, the found count and the event-3 totals (a scan's start).
  void ResetScanStats();
  DWORD eventFirstTotal_ = 0;
  DWORD eventCount_ = 0;
  DWORD eventSecondTotal_ = 0;
  // 31. Stop reason.
  DWORD stopReason_ = 0;
  // 33. Message settings.
  DWORD progressInterval_ = 100;
  std::atomic<DWORD> lastProgressTick_{0};
  DWORD findItemSwitch_ = 0;
  DWORD oneEngFinishSwitch_ = 0;
  DWORD itemFinishSwitch_ = 1;
  DWORD message160Switch_ = 0;
  // 34. Host script functions (names compared byte for byte) and the pair (under the named-flag
  // lock: engines and scripts write it from several workers).
  std::map<std::string, LuaCFunction> hostScriptFunctions_;
  ULONG_PTR pairFirst_ = 0;
  ULONG_PTR pairSecond_ = 0;
  // 35-38. Further switches of the option table.
  Switches switches_;
  DWORD prefixStageDone_ = 0;
  std::atomic<DWORD> lastSectionDiskFull_{0};
  // 37. Engine timing text and the running scan's timing map, under the timing lock.
  std::u16string engineTimingText_;
  EngineTimingMap engineTiming_;
  std::mutex timingLock_;
  // 39. Service control manager handle and "vuridized" service handle.
  SC_HANDLE serviceManager_ = nullptr;
  SC_HANDLE deepScanService_ = nullptr;
};

}  // namespace pellan3
