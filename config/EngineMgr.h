// The controller's registry of detection engines and its option store. It creates engines from
// their configuration records (through this library's object factory, else the engine's module),
// keeps the engines and the modules it loaded, routes every option to the engines it concerns,
// answers options never set from a table of defaults, and keeps a table of per-engine switches.
//
// Thread-safety: three locks, never held together: the list lock over the engine and module lists,
// the option lock over the options and the "zor.dspath" folder, and the switch lock over the
// switch table. The list lock is a reader-writer lock: every Lua rule of every item looks engines
// up (FindEngineById) on the scan thread and on every pool worker at once, so look-ups and the
// monitor's ticks (SumOverEngines) only read; creation, listing, release and the option routing
// write. Engines are called under it and call back into the controller on the same
// thread (a look-up from Notify, Uninit or SetOption): this thread's hold covers those calls.
// Through the engine interface an engine can only look engines up, never list or release them, so
// a read hold never needs to become a write hold. ReleaseAll takes each engine off the list before
// releasing it: a look-up made while engines are released never hands out a released engine.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/EngCfg.h"
#include "core/Locks.h"
#include "pellan3/EngineBase.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ZorObjectFactory.h"
#include "winsim/types.h"

namespace pellan3 {

// Result codes of the engine manager.
inline constexpr HRESULT kEngMgrOptionNotFound = MakeHresult(0xE0810001u);
inline constexpr HRESULT kEngMgrNullArgument = MakeHresult(0xE0810003u);
inline constexpr HRESULT kEngMgrBufferTooSmall = MakeHresult(0xE081000Eu);
inline constexpr HRESULT kEngMgrEngineExists = MakeHresult(0xE081001Eu);
inline constexpr HRESULT kEngMgrModuleNotLoadable = MakeHresult(0xE081000Au);
inline constexpr HRESULT kEngMgrNoFactoryExport = MakeHresult(0xE081000Bu);

class CEngineMgr {
 public:
  // Empty lists, factory context 0; the folder is this library's own folder and four options are
  // stored (not sent anywhere): "zor.dspath" and "generic.fsapipath" = that folder,
  // "zor.product" = "zorsafe", "zor.combo" = "nimbus_sweep".
  CEngineMgr();
  // Frees the lists and maps; engines are not released (ReleaseAll does that).
  virtual ~CEngineMgr();
  CEngineMgr(const CEngineMgr&) = delete;
  CEngineMgr& operator=(const CEngineMgr&) = delete;

  // Makes the engine of `entry` (its class identifier and its module, already expanded):
  // - a listed engine of the same class: with `engine` given, *engine = that engine, lent without
  //   a new reference, and kEngMgrEngineExists; except that a listed engine with id 12 is taken
  //   off the list, released and replaced by a new one;
  // - else this library's own factory (when set, SetOwnFactory), then the module's
  //   "CreateZorObject" (loaded trusted): S_OK with the new engine (one reference, the caller's)
  //   in *engine; the engine is not listed (the caller initialises and adds it). The module is
  //   freed by ReleaseAll unless the entry has `preload`, which keeps it loaded for the life of
  //   the process.
  // Failures: E_INVALIDARG for a null entry; kEngMgrModuleNotLoadable; kEngMgrNoFactoryExport;
  // the module factory's failure result (the module is then freed again).
  HRESULT CreateEngine(const EngineConfigEntry* entry, IEngineBase** engine);
  // Lists `engine`, taking over the caller's reference: S_OK; 1 for a null engine.
  HRESULT AddEngine(IEngineBase* engine);
  // S_OK with the first listed engine of `engineId` and a reference for the caller; 1 when there
  // is none (*engine untouched).
  HRESULT FindEngineById(DWORD engineId, IEngineBase** engine) const;
  // For every listed engine in order: adds its pending count, then notifies it with `command`.
  // The sum (0 with no engines).
  DWORD SumOverEngines(DWORD command) const;
  // Uninitialises and releases every engine in order, each taken off the list before its
  // release, then frees every recorded module. The last engine's Uninit result (0 with no
  // engines).
  HRESULT ReleaseAll();

  // Routes the option: keys beginning with "generic." or "zor." go to every engine; other keys
  // to the engines whose whole name followed by "." begins the key, and "jol.enable.cloud" (any
  // case) also to engine 23 (a null value reaches engines as the empty text). Then stores it
  // (null value as empty; a non-null value of a key beginning "zor.dspath" becomes the folder). The last engine's SetOption result; 1 when no engine was given it;
  // kEngMgrNullArgument for a null key.
  HRESULT SetOption(LPCWSTR key, LPCWSTR value);
  // The option's value into `buffer` (`*size` bytes, set to the bytes needed with the
  // terminator): the stored value, else the default table's (joined to the folder where the row
  // says so, and stored from then on). S_OK; kEngMgrBufferTooSmall; kEngMgrOptionNotFound for a
  // key with neither; kEngMgrNullArgument for any null argument.
  HRESULT GetOption(LPCWSTR key, LPWSTR buffer, DWORD* size);
  // Sets *size to the bytes of `value` with its terminator and copies them when they fit: S_OK;
  // kEngMgrBufferTooSmall when the given size is smaller (or the buffer is null);
  // kEngMgrNullArgument for a null size.
  static HRESULT CopyOptionValue(const std::u16string& value, LPWSTR buffer, DWORD* size);
  // A configured default: when `key` is not stored yet, stores it (null value as empty) and gives
  // it to `engine` alone, answering the engine's result; when it is stored, nothing happens and
  // S_OK. kEngMgrNullArgument for a null engine or key.
  HRESULT SetDefaultOption(IEngineBase* engine, LPCWSTR key, LPCWSTR value);
  // Gives a new engine the stored options that begin with "generic." or with its prefix (its name
  // up to and including its first "."; a name without one gets "." appended; no name: "."), in
  // key order. The last SetOption result, S_OK when none; kEngMgrNullArgument for null.
  HRESULT ApplyOptionsToEngine(IEngineBase* engine);
  // Sets every stored option, in key order, on `enumerator`. Its last result, S_OK with no
  // options; kEngMgrNullArgument for null.
  HRESULT EnumOptions(IZorEnumerator* enumerator);

  // The per-engine switch table.
  void SetIdValue(DWORD engineId, DWORD value);
  // The stored value and *found 1; 1 and *found 0 when nothing is stored (`found` may be null).
  DWORD GetIdValue(DWORD engineId, DWORD* found);

  // The first argument of every factory call (the current scan's number; 0 before a scan).
  void SetFactoryContext(DWORD context) { factoryContext_ = context; }
  DWORD FactoryContext() const { return factoryContext_; }
  // This library's own object factory, asked before an engine's module. The layer that builds
  // the library's engines sets it (the controller, at its construction); without one every
  // engine comes from its module.
  void SetOwnFactory(CreateZorObjectEntry factory) { ownFactory_ = factory; }

 private:
  void StoreOptionLocked(LPCWSTR key, LPCWSTR value);

  mutable ReentrantSharedLock listLock_;
  std::vector<IEngineBase*> engines_;
  std::vector<HMODULE> modules_;
  DWORD factoryContext_ = 0;
  CreateZorObjectEntry ownFactory_ = nullptr;
  _BaseModule::CCriticalSection optionLock_;
  std::map<std::u16string, std::u16string> options_;  // ordinal order of the UTF-16 units
  std::u16string folder_;
  // Read for every engine-enabled test of a rule; written only when options set switches.
  mutable std::shared_mutex switchLock_;
  std::map<DWORD, DWORD> switches_;
};

}  // namespace pellan3
