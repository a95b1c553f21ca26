// The controller's scan run: the two starts, their scan thread with every stage in order, the
// engines a scan's targets need, targets becoming enumerators, pause, resume and stop, and the
// wait until no item is pending.
#include <algorithm>
#include <set>

#include "config/BlackWhiteRuleTypes.h"
#include "config/RuleFunc.h"
#include "config/ScriptEnv.h"
#include "core/CheckerLibrary.h"
#include "core/FsapiBinding.h"
#include "core/LocalisedTexts.h"
#include "core/Locks.h"
#include "core/PerfAdapter.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "core/Wow64Helper.h"
#include "engines/SmartDecisionEngine.h"
#include "report/SpyQuery.h"
#include "report/StatsRegistry.h"
#include "scan/ExternItem.h"
#include "scan/FrontFix.h"
#include "repair/Quarantine.h"
#include "scan/MainController.h"
#include "scan/SharedAllocation.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"
#include "winsim/thread.h"
#include "winsim/time.h"

namespace pellan3 {

namespace {

// Every scan over targets takes the next number; the process's first is 1001.
std::atomic<LONG> g_scanCounter{1000};
// The last "prescan" stage result of the process (0 until it once succeeds).
std::atomic<DWORD> g_prescanDone{0};
// The front scan runs once per process.
std::atomic<bool> g_frontScanDone{false};
std::mutex g_frontScanLock;
// A test's stand-in for the emp scan (null: the run's own).
std::atomic<CMainController::EmpScanFn> g_empScanOverride{nullptr};

// The host checker's emp stage at which the scan run leaves out the prescan stage and the
// strong-mode checker.
constexpr DWORD kEmpStageSkipsPreparation = 3;

constexpr UINT kTextCheckingHosts = 12153;
constexpr UINT kTextCheckingNetwork = 12154;
constexpr UINT kTextInitialisingRules = 12156;

constexpr DWORD kMessageLargeFilePassDone = 151;
constexpr DWORD kMessagePackagePassDone = 121;
constexpr DWORD kMessageEmpEnded = 306;

constexpr DWORD kScanFlagUploads = 0x80;
constexpr DWORD kScanFlagRuleLog = 0x4000;

// Stage numbers of the statistics registry.
enum ScanStage : DWORD {
  kStageFront = 1,
  kStageTargets = 2,
  kStageEngines = 3,
  kStageEnumeration = 4,
  kStageEnumerationDone = 5,
  kStageLargeFiles = 6,
  kStagePackages = 7,
  kStageRequery = 8,
  kStageNetQueries = 9,
  kStageTotal = 10,
  kStagePlainTotal = 11,
};

// The working mode of the low-level access library, when it is bound and offers the entry.
void SetAccessWorkingMode(int mode) {
  if (auto set = CFSAPIHelperExtend::Instance().SetWorkingMode()) set(mode);
}

// Runs `export` of the front-scan module `relative` (beside this library) when it loads trusted:
// its answer, 0 when it did not run.
DWORD RunFrontScanModule(const char16_t* relative) {
  const std::u16string path = SelfModuleRelativePath(relative);
  if (path.empty()) return 0;
  HMODULE module = LoadModuleTrusted(path.c_str());
  if (module == nullptr) return 0;
  DWORD answer = 0;
  using FixFunction = DWORD (*)();
  if (auto fix = reinterpret_cast<FixFunction>(GetProcAddress(module, "FixImageAndHostDeep"))) answer = fix();
  FreeLibrary(module);
  return answer;
}

bool NativeX86OrX64() { return CWow64Helper::Instance().isX86OrX64 != FALSE; }

}  // namespace

DWORD CMainController::LastScanNumber() { return static_cast<DWORD>(g_scanCounter.load()); }

// ---- Starts ------------------------------------------------------------------------------------

bool CMainController::HasScanThread() {
  EnterCriticalSection(&controllerLock_);
  bool exists = false;
  if (scanThread_ != nullptr) {
    // A run that has ended leaves its handle for the next start or the join hook to close.
    if (WaitForSingleObject(scanThread_, 0) == WAIT_OBJECT_0) {
      CloseHandle(scanThread_);
      scanThread_ = nullptr;
      scanThreadId_ = 0;
    } else {
      exists = true;
    }
  }
  LeaveCriticalSection(&controllerLock_);
  return exists;
}

bool CMainController::ScanRunInProgress() {
  // The host may start the next scan as soon as it has message 40, while the thread that posted
  // it is still returning (the message is synchronous, and may be handled on that very thread).
  return HasScanThread() && runActive_.load();
}

void CMainController::JoinEndedScanThread() {
  EnterCriticalSection(&controllerLock_);
  HANDLE ended = endedScanThread_;
  endedScanThread_ = nullptr;
  LeaveCriticalSection(&controllerLock_);
  if (ended == nullptr) return;
  // Its last steps (the access library's working mode back to 0) come before this run's first.
  WaitForSingleObject(ended, INFINITE);
  CloseHandle(ended);
  endedScanThreadId_ = 0;
}

void CMainController::FreeTargets() {
  targets_.clear();
  targetData_.clear();
}

HRESULT CMainController::LaunchScanThread(LPTHREAD_START_ROUTINE proc) {
  EnterCriticalSection(&controllerLock_);
  const LONG before = state_.exchange(kCtrlStateScanning);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, proc, this, CREATE_SUSPENDED, &id);
  if (thread == nullptr) {
    state_.store(before);
    LeaveCriticalSection(&controllerLock_);
    return E_FAIL;
  }
  // An ended run's thread that has not yet returned is waited for by the new one.
  if (scanThread_ != nullptr) {
    endedScanThread_ = scanThread_;
    endedScanThreadId_ = scanThreadId_.load();
  }
  scanThread_ = thread;
  scanThreadId_ = id;
  runActive_.store(true);
  // A slow scan runs its thread at the lowest priority.
  if (proc == &ScanThreadProc && switches_.speedType == 2) SetCurrentThreadPriorityKeep(thread, 0);
  ResumeThread(thread);
  LeaveCriticalSection(&controllerLock_);
  return S_OK;
}

