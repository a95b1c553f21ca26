// The enumerator manager of a scan: creates the scan's enumerators (this library's own factory
// first, then the plug-in module's "CreateZorObject"), runs them one after the other on the scan
// thread with start and finish notices, stops them and releases them with their modules.
// Create, RunAll and DestroyAll serialise on one list lock (RunAll holds it for the whole run);
// SetOptionAll and FindByType do not take it and are the calls other threads may make during a
// run (SetOptionAll takes the short entries lock that every change of the list takes too);
// Stop may come from any thread and never waits for a running enumeration.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "config/EngCfg.h"
#include "core/Locks.h"
#include "pellan3/EnumItem.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr HRESULT kEnumMgrExists = MakeHresult(0xE081001Eu);
inline constexpr HRESULT kEnumMgrModuleNotLoadable = MakeHresult(0xE081000Au);
inline constexpr HRESULT kEnumMgrNoFactoryExport = MakeHresult(0xE081000Bu);

// The enumerator type that outlives a scan (kept by DestroyAll with its keep flag set).
inline constexpr DWORD kKeptEnumeratorType = 3;

// Enumerator options the manager sets itself.
inline constexpr char16_t kEnumOptionScanContent[] = u"generic.scancontent";
inline constexpr char16_t kEnumOptionRealSysNative[] = u"generic.scan_real_sysnative";

// Phases of the enumerator event.
inline constexpr DWORD kEnumPhaseFinished = 0;
inline constexpr DWORD kEnumPhaseStarted = 1;

// One enumerator of the configuration as the manager creates it: the configured record (with
// `plugin` holding the module path) plus the targets the controller gives it.
struct EnumeratorDescriptor : EnumeratorConfigEntry {
  std::u16string scanContent;  // '|'-separated targets; may be empty
};

// The configured enumerator `id` with its module path (EngCfgGetEnumeratorModule) and
// `scanContent`: S_OK; E_INVALIDARG when no enumerator has the id or `descriptor` is null.
HRESULT GetEnumeratorDescriptor(const CEngCfg& config, DWORD id, std::u16string_view scanContent,
                                EnumeratorDescriptor* descriptor);

// What the manager tells the controller around each enumeration. Called on the scan thread.
struct IEnumeratorEvents {
  // `phase` kEnumPhaseStarted after Start and before Enumerate, kEnumPhaseFinished after it.
  virtual void OnEnumeratorEvent(DWORD phase, DWORD type) = 0;

 protected:
  ~IEnumeratorEvents() = default;
};

class CEnumtorMgr {
 public:
  CEnumtorMgr();
  // Frees the lists without calling into the enumerators (DestroyAll(0) comes first).
  ~CEnumtorMgr();
  CEnumtorMgr(const CEnumtorMgr&) = delete;
  CEnumtorMgr& operator=(const CEnumtorMgr&) = delete;

  // Stores the controller and clears the current enumerator and the stop flag. 0.
  HRESULT SetCallback(IEnumeratorEvents* controller);
  // The number given to every factory call (the scan number).
  void SetScanNumber(DWORD value) { scanNumber_ = value; }
  DWORD ScanNumber() const { return scanNumber_; }

  // Creates the enumerator of `descriptor`. S_OK with the new enumerator in *enumerator (the list
  // keeps its reference; none is added for the caller), after "generic.scancontent" when the scan
  // content is not empty and "generic.scan_real_sysnative"="1" when `realSysNative` is set.
  // kEnumMgrExists with the listed enumerator of that type in *enumerator (no new reference) for
  // any type but 3; a listed type-3 enumerator is released and replaced instead.
  // Failures (lists unchanged, module unloaded): E_INVALIDARG for a null descriptor or out;
  // kEnumMgrModuleNotLoadable; kEnumMgrNoFactoryExport; the module factory's own failure.
  // This library's factory is asked first; E_NOTIMPL from it means "ask the module".
  HRESULT CreateEnumerator(const EnumeratorDescriptor* descriptor, IZorEnumerator** enumerator,
                           bool realSysNative);
  // The same for the configured enumerator `id` (GetEnumeratorDescriptor's failure as is).
  HRESULT CreateById(const CEngCfg& config, DWORD id, std::u16string_view scanContent,
                     IZorEnumerator** enumerator, bool realSysNative);

  // Stores the callback every enumerator's Start receives. 0.
  HRESULT SetParam(IZorEnumCallback* callback);
  // Runs every listed enumerator in creation order until stopped, with start and finish notices
  // to `controller` when it is not null. The last Enumerate's answer; S_OK when none ran.
  HRESULT RunAll(IEnumeratorEvents* controller);
  // Sets the stop flag, then stops the running enumerator (if any). Any thread.
  void Stop();
  // SetOption on every listed enumerator in order, ending early when stopped: the last answer,
  // 1 when there is no enumerator.
  HRESULT SetOptionAll(LPCWSTR key, LPCWSTR value);
  // 1 with the enumerator of `type` of the last run in *enumerator (no new reference); else 0.
  DWORD FindByType(DWORD type, IZorEnumerator** enumerator);
  // Uninit and releases every listed enumerator (last first) and unloads its module; with `keep`
  // set a type-3 enumerator is kept for the next scan instead (replacing an older kept one);
  // without it the kept one goes too. Deletes the temporary folder. The last Uninit answer; S_OK
  // when none ran.
  HRESULT DestroyAll(bool keep);

  // The package pass's extraction folder, deleted by DestroyAll.
  void SetTempFolder(std::u16string folder) { tempFolder_ = std::move(folder); }
  const std::u16string& TempFolder() const { return tempFolder_; }
  // When the temporary folder exists: deletes its files matching "*.*" (not sub-folders), then
  // the folder.
  void DeleteTempFolder();

  // Listed enumerators (for the controller's progress meter and for tests).
  std::size_t Count() const { return enumerators_.size(); }
  IZorEnumerator* KeptEnumerator() const { return kept_; }

  // The enumerator a stop reaches (the package pass sets its own; null clears it).
  void SetCurrent(IZorEnumerator* enumerator);

 private:
  void RemoveAt(std::size_t index);

  IZorEnumerator* kept_ = nullptr;
  HMODULE keptModule_ = nullptr;
  _BaseModule::CCriticalSection listLock_;
  std::vector<IZorEnumerator*> enumerators_;
  std::map<DWORD, IZorEnumerator*> typeMap_;
  std::vector<HMODULE> modules_;  // parallel to enumerators_; null for this library's objects
  // Held while the two lists change and while SetOptionAll walks them (never during a run).
  _BaseModule::CCriticalSection entriesLock_;
  IZorEnumCallback* startParam_ = nullptr;
  IZorEnumerator* current_ = nullptr;
  _BaseModule::CCriticalSection currentLock_;
  std::atomic<DWORD> stop_{0};
  DWORD scanNumber_ = 0;
  std::u16string tempFolder_;
  IEnumeratorEvents* controller_ = nullptr;
};

}  // namespace pellan3
