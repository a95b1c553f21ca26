// The main controller's object, states, initialisation and un-initialisation, and the scan
// operations the host table reaches before the scan run exists.
#include "scan/MainController.h"

#include <new>

#include "config/BlackWhiteRuleTypes.h"
#include "config/GroupManager.h"
#include "config/RuleFunc.h"
#include "config/ScriptEnv.h"
#include "core/Fsapi.h"
#include "engines/SmartDecisionEngine.h"
#include "report/SpyQuery.h"
#include "core/FsapiBinding.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/Trace.h"
#include "engines/ItemServices.h"
#include "core/ModErrMgr.h"
#include "scan/ObjectFactory.h"
#include "strongmode/StrongModeState.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/profile.h"
#include "winsim/strings.h"
#include "winsim/thread.h"

namespace pellan3 {

namespace {

// The library's cloud communication library path last bound by an initialisation.
CRITICAL_SECTION* LoadedCloudPathLock() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // lock is ready for the first caller. It is not deleted, which keeps it usable while other
  // statics are destroyed at process exit.
  static CRITICAL_SECTION* lock = [] {
    auto* cs = new CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    return cs;
  }();
  return lock;
}
std::u16string& LoadedCloudPathText() {
  // The reference is handed out unlocked: callers hold LoadedCloudPathLock() for as long as they
  // read or assign the text.
  static std::u16string* text = new std::u16string;
  return *text;
}

// S_OK means no override. Any other value replaces the dispatch result in Init after the real call
// has run, for each controller of the process.
std::atomic<HRESULT> g_dispatchInitFault{S_OK};

}  // namespace

// One set of blocks serves the whole process. It is created on first use and not freed, so the
// addresses given out by HostComOption and passed to the cloud library in Init stay valid until
// the process ends.
HostOptionBlocks& ProcessHostOptionBlocks() {
  static HostOptionBlocks* blocks = [] {
    auto* b = new HostOptionBlocks;
    b->misKillBlock.size = kMisKillInfoBlockSize;
    b->misKillBlock.value784 = 0;
    b->misKillBlock.value788 = kMisKillInfoBlockTail;
    return b;
  }();
  return *blocks;
}

// Returns a copy taken under the lock, so a later Init on another thread can replace the text
// without disturbing the caller. The text is empty until some Init has loaded the library.
std::u16string LoadedCloudLibraryPath() {
  EnterCriticalSection(LoadedCloudPathLock());
  std::u16string copy = LoadedCloudPathText();
  LeaveCriticalSection(LoadedCloudPathLock());
  return copy;
}

// ---- Object ------------------------------------------------------------------------------------

CMainController::CMainController(std::unique_ptr<IControllerCloud> cloud)
    : cloud_(cloud ? std::move(cloud) : MakeDefaultControllerCloud()) {
  InitializeCriticalSection(&callbackLock_);
  // Auto-reset and initially unsignalled: one SetEvent releases one waiter and the event then
  // closes again.
  itemsSettled_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  InitializeCriticalSection(&itemCacheLock_);
  InitializeCriticalSection(&namedFlagLock_);
  InitializeCriticalSection(&controllerLock_);
  InitializeCriticalSection(&processItemLock_);
  InitializeCriticalSection(&directUseLock_);
  // The ".." consumes the module's own file name, so the data file lies in the same folder as this
  // library.
  countFilePath_ = SelfModuleRelativePath(u"..\\dslc.dat");
  // CreateZorObject takes the class id by reference, so a null pointer has to be turned away
  // before it is dereferenced.
  engineMgr_.SetOwnFactory([](DWORD context, const CLSID* classId, void** object) {
    return classId != nullptr ? CreateZorObject(context, *classId, object) : E_INVALIDARG;
  });
  strongModeChecker_.Attach(this);
}