HRESULT CMainController::StartScan() {
  // One start at a time: the check and the preparation are one step for other host threads.
  ScopedCriticalSectionEnter locked(&controllerLock_);  // re-entrant: the launch takes it again
  if (state_.load() == kCtrlStateScanning || ScanRunInProgress()) return S_OK;
  largeFileHashing_.store(true);  // a plain scan hashes large files at once
  mode_.store(kCtrlModeScan);
  if (pauseGate_ != nullptr) SetEvent(pauseGate_);
  queryLatch_.Reset();
  FreeTargets();
  itemCache_.Clear();
  pendingCount_.store(0);
  queuedTotal_.store(0);
  finishedCount_.store(0);
  if (dispatch_) dispatch_->SetScanItems(nullptr, 0);
  return LaunchScanThread(&ScanThreadProc);
}

HRESULT CMainController::StartScanWithTargets(const ScanTargetRecord* const* records, DWORD count) {
  ScopedCriticalSectionEnter locked(&controllerLock_);  // re-entrant: the launch takes it again
  if (state_.load() == kCtrlStateScanning || ScanRunInProgress()) return S_OK;
  largeFileHashing_.store(false);
  mode_.store(kCtrlModeScan);
  if (pauseGate_ != nullptr) SetEvent(pauseGate_);
  queryLatch_.Reset();
  if (ruleFunc_ != nullptr) ruleFunc_->ClearCaches();
  if (fileQueryEngine_ != nullptr) fileQueryEngine_->Reset(this);
  GlobalKeySetClear();
  FreeTargets();
  itemCache_.Clear();
  // Copies in order; a record that is too short (or missing) refuses the whole start.
  for (DWORD i = 0; i < count; ++i) {
    const ScanTargetRecord* record = records != nullptr ? records[i] : nullptr;
    if (record == nullptr || record->size < kScanTargetMinimumSize) {
      FreeTargets();
      return kBadTargetRecord;
    }
    ScanTargetRecord copy = *record;
    copy.size = kScanTargetMinimumSize;
    std::u16string data;
    if (record->dataSize != 0 && record->data != nullptr) {
      // The data is handed over as bytes; the copy ends with a terminating zero character.
      data.assign(reinterpret_cast<const char16_t*>(record->data), record->dataSize / sizeof(char16_t));
    }
    targets_.push_back(copy);
    targetData_.push_back(std::move(data));
  }
  // The copies point at their own data (a vector's strings stay put once it is filled).
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const bool hasData = records[i]->dataSize != 0 && records[i]->data != nullptr;
    targets_[i].data = hasData ? targetData_[i].c_str() : nullptr;
  }
  if (dispatch_) {
    std::vector<const ScanTargetRecord*> pointers;
    for (const ScanTargetRecord& target : targets_) pointers.push_back(&target);
    dispatch_->SetScanItems(pointers.data(), pointers.size());
  }
  pendingCount_.store(0);
  queuedTotal_.store(0);
  finishedCount_.store(0);
  EnterCriticalSection(&processItemLock_);
  processItems_.clear();
  LeaveCriticalSection(&processItemLock_);
  return LaunchScanThread(&ScanTargetsThreadProc);
}

DWORD CMainController::ScanThreadProc(LPVOID controller) {
  if (controller == nullptr) return 0;
  auto* self = static_cast<CMainController*>(controller);
  self->JoinEndedScanThread();
  const DWORD result = self->RunScan();
  SharedAllocation::FreeGivenBack();  // the items of the run that are already gone
  return result;
}

