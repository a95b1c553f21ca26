// The process-wide binding of the script-environment library "scriptenv.dll" (Lua 5.1 handed out
// as one table of functions, pellan3/ScriptApi.h), and thin wrappers over that table. The bind
// attempt is made once per process under the binding's lock; after it, the table is read-only and
// the wrappers are safe from any thread (each script state is used by one thread at a time).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellan3/ScriptApi.h"
#include "winsim/types.h"

namespace pellan3 {

class IScriptController;
struct IDSScanResultItem;

inline constexpr char16_t kScriptEnvLibraryName[] = u"scriptenv.dll";

// Key of a script state: the thread that uses it and the controller it serves. Ordered by thread
// id first, then by controller pointer.
struct ScriptStateKey {
  DWORD threadId = 0;
  const void* controller = nullptr;
  friend bool operator<(const ScriptStateKey& a, const ScriptStateKey& b) {
    if (a.threadId != b.threadId) return a.threadId < b.threadId;
    return std::less<const void*>()(a.controller, b.controller);
  }
};

class ScriptEnvBinding {
 public:
  ScriptEnvBinding();
  ScriptEnvBinding(const ScriptEnvBinding&) = delete;
  ScriptEnvBinding& operator=(const ScriptEnvBinding&) = delete;

  // True when the library is bound (its module handle is set).
  bool Bound() const { return module.load(std::memory_order_acquire) != nullptr; }

  // Forgets the binding so the next ScriptEnvLoad tries again: closes the states still in the map
  // (while bound), frees the module, zeroes the table (size word kept). Tests only; no script
  // call may run meanwhile.
  void ResetForTesting();