// Works whether or not Uninit ran and however far Init got: handles and pointers are tested first,
// and Uninit leaves null or zero in those it has released. The scan ends before anything it uses
// is freed, and the locks go last, in reverse order of their creation.
CMainController::~CMainController() {
  StopAndJoinScan();
  // The upload thread uses the uploader: it ends before the uploader does.
  uploader_.CancelUpload();
  uploader_.StopAndWait();
  ClearScanMaps(true, true);
  if (deepScanService_ != nullptr) CloseServiceHandle(deepScanService_);
  if (serviceManager_ != nullptr) CloseServiceHandle(serviceManager_);
  if (ruleFunc_ != nullptr) ruleFunc_->Release();
  DropFileQueryEngine();
  if (smartCache_ != 0) cloud_->SmartCacheClose(smartCache_);
  if (pauseGate_ != nullptr) CloseHandle(pauseGate_);
  enumMgr_.DestroyAll(false);
  FreePackageEnumeratorModule();
  DeleteCriticalSection(&directUseLock_);
  DeleteCriticalSection(&processItemLock_);
  DeleteCriticalSection(&controllerLock_);
  DeleteCriticalSection(&namedFlagLock_);
  DeleteCriticalSection(&itemCacheLock_);
  if (itemsSettled_ != nullptr) CloseHandle(itemsSettled_);
  DeleteCriticalSection(&callbackLock_);
}

// The caller receives one reference and gives it back with Release. A null cloud selects the
// default implementation in the constructor, and a null result means the object could not be
// allocated.
CMainController* CMainController::Create(std::unique_ptr<IControllerCloud> cloud) {
  auto* controller = new (std::nothrow) CMainController(std::move(cloud));
  if (controller != nullptr) controller->AddRef();
  return controller;
}