DWORD CMainController::ScanTargetsThreadProc(LPVOID controller) {
  if (controller == nullptr) return 0;
  auto* self = static_cast<CMainController*>(controller);
  self->JoinEndedScanThread();
  const DWORD result = self->RunTargetsScan();
  SetAccessWorkingMode(0);
  SharedAllocation::FreeGivenBack();  // the items of the run that are already gone
  return result;
}

// ---- The runs ----------------------------------------------------------------------------------

void CMainController::RecordStage(DWORD stage, DWORD milliseconds, DWORD count) {
  StatsRegistry::Instance().Record(stage, milliseconds, count);
}

bool CMainController::StartTaskManager() {
  if (taskSettingsOverride_) {
    taskMgr_.LoadQueueSettings(this, *taskSettingsOverride_);
  } else {
    taskMgr_.LoadQueueSettings(this, EngineTaskManager::DefaultSettingsPath());
  }
  taskMgr_.SetFsapiMode(static_cast<int>(switches_.fsapiMode), switches_.fsapiModeSet);
  return taskMgr_.Start() == S_OK;
}

void CMainController::SetTaskSettingsOverride(const EngineTaskSettings* settings) {
  taskSettingsOverride_ = settings != nullptr ? std::make_unique<EngineTaskSettings>(*settings) : nullptr;
}

void CMainController::SetEmpScanOverride(EmpScanFn empScan) { g_empScanOverride.store(empScan); }

void CMainController::ForgetPrescanDone() { g_prescanDone.store(0); }

void CMainController::StopTaskManagerAndQueues() {
  taskMgr_.StopAndWait();
  taskMgr_.DestroyQueues();
}

void CMainController::NotifyEnginesFlushOrDrop() {
  engineMgr_.SumOverEngines(state_.load() == kCtrlStateStopping ? kNotifyDropPending : kNotifyDrain);
}

void CMainController::RunLargeFilePassStage(bool plainScan, DWORD startTick) {
  (void)plainScan;
  RunLargeFilePass();
  NotifyEnginesFlushOrDrop();
  WaitAllItemsDone();
  if (ruleFunc_ != nullptr) ruleFunc_->SetHashService(nullptr);
  RecordStage(kStageLargeFiles, GetTickCount() - startTick, LargeFileCount());
}

void CMainController::RunPackagePassStage(bool plainScan) {
  const DWORD start = GetTickCount();
  RunPackagePass();
  NotifyEnginesFlushOrDrop();
  WaitAllItemsDone();
  RecordStage(kStagePackages, GetTickCount() - start, PackageCount());
  if (plainScan) {
    OnEnumMessage(kMessagePackagePassDone, 0, 0);
  } else {
    PostHostMessage(kMessagePackagePassDone, 0, 0, TRUE);
  }
}