  // Set on the first bind attempt, whether it succeeds or not.
  std::atomic<DWORD> loadAttempted{0};
  // "scriptenv.dll" while bound; published only after the table is filled.
  std::atomic<HMODULE> module{nullptr};
  ScriptApiTable api;
  // Script states by (thread, controller); filled by state creation.
  std::map<ScriptStateKey, lua_State*> states;
  // Guards the bind attempt and the state map. Recursive: state creation, made while the map's
  // lock is held, may try the bind.
  std::recursive_mutex lock;
};

// The process's binding (made on first use, never destroyed before the process ends).
ScriptEnvBinding& GetScriptEnv();
const ScriptApiTable& ScriptEnvApi(const ScriptEnvBinding& binding);

// 1 when the binding is bound after the call, else 0. Only the first call in the process loads
// `libraryPath` (through LoadModuleTrusted) and calls its "get_lua_raw_dispatch" with the table;
// later calls answer from the module handle. A library without that export is freed again and
// leaves the binding unbound; the filler's own answer is not examined.
DWORD ScriptEnvLoad(ScriptEnvBinding& binding, LPCWSTR libraryPath);

// Sets *holder (when given) to 0 and, while the binding is unbound, binds
// "scriptenv.dll" beside this library or, when no such file exists, the one in the parent of this
// library's folder (that path is tried whether or not the file exists).
void LoadScriptEnvLibrary(DWORD* holder);

// The function in `slot` of the bound table as type Fn; null while unbound or when the library
// left that slot empty. Callers treat null as "unbound" for that call.
template <class Fn>
Fn ScriptEnvEntry(ScriptApiSlot slot) {
  static_assert(std::is_pointer_v<Fn>);
  const ScriptEnvBinding& binding = GetScriptEnv();
  if (!binding.Bound() || slot >= kScriptApiSlotCount) return nullptr;
  return reinterpret_cast<Fn>(binding.api.slots[slot]);
}

// Number -> integer conversion of every script value read as an integer: NaN gives 0; a value at
// or beyond a bound of T (the infinities included) gives that bound; any other value is truncated
// toward zero.
template <class T>
constexpr T ScriptNumberToInteger(double value) {
  static_assert(std::is_integral_v<T>);
  constexpr T lowest = std::numeric_limits<T>::min();
  constexpr T highest = std::numeric_limits<T>::max();
  if (value != value) return 0;
  if (value <= static_cast<double>(lowest)) return lowest;
  // static_cast<double>(highest) may round up to 2^bits; everything below it converts exactly.
  if (value >= static_cast<double>(highest)) return highest;
  return static_cast<T>(value);
}

// The compiled script handed to lua_load: `bytes` is the script followed by one zero byte (which
// is not part of the chunk); `handedOut` counts the bytes already given to the loader.
struct ScriptChunk {
  std::uint32_t handedOut = 0;
  const std::vector<BYTE>* bytes = nullptr;
};

// The lua_Reader of a ScriptChunk: the first call answers the whole chunk (the vector less its
// final byte) and records it as handed out; every later call, a null descriptor and a vector of
// fewer than two bytes answer size 0 and null.
const char* ScriptChunkReader(lua_State* state, void* chunk, std::size_t* size);

// ---- Script states ----
// One state per (thread, controller): the standard libraries, the "ds" table (the 25 built-in
// functions, then the controller's host functions) and the controller's compiled dispatch script,
// run once so that its rule functions are globals. A state is used only by the thread that owns it.

// A new state for `controller`, or null when the library cannot be bound (a bare-name bind of
// "scriptenv.dll" is tried only when no bind was ever attempted) or the state cannot be made.
// A compiled script that fails to load or run is dropped without a word: the state serves all the
// same, with the standard libraries and "ds" but no rule functions.
lua_State* CreateScriptState(IScriptController* controller);

// The calling thread's state for `controller`, made by CreateScriptState on first use and kept
// under the binding's lock; null when none can be made (a failed creation is tried again on the
// next call).
lua_State* GetScriptState(ScriptEnvBinding& binding, IScriptController* controller);

// Runs the global function `function` (wide text, converted with the calling thread's ANSI code
// page) of the calling thread's state for `key` with two light-userdata arguments, `item` and then
// `controller`, in a protected call. 0 when it ran without error; the Lua status when it raised one
// (2 run-time error, 4 memory error, 5 error in the error handler; the message is dropped);
// E_NOTIMPL (0x80004001) when the library is not bound, no state can be had, or the global is no
// function. The state's stack is the same before and after every call. The status is kept as Lua
// gives it: CDispatchRuleMgr::RunRule turns the positive ones into a failure code.
HRESULT CallScriptRule(IScriptController* key, const char16_t* function, IDSScanResultItem* item,
                       IScriptController* controller);

// Closes (lua_close, while bound) and forgets every state of the calling thread. Each thread that
// ran rules calls it as its last step.
void CloseThreadScriptStates(ScriptEnvBinding& binding);

// 1 when `name` equals one of the 25 built-in names of ScriptFunctionTable, compared byte for byte
// (so case-sensitively); else 0 (also for null).
DWORD IsBuiltinScriptFunction(const char* name);

// Fills *entries with the registration list of a state: every built-in function of
// ScriptFunctionTable, then every host pair with a name and a function, in the given order
// (ascending by name, as the controller keeps them), then a pair of nulls. The names point into
// `hostFunctions`, which must outlive the list. Answers 1.
DWORD RegisterScriptFunctions(std::vector<LuaRegEntry>* entries,
                              const std::vector<std::pair<std::string, LuaCFunction>>& hostFunctions);

// Wrappers over the table. While unbound (or when the library left a slot they need empty) each
// does nothing and answers the value named.
void ScriptOpenLibs(lua_State* state);                         // luaL_openlibs
int ScriptPCall(lua_State* state, int argCount, int resultCount);  // lua_pcall, no handler; -1
int ScriptType(lua_State* state, int index);                   // lua_type; -1
void ScriptPushString(lua_State* state, const char* text);     // lua_pushstring
void ScriptPushNumber(lua_State* state, double value);         // lua_pushnumber
double ScriptToNumber(lua_State* state, int index);            // lua_tonumber; 0.0
void* ScriptToUserdata(lua_State* state, int index);           // lua_touserdata; null
void ScriptPop(lua_State* state);                              // lua_settop(-2): drops one value
// luaL_register: the entries (ended by a pair of nulls) become fields of the global table
// `libraryName`.
void ScriptRegister(lua_State* state, const char* libraryName, const LuaRegEntry* entries);
// lua_load through ScriptChunkReader with no chunk name; its status (0 = the chunk is pushed);
// 2 while unbound.
int ScriptLoadChunk(lua_State* state, ScriptChunk* chunk);
void ScriptNewTable(lua_State* state);                         // lua_createtable(0, 0)
void* ScriptNewUserdata(lua_State* state, std::size_t size);   // lua_newuserdata; null
void ScriptPushBoolean(lua_State* state, int flag);            // lua_pushboolean
int ScriptToBoolean(lua_State* state, int index);              // lua_toboolean; 0
// lua_error with the value on top: does not return while bound (the script call unwinds to its
// protected call, so the caller must hold nothing that needs a destructor).
void ScriptRaiseError(lua_State* state);

// Table accessors on the table on top of the stack; each leaves the stack as it found it.
// Setters store t[key] = value; getters read t[key].
inline constexpr double kScriptTableCountKey = 1000.5;  // the element count of a list table

void ScriptTableSetBool(lua_State* state, int key, int flag);
void ScriptTableSetIntByNumberKey(lua_State* state, double key, std::int32_t value);
void ScriptTableSetUIntByNumberKey(lua_State* state, double key, std::uint32_t value);
// Wide text converted with the calling thread's ANSI code page; null stores "".
void ScriptTableSetString(lua_State* state, int key, const char16_t* text);
// Narrow text unchanged; null stores "".
void ScriptTableSetStringA(lua_State* state, int key, const char* text);
// An 8-byte userdata holding `value`, carrying the 64-bit integer metatable
// (kScriptUInt64Metatable).
void ScriptTableSetUInt64(lua_State* state, int key, std::uint64_t value);
// The value as a number converted by ScriptNumberToInteger; 0 when missing, not a number or
// unbound.
std::int32_t ScriptTableGetInt(lua_State* state, int key);
std::int32_t ScriptTableGetIntByNumberKey(lua_State* state, double key);
// A string (or a number, as Lua's text of it) converted with the system ANSI code page; empty for
// any other value and while unbound.
std::u16string ScriptTableGetString(lua_State* state, int key);
// lua_toboolean of the value; 0 while unbound.
int ScriptTableGetBool(lua_State* state, int key);
// The value of a 64-bit integer (a full userdata of at least 8 bytes carrying the 64-bit integer
// metatable); 0 for any other value and while unbound.
std::uint64_t ScriptTableGetUInt64(lua_State* state, int key);

// Registry name of the 64-bit integer type's metatable. ScriptTableSetUInt64 creates the
// metatable with luaL_newmetatable when the state has none yet, so the value is recognised as a
// 64-bit integer even before the strong-mode script host registers the type; that host fills the
// same registry entry (whether or not luaL_newmetatable reports it as new) with its arithmetic,
// comparison and text metamethods.
inline constexpr char kScriptUInt64Metatable[] = "pellan3.uint64";

}  // namespace pellan3