HRESULT CMainController::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown is always answered through the IMainController base. COM identity needs the same
  // address for every such query, and the class has more than one interface base.
  if (iid == IID_IMainController || iid == IID_IUnknown) {
    *object = static_cast<IMainController*>(this);
    AddRef();
    return S_OK;
  }
  // The cast moves the pointer to that base's part of the object. Returning the bare object
  // address would give the caller the wrong method table.
  if (iid == IID_ICloudQueryOwner) {
    *object = static_cast<ICloudQueryOwner*>(this);
    AddRef();
    return S_OK;
  }
  if (iid == IID_IQueryExtensionOwner) {
    *object = static_cast<IQueryExtensionOwner*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CMainController::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CMainController::Release() {
  // The decremented value is kept in a local because the member can no longer be read once the
  // object is deleted, here or by another thread's Release.
  const LONG left = --refCount_;
  if (left == 0) delete this;  // the destructor stops and joins a running scan first
  return static_cast<ULONG>(left);
}

// Gives out addresses of the process-wide blocks, not copies. On false, value and size are left
// untouched; that covers unknown options and option 32 before the host has supplied its block.
// Both pointers must be non-null.
bool CMainController::HostComOption(DWORD option, const void** value, DWORD* size) {
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  switch (option) {
    case 1: *value = blocks.hostBlock, *size = ENGLIB_HOST_BLOCK_SIZE; return true;
    case 32:
      if (!blocks.misKillBlockGiven) return false;
      *value = &blocks.misKillBlock, *size = kMisKillInfoBlockSize;
      return true;
    case 33: *value = &blocks.dwordOption, *size = sizeof(DWORD); return true;
    default: return false;
  }
}

// The flag belongs to the process, not to this object, so setting it through one controller is
// seen by all of them.
void CMainController::SetStrongModeStop(bool stop) { StrongModeState::stop.store(stop ? 1 : 0); }
bool CMainController::IsStrongModeStop() { return StrongModeState::stop.load() != 0; }
void CMainController::SetDispatchInitFault(HRESULT code) { g_dispatchInitFault.store(code); }

// ---- Initialisation ----------------------------------------------------------------------------

HRESULT CMainController::FailInit(HRESULT code, DWORD detail, bool trace) {
  // The last error must be read before anything else can change it.
  const DWORD systemError = GetLastError();
  // Leaves code and detail as the thread's error, then hands the code back so that a step of Init
  // can fail in a single return statement.
  CDSModErrMgr::Instance().SetThreadError(static_cast<DWORD>(code), detail);
  // Only the low 16 bits of the code identify the trace entry: 0x80041234 is traced as 0x1234,
  // together with the system error saved above.
  if (trace) TraceSysError(static_cast<WORD>(static_cast<DWORD>(code) & 0xFFFFu), systemError);
  return code;
}

void CMainController::ReadMessageSettings() {
  char16_t host[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, host, MAX_PATH);
  // A length of MAX_PATH means the name was cut off, and 0 means the call failed. Both yield an
  // empty base instead of part of a path.
  const std::u16string ini =
      AppendRelativeAndCanonicalize(std::u16string_view(host, length < MAX_PATH ? length : 0), kEngSettingFile);
  const LPCWSTR file = ini.c_str();
  // The third argument is used when the file or the key is missing. Without a settings file the
  // interval is 100, item-finish is on, and the other two switches are off.
  progressInterval_ = GetPrivateProfileIntW(kEngSettingMsgSection, u"ProgressInterval", 100, file);
  findItemSwitch_ = GetPrivateProfileIntW(kEngSettingMsgSection, u"FindItem", 0, file);
  oneEngFinishSwitch_ = GetPrivateProfileIntW(kEngSettingMsgSection, u"OneEngFinish", 0, file);
  itemFinishSwitch_ = GetPrivateProfileIntW(kEngSettingMsgSection, u"ItemFinish", 1, file);
}

void CMainController::CopyConfigurationNonPeSettings() {
  const CBlackWhiteRuleTypes& settings = CBlackWhiteRuleTypes::Instance();
  nonPeScan_ = static_cast<DWORD>(settings.scanNonPe);
  std::vector<std::u16string> extensions;
  std::vector<std::u16string> excluded;
  settings.GetScanNonPeLists(&extensions, &excluded);
  // Extensions go into a set, so repeated entries collapse into one; the excluded entries are
  // moved over as the list they came in.
  nonPeExtensions_ = NoCaseStringSet(extensions.begin(), extensions.end());
  nonPeExcluded_ = std::move(excluded);
}

// Runs the steps in order and stops at the first failure with that step's code. Whatever was
// acquired by then stays in the members, to be released by Uninit, by another Init or by the
// destructor. The record may be null.
HRESULT CMainController::Init(const EngLibInitRecord* record) {
  // 1. The environment first: later steps expand paths with "%windir%".
  RepairWindirEnvironment();
  // 2. A configuration that failed to load refuses every controller.
  if (CBlackWhiteRuleTypes::Instance().loadFailed != 0) return FailInit(kInitSettingsNotLoaded, 0, false);
  // 3. The low-level access library, once per process.
  LoadAccessLibraryOnce();
  // 4. The pause gate, open.
  if (pauseGate_ != nullptr) CloseHandle(pauseGate_);
  // Manual-reset, so an open gate lets every waiting thread through and stays open until it is
  // reset.
  pauseGate_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // 5. The cloud communication library from the "zor.dspath" folder.
  const std::u16string cloudPath = QueryOptionText(u"zor.dspath") + kCloudLibraryFileName;
  // Folder text and file name were joined as they stand, with no separator inserted between them.
  if (!cloud_->Load(cloudPath.c_str())) return FailInit(kInitCloudLibraryNotBound, 0, true);
  if (CSpyQuery* client = cloud_->Client()) client->SetItemDigestFunction(&EngLibGetItemDigest);
  // Published only after a successful load, so the shared text names the library that was last
  // loaded, not one that was refused.
  EnterCriticalSection(LoadedCloudPathLock());
  LoadedCloudPathText() = cloudPath;
  LeaveCriticalSection(LoadedCloudPathLock());
  // 6. The host's option blocks, unchanged.
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  cloud_->SetComOption(1, blocks.hostBlock, ENGLIB_HOST_BLOCK_SIZE);
  // Option 32 is passed on only when the host has given its block, the same condition
  // HostComOption applies.
  if (blocks.misKillBlockGiven) cloud_->SetComOption(32, &blocks.misKillBlock, kMisKillInfoBlockSize);
  cloud_->SetComOption(33, &blocks.dwordOption, sizeof(DWORD));
  // 7. The controller's main smart-cache handle.
  if (smartCache_ != 0) cloud_->SmartCacheClose(smartCache_);
  // Cleared before reopening: if the open fails, Uninit or the destructor must not find the closed
  // handle and close it a second time.
  smartCache_ = 0;
  if (OpenSmartCache(&smartCache_) == 0) return FailInit(kInitSmartCacheOrQueryEngine, 0, true);
  // 8. The file-query engine, owned by this controller.
  DropFileQueryEngine();
  fileQueryEngine_ = cloud_->CreateFileQueryEngine();
  if (fileQueryEngine_ == nullptr) return kInitOutOfMemory;
  // An engine that fails here stays in the member unregistered, which tells DropFileQueryEngine to
  // un-initialise it before releasing it.
  if (fileQueryEngine_->Init(this) != S_OK) return FailInit(kInitSmartCacheOrQueryEngine, 0, true);
  // 9. The engine configuration of the signed package.
  engCfg_ = std::make_unique<CEngCfg>();
  // Without a record the configuration is asked to load from a null package path. On failure the
  // system's last error becomes the detail of the thread error.
  if (engCfg_->Load(record != nullptr ? record->packagePath : nullptr) != S_OK)
    return FailInit(kInitEngineConfig, GetLastError(), true);
  // A configuration that loads but lists no engines is refused with the same code, with 0 as its
  // detail.
  if (engCfg_->Engines().empty()) return FailInit(kInitEngineConfig, 0, true);
  // 10. The dispatch rules of that configuration.
  dispatch_ = std::make_unique<CDispatchRuleMgr>();
  HRESULT dispatchResult = dispatch_->Init(*engCfg_, this);
  if (g_dispatchInitFault.load() != S_OK) dispatchResult = g_dispatchInitFault.load();
  if (dispatchResult != S_OK) return FailInit(kInitDispatchRules, 0, true);
  // 11. The pre-scan fix data, owned by this controller; the query latch.
  fixCheck_.SetOwner(static_cast<IMainController*>(this));
  fixCheck_.Init();
  queryLatch_.Reset();
  // 12. The rule functions, bound to the same cloud library.
  if (ruleFunc_ != nullptr) ruleFunc_->Release();
  ruleFunc_ = new (std::nothrow) CRuleFuncImp();
  if (ruleFunc_ == nullptr) return kInitOutOfMemory;
  // This is the controller's own reference, dropped by Uninit, by the next Init or by the
  // destructor.
  ruleFunc_->AddRef();
  ruleFunc_->SetItemDigestFunction(&EngLibGetItemDigest);
  const std::u16string cachePath = QueryOptionText(u"zor.cachepath");
  // Uses the very path loaded in step 5, so the rule functions and the controller work with the
  // same cloud library. A result of 0 means failure.
  if (ruleFunc_->LoadLibraries(cloudPath.c_str(), cachePath.c_str()) == 0)
    return FailInit(kInitRuleFuncNotBound, 0, true);
  // 13. The deep-scan library beside this library.
  const std::u16string deepScan = SelfModuleRelativePath(u"..\\deepscan.dll");
  if (CGroupManager::Instance().EnsureInit(deepScan.empty() ? nullptr : deepScan.c_str()) == 0)
    return FailInit(kInitDeepScanLibrary, 0, true);
  // 14. The configuration's non-PE settings.
  CopyConfigurationNonPeSettings();
  // 15. The file-query engine joins the engine manager (with a reference of its own).
  fileQueryEngine_->AddRef();
  // The manager gets the reference added just above, while the controller keeps the one it already
  // had. Each side therefore releases the engine once.
  engineMgr_.AddEngine(fileQueryEngine_);
  fileQueryEngineRegistered_ = true;
  // 16. The configuration's generic settings, in order, as options.
  std::u16string name;
  std::u16string value;
  // Indices run from 0 until the configuration has no further pair. The result of SetOption is not
  // examined, so an option that is not accepted does not fail the initialisation.
  for (std::size_t i = 0; EngCfgGetStringPair(*engCfg_, i, &name, &value) == S_OK; ++i)
    SetOption(name.c_str(), value.c_str());
  // 17. The message settings beside the host executable.
  ReadMessageSettings();
  // 18-20.
  state_.store(kCtrlStateReady);
  // Reached only when every step that can refuse has passed; none of the failure returns above
  // sets the ready state.
  InstallMainService();
  return S_OK;
}

// Members are set back to null or zero as they are released, so a second call or the destructor
// does not release them again. The locks stay, and the engine configuration and dispatch rules are
// not reset here; the next Init replaces them.
HRESULT CMainController::Uninit() {
  // A running scan uses everything below: it ends first.
  StopAndJoinScan();
  SetStrongModeStop(true);
  if (pauseGate_ != nullptr) CloseHandle(pauseGate_);
  pauseGate_ = nullptr;
  if (smartCache_ != 0) cloud_->SmartCacheClose(smartCache_);
  smartCache_ = 0;
  if (ruleFunc_ != nullptr) ruleFunc_->Release();
  ruleFunc_ = nullptr;
  FreeTargets();
  ClearScanMaps(true, true);
  largeFileHasher_.Reset();  // its digest objects belong to the base library
  enumMgr_.DestroyAll(false);
  FreePackageEnumeratorModule();
  // The manager goes first: it un-initialises the registered file-query engine and drops its
  // reference. DropFileQueryEngine then gives up the controller's own.
  engineMgr_.ReleaseAll();
  DropFileQueryEngine();
  // 7.
  state_.store(kCtrlStateNone);
  fixCheck_.SetOwner(nullptr);
  fixCheck_.Uninit();
  RemoveMainService();
  return S_OK;
}

// Gives up the controller's reference, and does nothing when there is no engine. The registered
// flag is cleared along with the pointer, so that the next engine starts out as unregistered.
void CMainController::DropFileQueryEngine() {
  if (fileQueryEngine_ == nullptr) return;
  // Once registered, the engine manager un-initialised it; an engine of a failed initialisation
  // still holds its query handle.
  if (!fileQueryEngineRegistered_) fileQueryEngine_->Uninit();
  fileQueryEngine_->Release();
  fileQueryEngine_ = nullptr;
  fileQueryEngineRegistered_ = false;
}

void CMainController::SetCallback(EngLibHostCallback callback, uintptr_t context) {
  // Each value is atomic by itself, but only the lock ties them together: a reader holding it
  // cannot see a new callback with the old context.
  EnterCriticalSection(&callbackLock_);
  callback_.store(callback);
  callbackContext_.store(context);
  LeaveCriticalSection(&callbackLock_);
}

HRESULT CMainController::UseEngineDirect(IDSScanResultItem* const* items, DWORD count, DWORD flags,
                                         DWORD keepState) {
  // An empty batch counts as success and returns before mode or state change, so no completion
  // message is posted for it.
  if (items == nullptr || count == 0) return S_OK;
  // With keepState non-zero the caller's mode and state stay as they are, and the closing state
  // change and host message are skipped as well.
  if (keepState == 0) {
    mode_.store(kCtrlModeDirect);
    state_.store(kCtrlStateDirect);
  }
  IEngineBase* engine = nullptr;
  if (GetEngine(kEngineIdSmartDecision, &engine) != S_OK || engine == nullptr) return S_OK;
  // If this yields null, the batch is skipped and the result stays S_OK, but the reference from
  // GetEngine is still released and the completion still reported.
  CSmartDecisionEng* decision = AsSmartDecisionEngine(engine);
  HRESULT result = S_OK;
  if (decision != nullptr) {
    // Held for the whole batch, because the named flags, the kill-fail state and the direct engine
    // pointer are shared and reset per batch. A second caller waits here.
    ScopedCriticalSectionEnter oneAtATime(&directUseLock_);
    decision->SetQuarantineLocation(switches_.quarantine.c_str());
    decision->SetNewQuarantineLocation(switches_.newQuarantine.c_str());
    // 5. The prefix stage, once per controller.
    if (switches_.frontScript != 0 && CBlackWhiteRuleTypes::Instance().tdwsSupported != 0 && prefixStageDone_ == 0 &&
        switches_.fromCheck == 0 && (switches_.scanType == 0 || switches_.scanType == 1)) {
      // Set before the stage runs, so a stage that goes wrong is not repeated. A batch that misses
      // the conditions, for example with scanType 2, leaves the flag at 0 and a later batch can
      // still run the stage.
      prefixStageDone_ = 1;
      fixCheck_.SetArkTrigger(switches_.activeArk);
      fixCheck_.RunPrescanGuarded(kFixStagePrefix);
    }
    // Flags are emptied at the start of a batch, not at its end, so those set during the batch can
    // still be read after it returns.
    EnterCriticalSection(&namedFlagLock_);
    namedFlags_.clear();
    LeaveCriticalSection(&namedFlagLock_);
    killFail_.ResetState();
    EnterCriticalSection(&controllerLock_);
    // Makes the engine reachable from other threads while the batch runs. The lock covers only the
    // store and is free again during FixBatch, which would otherwise block those threads for its
    // whole length.
    directEngine_.store(engine);
    LeaveCriticalSection(&controllerLock_);
    result = static_cast<HRESULT>(decision->FixBatch(items, count, flags));
    // Updated only by a batch that returned S_OK; after any other result the previous value
    // stands.
    if (result == S_OK) lastSectionDiskFull_ = decision->GetBatchStatus() == kBatchStatusRecordStore ? 1 : 0;
    EnterCriticalSection(&controllerLock_);
    // Cleared under the lock and before the Release below, so a thread using the pointer while it
    // holds controllerLock_ still has a live engine.
    directEngine_.store(nullptr);
    LeaveCriticalSection(&controllerLock_);
    killFail_.ResetState();
  }
  engine->Release();
  if (keepState == 0) {
    // A stop that arrived during the batch is kept. The message carries the final state, which
    // lets the host tell a stopped batch from a finished one.
    if (state_.load() != kCtrlStateStopping) state_.store(kCtrlStateFinished);
    PostHostMessage(ENGLIB_MSG_DIRECT_DONE, static_cast<DWORD>(state_.load()), 0, TRUE);
  }
  return result;
}

// ---- Small operations --------------------------------------------------------------------------

HRESULT CMainController::SetStopReason(DWORD reason) {
  // The hash is cancelled for every reason, 0 included; the enumerators below stop only for 1 and
  // 2.
  largeFileHasher_.Cancel();
  stopReason_ = reason;
  // 1 ends the current file or package, 2 the pass: either way the enumerators stop.
  if (reason == 1 || reason == 2) enumMgr_.Stop();
  return S_OK;
}

// The opaque pointer must have been made from a CMainController pointer. One made from an
// interface pointer may hold a different address, and the cast back would not correct it. The
// controller must outlive the callbacks.
DWORD UploadNotifyCallback(ULONG_PTR wparam, LONG_PTR lparam, void* controller) {
  if (controller == nullptr) return 0;
  return static_cast<CMainController*>(controller)->PostHostMessage(ENGLIB_MSG_CONTROLLER_OPERATION,
                                                                    static_cast<DWORD>(wparam), lparam, TRUE);
}

HRESULT CMainController::HostCommand(DWORD command) {
  if (command != 101) return E_NOTIMPL;
  killFail_.Store();
  return S_OK;
}

HRESULT CMainController::GetEngineDesc(DWORD engineId, LPWSTR buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  if (!engCfg_) return E_INVALIDARG;
  EngineConfigEntry entry;
  const HRESULT hr = engCfg_->GetEngineEntry(engineId, &entry);
  if (hr != S_OK) return hr;
  // Sizes count characters including the terminator. A description of 5 characters needs 6: with
  // *size at 5 the caller gets 6 back and the HRESULT form of "insufficient buffer", and can call
  // again. The buffer must be non-null even when only the size is wanted.
  const DWORD needed = static_cast<DWORD>(entry.desc.size()) + 1;
  if (*size < needed) {
    *size = needed;
    return MakeHresult(0x8007007Au);
  }
  // copy() writes no terminator, so the next line adds it in the extra place counted in needed.
  entry.desc.copy(buffer, entry.desc.size());
  buffer[entry.desc.size()] = 0;
  *size = needed;
  return S_OK;
}

DWORD CMainController::AddHostScriptFunction(const char* name, LuaCFunction function) {
  if (name == nullptr || function == nullptr || IsBuiltinScriptFunction(name) != 0) return 0;
  // emplace keeps an existing entry, so registering a name twice returns 0 and the first function
  // remains. Built-in names were already refused above.
  return hostScriptFunctions_.emplace(name, function).second ? 1 : 0;
}

DWORD CMainController::IsEngine11Busy() {
  IEngineBase* engine = nullptr;
  if (GetEngine(kEngineIdEngine11, &engine) != S_OK || engine == nullptr) return 0;
  VARIANT value;
  VariantInit(&value);
  // Only the exact VARIANT_TRUE pattern, 0xFFFF, counts as busy. A boolean holding 1, another type
  // or a failed query reads as not busy.
  const bool busy = engine->GetProperty(500, &value) == S_OK && value.vt == VT_BOOL &&
                    static_cast<WORD>(value.boolVal) == 0xFFFF;
  VariantClear(&value);
  engine->Release();
  return busy ? 1 : 0;
}

// Adds up property 501 of both engines, so 3 and 4 give 7. An engine that is absent or answers
// with another type contributes nothing.
DWORD CMainController::CountEngineQueued() {
  DWORD total = 0;
  for (DWORD id : {kEngineIdEngine11, kEngineIdSmartDecision}) {
    IEngineBase* engine = nullptr;
    if (GetEngine(id, &engine) != S_OK || engine == nullptr) continue;
    VARIANT value;
    VariantInit(&value);
    if (engine->GetProperty(501, &value) == S_OK && value.vt == VT_UI4) total += value.ulVal;
    VariantClear(&value);
    engine->Release();
  }
  return total;
}

// The return value separates a real 0 from no answer: 1 means the engine supplied the number, 0
// means *value was merely cleared.
DWORD CMainController::GetEngineStat(DWORD* value) {
  if (value == nullptr) return 0;
  *value = 0;
  IEngineBase* engine = nullptr;
  if (GetEngine(kEngineIdEngine11, &engine) != S_OK || engine == nullptr) return 0;
  VARIANT answer;
  VariantInit(&answer);
  DWORD answered = 0;
  if (engine->GetProperty(502, &answer) == S_OK && answer.vt == VT_UI4) {
    *value = answer.ulVal;
    answered = 1;
  }
  VariantClear(&answer);
  engine->Release();
  return answered;
}

std::u16string CMainController::FormatScanStats() const {
  // Keys are matched to values by position, so their order must follow the statistic indices. The
  // output has no separators between entries: "<totime=120><lotime=5>" and so on.
  static constexpr const char* kKeys[kStatCount] = {"totime", "lotime", "sfc",     "nqfc",   "nqc",    "nqtt",
                                                    "fftime", "bdtime", "wuftime", "ietime", "igtime", "mutime"};
  DWORD values[kStatCount];
  for (int i = 0; i < kStatCount; ++i) values[i] = stats_[i].load();
  // The found count and the three query figures are kept outside stats_, so their slots are
  // overwritten here. The three query figures are read together under one lock; the others are
  // read one by one and may change in between during a scan.
  values[kStatFound] = foundCount_.load();
  EventTotals(&values[kStatQueryFirst], &values[kStatQueryCount], &values[kStatQueryThird]);
  std::u16string text;
  for (int i = 0; i < kStatCount; ++i) {
    text += u'<';
    for (const char* k = kKeys[i]; *k != 0; ++k) text += static_cast<char16_t>(*k);
    text += u'=';
    const std::string number = std::to_string(values[i]);
    text.append(number.begin(), number.end());
    text += u'>';
  }
  return text;
}

void CMainController::ResetScanStats() {
  for (std::atomic<DWORD>& value : stats_) value.store(0);
  foundCount_.store(0);
  // The event totals are guarded by the item cache lock, the same one EventTotals takes, so a
  // reader sees all three either before or after the reset.
  EnterCriticalSection(&itemCacheLock_);
  eventFirstTotal_ = 0;
  eventCount_ = 0;
  eventSecondTotal_ = 0;
  LeaveCriticalSection(&itemCacheLock_);
}

void CMainController::EventTotals(DWORD* first, DWORD* count, DWORD* second) const {
  // The method is const but entering a critical section modifies it, hence the cast. Null output
  // pointers are skipped.
  auto* lock = const_cast<CRITICAL_SECTION*>(&itemCacheLock_);
  EnterCriticalSection(lock);
  if (first != nullptr) *first = eventFirstTotal_;
  if (count != nullptr) *count = eventCount_;
  if (second != nullptr) *second = eventSecondTotal_;
  LeaveCriticalSection(lock);
}

// ---- IMainController operations of the item road (built with the scan run) --------------------

HRESULT CMainController::Reserved8(ULONG_PTR) { return S_OK; }

// On success the caller owns a reference and must release it, as the callers in this file do.
HRESULT CMainController::GetEngine(DWORD engineId, IEngineBase** engine) {
  if (engine == nullptr) return E_INVALIDARG;
  return engineMgr_.FindEngineById(engineId, engine);
}

// No reference is added. The pointer is null before Init creates the object and after Uninit, and
// either call ends the life of one fetched earlier unless the caller took its own reference.
IRuleFunc* CMainController::GetRuleFunc() { return ruleFunc_; }

HRESULT CMainController::SetNamedFlag(LPCWSTR name, DWORD flags) {
  if (name == nullptr || name[0] == 0) return E_INVALIDARG;
  const std::u16string key = winsim::ToLower(name);
  EnterCriticalSection(&namedFlagLock_);
  // A new name starts at 0 and bits only accumulate: setting 1 and then 4 leaves 5. Names are
  // lower-cased first, so spellings differing only in case share one entry.
  namedFlags_[key] |= flags;
  LeaveCriticalSection(&namedFlagLock_);
  return S_OK;
}

// An unknown name gives 0 with S_OK, so the caller cannot tell it from a name whose flags are 0.
HRESULT CMainController::GetNamedFlag(LPCWSTR name, DWORD* flags) {
  if (name == nullptr || flags == nullptr) return E_INVALIDARG;
  const std::u16string key = winsim::ToLower(name);
  EnterCriticalSection(&namedFlagLock_);
  const auto found = namedFlags_.find(key);
  *flags = found != namedFlags_.end() ? found->second : 0;
  LeaveCriticalSection(&namedFlagLock_);
  return S_OK;
}

HRESULT CMainController::GetEnumCallback(IZorEnumCallback** callback) {
  if (callback == nullptr) return E_INVALIDARG;
  *callback = static_cast<IZorEnumCallback*>(this);
  return S_OK;
}

HRESULT CMainController::RemoveCachedItem(LPCWSTR path) {
  itemCache_.Remove(path);
  return S_OK;
}

HRESULT CMainController::AddToRecordStore(IDSScanResultItem* item) {
  if (item == nullptr) return E_INVALIDARG;
  CSpyQuery* client = cloud_->Client();
  const std::u16string product = QueryOptionText(u"zor.product");
  const std::u16string combo = QueryOptionText(u"zor.combo");
  const std::u16string cachePath = QueryOptionText(u"zor.cachepath");
  const RecordStoreHandle store =
      client != nullptr ? client->XDOpen(product.c_str(), combo.c_str(), cachePath.c_str()) : RecordStoreHandle{};
  // A missing client also ends here, because it leaves the handle empty; the calls below can
  // therefore use client without a test.
  if (!store) return E_FAIL;
  const LPCWSTR path = item->GetPath();
  // An item whose path names an existing file is added by path; one with no path, or whose file is
  // gone, is added from the item itself.
  const DWORD added = path != nullptr && path[0] != 0 && FsapiPathFileExists(path) ? client->XDAddRecordsEx(store, path)
                                                                                    : client->XDAddRecords(store, item);
  client->XDClose(store);
  // 0 equals S_OK, so a caller has to compare with kRecordStoreAdded to learn whether anything was
  // stored.
  return added != 0 ? kRecordStoreAdded : 0;
}

HRESULT CMainController::SetPair(ULONG_PTR first, ULONG_PTR second) {
  EnterCriticalSection(&namedFlagLock_);
  pairFirst_ = first;
  pairSecond_ = second;
  LeaveCriticalSection(&namedFlagLock_);
  return S_OK;
}

ULONG_PTR CMainController::GetPairValue() {
  EnterCriticalSection(&namedFlagLock_);
  // The second value counts only while the first is non-zero: (3, 9) gives 9, (0, 9) gives 0. The
  // lock shared with SetPair prevents reading half of a new pair.
  const ULONG_PTR value = pairFirst_ != 0 ? pairSecond_ : 0;
  LeaveCriticalSection(&namedFlagLock_);
  return value;
}

// ---- IScriptController -------------------------------------------------------------------------

int CMainController::IsEngineEnabled(DWORD engineId) {
  // The engine manager's value wins over the configuration, and an engine known to neither counts
  // as enabled. A manager value of 0 therefore disables an engine that the configuration enables.
  DWORD found = 0;
  const DWORD value = engineMgr_.GetIdValue(engineId, &found);
  if (found != 0) return static_cast<int>(value);
  DWORD enable = 0;
  if (engCfg_ && engCfg_->GetEngineEnable(engineId, &enable) == S_OK) return static_cast<int>(enable);
  return 1;
}


std::vector<std::pair<std::string, LuaCFunction>> CMainController::HostScriptFunctions() {
  // The list is a copy, so functions registered afterwards appear only in a later call.
  return {hostScriptFunctions_.begin(), hostScriptFunctions_.end()};
}

// Borrowed pointer: null before the first Init reaches its configuration step, and no longer valid
// once another Init replaces the configuration.
const CEngCfg* CMainController::EngineConfig() { return engCfg_.get(); }

}  // namespace pellan3