DWORD CMainController::RunTargetsScan() {
  // 1-2.
  if (switches_.fsapiModeSet != 0) SetAccessWorkingMode(static_cast<int>(switches_.fsapiMode));
  timeBeginPeriod(1);
  {
    std::lock_guard<std::mutex> hold(timingLock_);
    engineTiming_.clear();
  }
  const DWORD start = GetTickCount();
  ResetScanStats();
  ClearScanMaps(true, true);
  auto stopping = [this] { return state_.load() == kCtrlStateStopping; };
  bool skipToEnd = false;  // the emp end or a failed task manager: no re-query
  const CBlackWhiteRuleTypes& settings = CBlackWhiteRuleTypes::Instance();
  // 3. The start set state 10 under the controller lock; a stop since then is kept.
  [&] {
    if (stopping()) return;
    // 4. The prescan stage, until it once succeeds in the process.
    if (switches_.frontScript != 0 && g_prescanDone.load() == 0 && NativeX86OrX64() &&
        settings.tdwsSupported != 0 && CallCheckerGetEmpStage() != kEmpStageSkipsPreparation &&
        switches_.fromCheck == 0 && (switches_.scanType == 0 || switches_.scanType == 1)) {
      fixCheck_.SetArkTrigger(switches_.activeArk);
      g_prescanDone.store(fixCheck_.RunPrescanGuarded(kFixStagePrescan));
    }
    // 5.
    DWORD t1 = GetTickCount();
    PostHostMessage(ENGLIB_MSG_STAGE, 0, reinterpret_cast<LONG_PTR>(GetLangText().GetString(kTextCheckingHosts).c_str()),
                    TRUE);
    if (stopping()) return;
    // 7-8. The strong-mode checker.
    strongModeChecker_.Wait();
    if (switches_.scanEmp == 0 && (switches_.scanType == 0 || switches_.scanType == 1 || switches_.driverScanOnly != 0) &&
        NativeX86OrX64() && CallCheckerGetEmpStage() != kEmpStageSkipsPreparation && switches_.scanDifference != 0 &&
        settings.atsSupported != 0) {
      strongModeChecker_.Start(switches_.driverScanOnly);
    }
    // 9-10.
    RunFrontScan();
    const std::u16string network = GetLangText().GetString(kTextCheckingNetwork);
    PostHostMessage(ENGLIB_MSG_STAGE, 0, reinterpret_cast<LONG_PTR>(network.c_str()), TRUE);
    stats_[kStatFrontScan] = GetTickCount() - t1;
    if (stopping()) return;
    // 12.
    CFrontFix::Instance().RunOnce();
    stats_[kStatFrontFix] = GetTickCount() - t1 - stats_[kStatFrontScan];
    RecordStage(kStageFront, GetTickCount() - t1, 0);
    // 13-14.
    t1 = GetTickCount();
    const std::u16string rules = GetLangText().GetString(kTextInitialisingRules);
    PostHostMessage(ENGLIB_MSG_STAGE, 0, reinterpret_cast<LONG_PTR>(rules.c_str()), TRUE);
    scanNumber_ = static_cast<DWORD>(++g_scanCounter);
    enumMgr_.SetScanNumber(scanNumber_);
    engineMgr_.SetFactoryContext(scanNumber_);
    enumMgr_.SetCallback(this);
    progress_.Reset();
    progress_.SetPackageSwitch(switches_.packagePass);
    // 15. The emp scan. When its rules hit and the host wants action, the scan ends here and the
    // host is told (by message 306, or by the checker's main command); otherwise the checker's
    // scan log closes the emp scan's block of lines.
    // Each scan starts without a gray list; only this scan's emp step or log may set the flag.
    empLog_.Clear();
    empLogOn_.store(false);
    if (switches_.scanEmp != 0 && NativeX86OrX64()) {
      DWORD ruleHit = 0;
      DWORD hostWantsAction = 0;
      const CMainController::EmpScanFn steered = g_empScanOverride.load();
      const DWORD ran = steered != nullptr ? steered(this, &ruleHit, &hostWantsAction) : RunEmpScan(&ruleHit, &hostWantsAction);
      if (ran != 0 && ruleHit != 0 && hostWantsAction != 0) {
        if (switches_.sendStopByCallback != 0) {
          PostHostMessage(kMessageEmpEnded, 0, 0, TRUE);
        } else {
          CallCheckerSendMainCommand();
        }
        skipToEnd = true;
        return;
      }
      CheckerScanLogOp2();
    }
    // 16. The log never clears a flag the emp step set.
    if (empLog_.Open(false) != 0) empLogOn_.store(true);
    // 17. The targets become enumerators.
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (stopping()) return;
      AddScanTarget(targets_[i].enumeratorId, targets_[i].data != nullptr ? targetData_[i].c_str() : nullptr,
                    switches_.realSysNative != 0);
    }
    RecordStage(kStageTargets, GetTickCount() - t1, 0);
    stats_[kStatTargets] = GetTickCount() - t1;
    // 18. The task pools.
    if (stopping()) return;
    if (!StartTaskManager()) {
      Stop();
      state_.store(kCtrlStateFailed);
      skipToEnd = true;
      return;
    }
    // 19. The engines and the uploaders.
    if (stopping()) return;
    const DWORD engineStart = GetTickCount();
    LoadScanModeEngines();
    stats_[kStatEngines] = GetTickCount() - engineStart;
    RecordStage(kStageEngines, stats_[kStatEngines], 0);
    if (stopping()) return;
    PrepareUploaders();
    if (stopping()) return;
    // 20. Enumeration.
    const DWORD t2 = GetTickCount();
    IZorEnumCallback* callback = nullptr;
    GetEnumCallback(&callback);
    enumMgr_.SetParam(callback);
    enumMgr_.RunAll(this);
    stats_[kStatEnum] = GetTickCount() - t2;
    RecordStage(kStageEnumeration, stats_[kStatEnum], static_cast<DWORD>(queuedTotal_.load()));
    NotifyEnginesFlushOrDrop();
    WaitAllItemsDone();
    RecordStage(kStageEnumerationDone, GetTickCount() - t2, static_cast<DWORD>(finishedCount_.load()));
    // 21. The passes over large files and packages.
    if (switches_.postScanFile == 0 && !stopping()) {
      const DWORD t = GetTickCount();
      largeFileHashing_.store(true);
      RunLargeFilePassStage(false, t);
      largeFileHashing_.store(false);
      PostHostMessage(kMessageLargeFilePassDone, 0, 0, TRUE);
      if (!stopping()) RunPackagePassStage(false);
    }
  }();
  if (!skipToEnd) {
    // 22-23. These also run after an early stop.
    DWORD t = GetTickCount();
    RequeryHeldItems();
    stats_[kStatRequery] = GetTickCount() - t;
    RecordStage(kStageRequery, stats_[kStatRequery], 0);
    t = GetTickCount();
    FinishNetQueries();
    stats_[kStatNetQueries] = GetTickCount() - t;
    RecordStage(kStageNetQueries, stats_[kStatNetQueries], 0);
  }
  // 24.
  StopTaskManagerAndQueues();
  CBlackWhiteRuleTypes::Instance().CommitDevtIncrement();
  enumMgr_.DestroyAll(true);
  CloseThreadScriptStates(GetScriptEnv());
  // 25-26.
  LONG state = state_.load();
  while (state != kCtrlStateStopping && state != kCtrlStateFailed &&
         !state_.compare_exchange_weak(state, kCtrlStateFinished)) {
  }
  RecordStage(kStageTotal, GetTickCount() - start, static_cast<DWORD>(finishedCount_.load()));
  stats_[kStatTotal] = GetTickCount() - start;
  // 27-28.
  timeEndPeriod(1);
  if (empLogOn_.load()) empLog_.GrayRecords();
  {
    std::lock_guard<std::mutex> hold(timingLock_);
    engineTimingText_ = EngineTimingFormat(engineTiming_);
  }
  // 29.
  if (state_.load() == kCtrlStateFinished) {
    if (switches_.onFinishWaitDriverScan == 0) {
      SetStrongModeStop(true);
      strongModeChecker_.Stop(10000);
    } else {
      strongModeChecker_.Wait();
    }
  }
  // 30. A stopped scan returns the controller to ready.
  LONG end = state_.load();
  if (end == kCtrlStateStopping) state_.store(kCtrlStateReady);
  runActive_.store(false);
  PostHostMessage(ENGLIB_MSG_SCAN_FINISHED, static_cast<DWORD>(end), end, TRUE);
  return 0;
}

DWORD CMainController::RunScan() {
  // 1. The start set state 10; a stop since then is kept.
  const DWORD start = GetTickCount();
  stats_[kStatTotal] = 0;
  auto stopping = [this] { return state_.load() == kCtrlStateStopping; };
  // 2.
  if (!stopping() && !StartTaskManager()) {
    Stop();
    state_.store(kCtrlStateFailed);
  } else {
    // 3-4.
    if (!stopping()) {
      RunLargeFilePassStage(true, GetTickCount());
      PostHostMessage(kMessageLargeFilePassDone, 0, 0, TRUE);
    }
    if (!stopping()) RunPackagePassStage(true);
  }
  // 5.
  StopTaskManagerAndQueues();
  enumMgr_.DestroyAll(false);
  CloseThreadScriptStates(GetScriptEnv());
  // 6.
  LONG state = state_.load();
  while (state != kCtrlStateStopping && state != kCtrlStateFailed &&
         !state_.compare_exchange_weak(state, kCtrlStateFinished)) {
  }
  RecordStage(kStagePlainTotal, GetTickCount() - start, static_cast<DWORD>(queuedTotal_.load()));
  stats_[kStatTotal] = GetTickCount() - start;
  // 7. A stopped plain scan stays at 41.
  const LONG end = state_.load();
  runActive_.store(false);
  PostHostMessage(ENGLIB_MSG_SCAN_FINISHED, static_cast<DWORD>(end), end, TRUE);
  return 0;
}

// ---- Pause, resume, stop -----------------------------------------------------------------------

HRESULT CMainController::Pause() {
  LONG state = state_.load();
  while (state == kCtrlStateScanning || state == kCtrlStateDirect) {
    if (state_.compare_exchange_weak(state, kCtrlStatePaused)) {
      if (pauseGate_ != nullptr) ResetEvent(pauseGate_);
      taskMgr_.Pause();
      break;
    }
  }
  return S_OK;
}

HRESULT CMainController::Resume() {
  LONG expected = kCtrlStatePaused;
  const LONG resumed = mode_.load() == kCtrlModeScan ? kCtrlStateScanning : kCtrlStateDirect;
  if (state_.compare_exchange_strong(expected, resumed)) {
    // A resume lets the hashing of a large file run on: it is no cancel.
    if (pauseGate_ != nullptr) SetEvent(pauseGate_);
    taskMgr_.Resume();
  }
  return S_OK;
}

void CMainController::Stop() {
  strongModeChecker_.Stop(2000);
  state_.store(kCtrlStateStopping);
  // Waiting threads run on and see the stop.
  if (pauseGate_ != nullptr) SetEvent(pauseGate_);
  if (itemsSettled_ != nullptr) SetEvent(itemsSettled_);
  if (mode_.load() == kCtrlModeScan) {
    StopScanParts();
  } else {
    StopDecisionEngine();
  }
  mode_.store(kCtrlModeNone);
}

HRESULT CMainController::StopScanParts() {
  largeFileHasher_.Cancel();
  enumMgr_.Stop();
  taskMgr_.Resume();  // paused workers must be able to leave
  engineMgr_.SumOverEngines(kNotifyDropPending);
  taskMgr_.Stop();
  uploader_.CancelUpload();
  return S_OK;
}

HRESULT CMainController::StopDecisionEngine() {
  // A reference keeps the engine alive while it is told to stop, whatever the direct use does.
  EnterCriticalSection(&controllerLock_);
  IEngineBase* engine = directEngine_.load();
  if (engine != nullptr) engine->AddRef();
  LeaveCriticalSection(&controllerLock_);
  if (engine == nullptr) return S_OK;
  if (CSmartDecisionEng* decision = AsSmartDecisionEngine(engine)) decision->Cancel();
  engine->Release();
  return S_OK;
}

void CMainController::StopAndJoinScan() {
  EnterCriticalSection(&controllerLock_);
  HANDLE thread = scanThread_;
  // The thread of an ended run is waited for by the current one: it cannot wait for that run.
  const DWORD self = GetCurrentThreadId();
  const bool own = scanThreadId_.load() == self || endedScanThreadId_.load() == self;
  LeaveCriticalSection(&controllerLock_);
  if (thread == nullptr || own) return;
  // A run that has already reported its end is only waited for.
  if (runActive_.load()) Stop();
  WaitForSingleObject(thread, INFINITE);
  EnterCriticalSection(&controllerLock_);
  if (scanThread_ == thread) {
    CloseHandle(scanThread_);
    scanThread_ = nullptr;
    scanThreadId_ = 0;
  }
  LeaveCriticalSection(&controllerLock_);
}

void CMainController::WaitItemsSettled(DWORD ms) {
  if (itemsSettled_ != nullptr) {
    WaitForSingleObject(itemsSettled_, ms);
  } else {
    Sleep(ms);
  }
}

void CMainController::WaitForItemRoom() {
  if (pendingCount_.load() < kItemsInFlightLimit || GetCurrentThreadId() != scanThreadId_.load()) return;
  LONG last = pendingCount_.load();
  DWORD idleMs = 0;
  while (pendingCount_.load() > kItemsInFlightLimit / 2 && state_.load() != kCtrlStateStopping &&
         idleMs < kItemRoomPatienceMs) {
    engineMgr_.SumOverEngines(kNotifyDrain);
    WaitItemsSettled(100);
    const LONG now = pendingCount_.load();
    idleMs = now < last ? 0 : idleMs + 100;
    last = now;
  }
}

DWORD CMainController::WaitAllItemsDone() {
  if (pendingCount_.load() == 0) return 1;
  int passes = 0;
  while (state_.load() != kCtrlStateStopping) {
    engineMgr_.SumOverEngines(kNotifyDrain);
    // A pass lasts 100 ms unless the last item is done (or a stop is asked) before.
    WaitItemsSettled(100);
    if (++passes == 5) {
      NotifyEnginesFlushOrDrop();
      passes = 0;
    }
    if (pendingCount_.load() == 0) return 1;
  }
  return 0;
}

// ---- Engines and targets -----------------------------------------------------------------------

void CMainController::LoadScanModeEngines() {
  if (!engCfg_) return;
  std::set<DWORD> engineIds;
  for (const ScanTargetRecord& target : targets_) {
    std::vector<DWORD> engines;
    if (EngCfgGetRecordById(*engCfg_, target.dispatchId, &engines) == S_OK) engineIds.insert(engines.begin(), engines.end());
  }
  for (DWORD id : engineIds) {
    if (IsEngineEnabled(id) == 0) continue;
    EngineConfigEntry entry;
    if (engCfg_->GetEngineEntry(id, &entry) != S_OK) continue;
    if (state_.load() == kCtrlStateStopping) break;
    IEngineBase* engine = nullptr;
    const HRESULT created = engineMgr_.CreateEngine(&entry, &engine);
    if (created == S_OK && engine != nullptr) {
      ApplyEngineParams(id, engine);
      engineMgr_.ApplyOptionsToEngine(engine);
      PostHostMessage(ENGLIB_MSG_ENGINES_CREATED, id, 0, TRUE);
      if (entry.enable != 0) engine->Enable();
      const HRESULT init = engine->Init(this);
      PostHostMessage(ENGLIB_MSG_ENGINES_CREATED_2, id, init, TRUE);
      engineMgr_.AddEngine(engine);
    } else if (created == kEngMgrEngineExists && engine != nullptr) {
      engine->Reset(this);
    }
  }
}

HRESULT CMainController::ApplyEngineParams(DWORD engineId, IEngineBase* engine) {
  if (!engCfg_ || engine == nullptr) return S_OK;
  StringPairList params;
  if (engCfg_->GetEngineParams(engineId, &params) != S_OK) return S_OK;
  for (const auto& [key, value] : params) {
    const std::u16string expanded = EngCfgExpandPath(value.c_str());
    engineMgr_.SetDefaultOption(engine, key.c_str(), expanded.c_str());
  }
  return S_OK;
}

void CMainController::AddScanTarget(DWORD enumeratorId, LPCWSTR scanContent, bool realSysNative) {
  if (!engCfg_) return;
  EnumeratorDescriptor descriptor;
  if (GetEnumeratorDescriptor(*engCfg_, enumeratorId, scanContent != nullptr ? scanContent : u"", &descriptor) != S_OK)
    return;
  IZorEnumerator* enumerator = nullptr;
  const HRESULT created = enumMgr_.CreateEnumerator(&descriptor, &enumerator, realSysNative);
  if (created == S_OK && enumerator != nullptr) {
    enumerator->Init(this);
    engineMgr_.EnumOptions(enumerator);
  } else if (created == kEnumMgrExists && enumerator != nullptr) {
    enumerator->Reset(this);
    if (scanContent != nullptr && scanContent[0] != 0) enumerator->SetOption(kEnumOptionScanContent, scanContent);
  } else {
    return;
  }
  enumerator->SetOption(u"generic.savecount", u"1");
  enumerator->SetOption(u"generic.countsavefile", countFilePath_.c_str());
  progress_.AddEnumerator(enumerator);
}

void CMainController::OnEnumeratorEvent(DWORD phase, DWORD type) {
  if (phase != kEnumPhaseFinished) {
    if (type == 1) CBlackWhiteRuleTypes::Instance().UpdateDevt();
    if (type == kKeptEnumeratorType) NotifyEnginesFlushOrDrop();
  }
  PostHostMessage(ENGLIB_MSG_ENUMERATOR_MANAGER, type, static_cast<LONG_PTR>(phase), TRUE);
}

// ---- Front scan, uploaders, final queries ------------------------------------------------------

DWORD CMainController::RunFrontScan() {
  if (g_frontScanDone.load()) return 1;
  std::lock_guard<std::mutex> hold(g_frontScanLock);
  if (g_frontScanDone.load()) return 1;
  if (RunFrontScanModule(u"..\\DsFScan.dll") == 0) RunFrontScanModule(u"..\\FrontScan.dll");
  g_frontScanDone.store(true);
  return 1;
}

DWORD CMainController::PrepareUploaders() {
  CUploadFile::Settings& settings = uploader_.GetSettings();
  settings.afdMode = GetOptionDword(u"generic.afdmode", settings.afdMode);
  const auto keep = [this](LPCWSTR key, std::u16string& field) {
    char16_t buffer[260] = {};
    DWORD size = sizeof buffer;
    if (QueryOption(key, buffer, &size) == S_OK) field = buffer;
  };
  keep(u"zor.product", settings.product);
  keep(u"zor.combo", settings.combo);
  keep(u"generic.zorverify", settings.verify);
  // The uploads and the rule log go out through the same cloud library as the queries.
  const std::u16string library = QueryOptionText(u"zor.dspath") + kCloudLibraryFileName;
  settings.libraryPath = library;
  uploader_.Reset(&UploadNotifyCallback, this, (scanFlags_ & kScanFlagUploads) != 0);
  ruleLog_.Init(library.c_str(), settings.verify.c_str());
  ruleLog_.SetEnabled((scanFlags_ & kScanFlagRuleLog) != 0 && CBlackWhiteRuleTypes::Instance().UpdateNetCheck() != 0);
  return state_.load() == kCtrlStateStopping ? 0 : 1;
}

DWORD CMainController::FinishNetQueries() {
  if (state_.load() == kCtrlStateStopping) return 0;
  CSpyQuery* client = cloud_->Client();
  // Each batch lends the records after the ones already sent (never the same ones again).
  std::size_t start = 0;
  for (;;) {
    std::u16string text;
    std::vector<FileRecord*> records;
    if (ruleLog_.Flush(&text, &records, start) == 0 || text.empty() || records.empty() || records.size() > 100) break;
    if (client != nullptr) {
      client->SmartNetQueryEx(smartCache_, records.data(), static_cast<DWORD>(records.size()),
                              reinterpret_cast<ULONG_PTR>(text.c_str()));
    }
    start += records.size();
    if (state_.load() == kCtrlStateStopping) break;
  }
  return 1;
}

void CMainController::RequeryHeldItems() {
  constexpr DWORD kAnalysisWaitMs = 30000;
  constexpr DWORD kGiveUpAfterMs = 60000;
  constexpr std::size_t kBatchSize = 100;
  auto stopping = [this] { return state_.load() == kCtrlStateStopping; };
  // 1. The held list does not change once the upload thread has ended.
  uploader_.StopAndWait();
  std::vector<IDSScanResultItem*>& held = uploader_.HeldItems();
  const auto samePath = [](LPCWSTR a, LPCWSTR b) {
    return a != nullptr && b != nullptr && winsim::ToLower(a) == winsim::ToLower(b);
  };
  // 2. Paths already handled are reported at once.
  for (const std::u16string& path : uploader_.HandledPaths()) {
    for (IDSScanResultItem*& item : held) {
      if (item != nullptr && samePath(item->GetPath(), path.c_str())) {
        HandItemToHost(0, item);
        item = nullptr;
      }
    }
  }
  bool engine11Used = false;
  std::vector<IDSScanResultItem*> batch;
  const auto releaseBatch = [&batch] {
    for (IDSScanResultItem* fresh : batch) fresh->Release();
    batch.clear();
  };
  // A decisive fresh answer goes into every held item with its path, which then goes to engine 11
  // or to the host.
  const auto applyAnswers = [&] {
    for (IDSScanResultItem* fresh : batch) {
      if (stopping()) break;
      IFileInfo* answer = fresh->GetFileInfo();
      const LONG level = answer != nullptr ? answer->GetSecLevel() : -1;
      if (level == -1 || (level >= 40 && level <= 49)) continue;
      for (IDSScanResultItem*& item : held) {
        if (item == nullptr || !samePath(item->GetPath(), fresh->GetPath())) continue;
        if (IFileInfo* info = item->GetFileInfo()) {
          info->SetAnswer(0);
          info->SetSecLevel(level);
          info->SetResult(answer->GetResult());
          info->SetValue6C(answer->GetValue6C());
          info->SetValue70(answer->GetValue70());
          info->SetValue64(answer->GetValue64());
          info->SetTextA0(answer->GetTextA0());
          info->SetVirusName(answer->GetVirusName());
          info->SetText90(answer->GetText90());
          info->SetAnswerText(answer->GetAnswerText());
          info->SetTaggedInfo(answer->GetTaggedInfo());
          info->SetUploadFlag(0);
        }
        ComPtr<IEngineBase> engine11;
        DWORD taken = 0;
        if (GetEngine(kEngineIdEngine11, engine11.Receive()) == S_OK && engine11) {
          for (DWORD property : {2u, 10u}) {
            winsim::Variant on = winsim::Variant::Bool(true);
            item->SetProperty(property, on.get());
          }
          ++pendingCount_;  // the engine reports it back like any other item
          engine11->AddItem(item, &taken);
          engine11Used = true;
          if (taken == 0) --pendingCount_;
        }
        if (taken == 0) HandItemToHost(0, item);
        item = nullptr;
      }
    }
    releaseBatch();
  };
  // 3-4. Passes until every item has a decisive answer or a minute has passed since the upload.
  while (!stopping() && uploader_.LastUploadTick() != 0) {
    bool stoppedWaiting = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      DWORD last = uploader_.LastUploadTick();
      if (stopping() || last == 0) break;
      DWORD now = GetTickCount();
      while (last < now && now - last < kAnalysisWaitMs) {
        if (stopping()) break;
        Sleep(300);
        last = uploader_.LastUploadTick();
        now = GetTickCount();
      }
      if (stopping()) {
        stoppedWaiting = true;
        break;
      }
      if (held[i] != nullptr) {
        CExternItemImp* extern_ = CExternItemImp::Create(held[i]->GetPath());
        IFileInfo* info = held[i]->GetFileInfo();
        IDSScanResultItem* fresh = nullptr;
        if (extern_ != nullptr &&
            CreateScanResultItem(extern_->AsEnumItem(), info != nullptr ? info->GetItemFlags() : 0, &fresh) == S_OK && fresh != nullptr)
          batch.push_back(fresh);
      }
      if (batch.size() == kBatchSize || (i + 1 == held.size() && !batch.empty())) {
        if (queryLatch_.Submit(batch, this) != 0) queryLatch_.Wait();
        applyAnswers();
      }
    }
    if (stoppedWaiting) break;
    const bool anyHeld = std::any_of(held.begin(), held.end(), [](IDSScanResultItem* item) { return item != nullptr; });
    const DWORD last = uploader_.LastUploadTick();
    const DWORD now = GetTickCount();
    if (!anyHeld || stopping() || last == 0 || now <= last || now - last >= kGiveUpAfterMs) break;
    for (int i = 0; i < 100 && !stopping(); ++i) Sleep(100);
  }
  // 5.
  releaseBatch();
  for (IDSScanResultItem*& item : held) {
    if (item == nullptr) continue;
    if (stopping()) {
      item->Release();
    } else {
      HandItemToHost(0, item);
    }
    item = nullptr;
  }
  held.clear();
  if (engine11Used) {
    NotifyEnginesFlushOrDrop();
    WaitAllItemsDone();
  }
  ruleLog_.ClearPending();
}

std::u16string CMainController::EngineTimingText() {
  std::lock_guard<std::mutex> hold(timingLock_);
  return engineTimingText_;
}

}  // namespace pellan3
