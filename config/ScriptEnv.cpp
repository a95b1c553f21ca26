/*
 * Binds the Lua library at run time through a table of function slots, keeps Lua states by thread
 * and controller, and runs the dispatch script's rules in them. A rule call goes through
 * CallScriptRule to GetScriptState, which on first use has CreateScriptState open the standard
 * libraries, register the "ds" functions and run the compiled script once, so that its global
 * functions can be found by name. The wrappers fetch their slot at call time and do nothing, or
 * answer a neutral value, while it is null. The table accessors expect the table on top of the
 * stack and leave it there. The binding's lock guards the state map, and a counter of closings
 * tells threads when a remembered state must be looked up again.
 */
#include "config/ScriptEnv.h"

#include <cstring>
#include <string_view>

#include "config/EngCfg.h"
#include "config/ScriptController.h"
#include "config/ScriptFunctions.h"
#include "core/Fsapi.h"
#include "core/PerThreadMemo.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/codepage.h"
#include "winsim/module.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

// Function shapes of the slots the wrappers call.
using LuaStateFn = void (*)(lua_State*);
using LuaSetTopFn = void (*)(lua_State*, int);
using LuaIndexIntFn = int (*)(lua_State*, int);
using LuaRawEqualFn = int (*)(lua_State*, int, int);
using LuaToNumberFn = double (*)(lua_State*, int);
using LuaToLStringFn = const char* (*)(lua_State*, int, std::size_t*);
using LuaObjLenFn = std::size_t (*)(lua_State*, int);
using LuaToUserdataFn = void* (*)(lua_State*, int);
using LuaPushNumberFn = void (*)(lua_State*, double);
using LuaPushStringFn = void (*)(lua_State*, const char*);
using LuaPushBooleanFn = void (*)(lua_State*, int);
using LuaGetFieldFn = void (*)(lua_State*, int, const char*);
using LuaCreateTableFn = void (*)(lua_State*, int, int);
using LuaNewUserdataFn = void* (*)(lua_State*, std::size_t);
using LuaPCallFn = int (*)(lua_State*, int, int, int);
using LuaLoadFn = int (*)(lua_State*, LuaReader, void*, const char*);
using LuaRegisterFn = void (*)(lua_State*, const char*, const LuaRegEntry*);
using LuaNewMetatableFn = int (*)(lua_State*, const char*);
using LuaNewStateFn = lua_State* (*)();
using LuaPushLightUserdataFn = void (*)(lua_State*, void*);

// The global table the script functions are registered in.
constexpr char kScriptLibraryName[] = "ds";

// Null slots are what the wrappers take for "not bound", so clearing the table also switches them
// off. Slot 0 holds the table's size in bytes instead of a function and is in place before the
// library's filler gets the table.
void ResetTable(ScriptApiTable& table) {
  std::memset(&table, 0, sizeof(table));
  table.slots[0] = sizeof(ScriptApiTable);
}

// The slots every table accessor needs: push the key, reach the table below it, drop the result.
struct TableAccess {
  LuaPushNumberFn pushNumber = ScriptEnvEntry<LuaPushNumberFn>(kSlotLuaPushNumber);
  LuaSetTopFn setTop = ScriptEnvEntry<LuaSetTopFn>(kSlotLuaSetTop);
  // lua_gettable and lua_settable take a state and an index and answer nothing here, so they share
  // the shape of lua_settop.
  LuaSetTopFn getTable = ScriptEnvEntry<LuaSetTopFn>(kSlotLuaGetTable);
  LuaSetTopFn setTable = ScriptEnvEntry<LuaSetTopFn>(kSlotLuaSetTable);
  // A null state counts as unusable too: setters then do nothing and getters answer their
  // fallback, with the stack untouched.
  bool Usable(lua_State* state) const {
    return state != nullptr && pushNumber != nullptr && setTop != nullptr && getTable != nullptr &&
           setTable != nullptr;
  }
};

// t[key] = the value pushed by `pushValue` (called only when everything it needs is bound).
template <class PushValue>
void SetField(lua_State* state, double key, PushValue pushValue) {
  const TableAccess access;
  if (!access.Usable(state)) return;
  // The stack grows from (table) to (table, key) to (table, key, value), which puts the table at
  // -3 for the store. The store pops key and value, so the table is on top again.
  access.pushNumber(state, key);
  // A refusing `pushValue` must have pushed nothing, because only the key is dropped here.
  if (!pushValue()) {
    access.setTop(state, -2);
    return;
  }
  access.setTable(state, -3);
}

// Pushes t[key], hands the state to `read` (the value is on top) and drops the value again.
template <class T, class Read>
T GetField(lua_State* state, double key, T fallback, Read read) {
  const TableAccess access;
  if (!access.Usable(state)) return fallback;
  access.pushNumber(state, key);
  // The key on top has moved the table to -2; the look-up replaces the key with the value, or with
  // nil when the key is absent.
  access.getTable(state, -2);
  // The result is taken by value before the pop, since Lua may collect a string or userdata once
  // it is off the stack. `read` must leave the stack height as it found it.
  T value = read();
  access.setTop(state, -2);
  return value;
}

// Pushes narrow text with the bound lua_pushstring; false when it is not bound.
bool PushText(lua_State* state, const std::string& text) {
  auto pushString = ScriptEnvEntry<LuaPushStringFn>(kSlotLuaPushString);
  if (pushString == nullptr) return false;
  pushString(state, text.c_str());
  return true;
}

// True when the value on top is a full userdata of at least 8 bytes carrying the 64-bit integer
// metatable. Leaves the stack as it found it.
bool TopIsUInt64(lua_State* state) {
  auto type = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaType);
  auto objLen = ScriptEnvEntry<LuaObjLenFn>(kSlotLuaObjLen);
  auto getMetatable = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaGetMetatable);
  auto getField = ScriptEnvEntry<LuaGetFieldFn>(kSlotLuaGetField);
  auto rawEqual = ScriptEnvEntry<LuaRawEqualFn>(kSlotLuaRawEqual);
  auto setTop = ScriptEnvEntry<LuaSetTopFn>(kSlotLuaSetTop);
  if (type == nullptr || objLen == nullptr || getMetatable == nullptr || getField == nullptr ||
      rawEqual == nullptr || setTop == nullptr)
    return false;
  // The size test comes first so that the eight bytes read later are known to exist, whatever
  // userdata a script put there.
  if (type(state, -1) != kLuaTypeUserdata || objLen(state, -1) < sizeof(std::uint64_t)) return false;
  if (getMetatable(state, -1) == 0) return false;  // pushes nothing when there is none
  // Now the registered metatable is at -1 and the value's own at -2. If no 64-bit value was ever
  // stored, the registry yields nil and the comparison fails.
  getField(state, kLuaRegistryIndex, kScriptUInt64Metatable);
  const bool same = rawEqual(state, -1, -2) != 0;
  // Setting the top to -3 drops both metatables and leaves the value on top.
  setTop(state, -3);
  return same;
}

// Bumped (under a binding's lock) whenever states are closed, so that no thread goes on using a
// state it remembered.
std::atomic<std::uint64_t> g_stateClosings{0};

// The state the calling thread found last: a rule call for the same controller, the common case,
// does not take the binding's lock, which every worker of a scan would otherwise queue on.
struct LastScriptState {
  const ScriptEnvBinding* binding = nullptr;
  const void* controller = nullptr;
  lua_State* state = nullptr;
  std::uint64_t closings = 0;
};
thread_local LastScriptState t_lastState;

void NoteStatesClosed() { g_stateClosings.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

ScriptEnvBinding::ScriptEnvBinding() { ResetTable(api); }

// Closes the states of all threads, so no other thread may be running a script meanwhile. The
// states go before the library is freed because lua_close is code inside it, and the attempt flag
// is cleared last so that a later load starts from an empty table.
void ScriptEnvBinding::ResetForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  HMODULE bound = module.load();
  auto close = bound != nullptr ? reinterpret_cast<LuaStateFn>(api.slots[kSlotLuaClose]) : nullptr;
  for (auto& [key, state] : states)
    if (close != nullptr && state != nullptr) close(state);
  states.clear();
  NoteStatesClosed();
  module.store(nullptr, std::memory_order_release);
  ResetTable(api);
  if (bound != nullptr) FreeLibrary(bound);
  loadAttempted.store(0);
}

ScriptEnvBinding& GetScriptEnv() {
  // Never destroyed: threads that end while the process exits still close their states.
  static ScriptEnvBinding* binding = new ScriptEnvBinding;
  return *binding;
}

const ScriptApiTable& ScriptEnvApi(const ScriptEnvBinding& binding) { return binding.api; }

// The load is tried once for a binding, and a failure counts as that try: later calls answer 0
// without looking at their path until ResetForTesting clears the flag.
DWORD ScriptEnvLoad(ScriptEnvBinding& binding, LPCWSTR libraryPath) {
  if (binding.loadAttempted.load() != 0) return binding.Bound() ? 1 : 0;
  std::lock_guard<std::recursive_mutex> guard(binding.lock);
  // A second thread that waited for the lock finds the first one's answer.
  if (binding.loadAttempted.exchange(1) != 0) return binding.Bound() ? 1 : 0;
  HMODULE library = LoadModuleTrusted(libraryPath);
  if (library == nullptr) return 0;
  auto filler = reinterpret_cast<GetLuaRawDispatchFunction>(GetProcAddress(library, kGetLuaRawDispatchExport));
  if (filler == nullptr) {
    FreeLibrary(library);
    return 0;
  }
  // The slots are filled before the module handle is published with release order, so a thread
  // that reads the handle with acquire order also sees the filled table.
  filler(&binding.api);
  binding.module.store(library, std::memory_order_release);
  return 1;
}

// `holder` receives 0 whatever happens; whether the load worked shows only in the binding. The
// library is looked for one folder above the module's own, then two above, and the second path is
// passed on without an existence test.
void LoadScriptEnvLibrary(DWORD* holder) {
  if (holder != nullptr) *holder = 0;
  ScriptEnvBinding& binding = GetScriptEnv();
  if (binding.Bound()) return;
  std::u16string path = SelfModuleRelativePath(u"..\\scriptenv.dll");
  if (path.empty() || !FsapiPathFileExists(path.c_str())) path = SelfModuleRelativePath(u"..\\..\\scriptenv.dll");
  ScriptEnvLoad(binding, path.c_str());
}

// lua_load calls this until it gets null or a size of 0. The first call hands out the whole script
// except its last byte, and the second ends the chunk: a vector of 101 bytes gives 100 bytes, then
// null. The vector must stay unchanged until the load returns.
const char* ScriptChunkReader(lua_State*, void* chunk, std::size_t* size) {
  if (size == nullptr) return nullptr;
  *size = 0;
  auto* descriptor = static_cast<ScriptChunk*>(chunk);
  if (descriptor == nullptr || descriptor->bytes == nullptr || descriptor->handedOut != 0) return nullptr;
  const std::vector<BYTE>& bytes = *descriptor->bytes;
  if (bytes.size() < 2) return nullptr;
  *size = bytes.size() - 1;
  descriptor->handedOut = static_cast<std::uint32_t>(*size);
  return reinterpret_cast<const char*>(bytes.data());
}

void ScriptOpenLibs(lua_State* state) {
  if (auto f = ScriptEnvEntry<LuaStateFn>(kSlotLuaLOpenLibs)) f(state);
}

// No message handler is installed (the last argument is 0), so a failed call replaces the function
// and its arguments with the plain error value, which the caller has to pop. The -1 for a missing
// entry differs from the success status.
int ScriptPCall(lua_State* state, int argCount, int resultCount) {
  auto f = ScriptEnvEntry<LuaPCallFn>(kSlotLuaPCall);
  return f != nullptr ? f(state, argCount, resultCount, 0) : -1;
}

// The -1 for a missing entry is also Lua's own type code for "no value", so no type comparison
// succeeds by accident.
int ScriptType(lua_State* state, int index) {
  auto f = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaType);
  return f != nullptr ? f(state, index) : -1;
}

void ScriptPushString(lua_State* state, const char* text) {
  if (auto f = ScriptEnvEntry<LuaPushStringFn>(kSlotLuaPushString)) f(state, text);
}

void ScriptPushNumber(lua_State* state, double value) {
  if (auto f = ScriptEnvEntry<LuaPushNumberFn>(kSlotLuaPushNumber)) f(state, value);
}

double ScriptToNumber(lua_State* state, int index) {
  auto f = ScriptEnvEntry<LuaToNumberFn>(kSlotLuaToNumber);
  return f != nullptr ? f(state, index) : 0.0;
}

void* ScriptToUserdata(lua_State* state, int index) {
  auto f = ScriptEnvEntry<LuaToUserdataFn>(kSlotLuaToUserdata);
  return f != nullptr ? f(state, index) : nullptr;
}

// Index -2 becomes the new top: with three values on the stack, the second is kept as the top and
// the third is dropped.
void ScriptPop(lua_State* state) {
  if (auto f = ScriptEnvEntry<LuaSetTopFn>(kSlotLuaSetTop)) f(state, -2);
}

void ScriptRegister(lua_State* state, const char* libraryName, const LuaRegEntry* entries) {
  if (auto f = ScriptEnvEntry<LuaRegisterFn>(kSlotLuaLRegister)) f(state, libraryName, entries);
}

// Success leaves the compiled chunk on the stack as a function that has not run yet; a load error
// leaves one error value instead. A missing entry answers 2, which callers treat like any other
// failed load.
int ScriptLoadChunk(lua_State* state, ScriptChunk* chunk) {
  auto f = ScriptEnvEntry<LuaLoadFn>(kSlotLuaLoad);
  return f != nullptr ? f(state, ScriptChunkReader, chunk, nullptr) : 2;
}

void ScriptNewTable(lua_State* state) {
  if (auto f = ScriptEnvEntry<LuaCreateTableFn>(kSlotLuaCreateTable)) f(state, 0, 0);
}

// The block belongs to Lua's garbage collector: it must not be freed by hand and lives only as
// long as Lua can reach it.
void* ScriptNewUserdata(lua_State* state, std::size_t size) {
  auto f = ScriptEnvEntry<LuaNewUserdataFn>(kSlotLuaNewUserdata);
  return f != nullptr ? f(state, size) : nullptr;
}

void ScriptPushBoolean(lua_State* state, int flag) {
  if (auto f = ScriptEnvEntry<LuaPushBooleanFn>(kSlotLuaPushBoolean)) f(state, flag);
}

int ScriptToBoolean(lua_State* state, int index) {
  auto f = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaToBoolean);
  return f != nullptr ? f(state, index) : 0;
}

// Takes the value on top as the error and does not return when the entry is bound: control jumps
// to the enclosing protected call. That jump may be a longjmp, so callers should hold no objects
// whose destructors matter.
void ScriptRaiseError(lua_State* state) {
  if (auto f = ScriptEnvEntry<LuaCFunction>(kSlotLuaError)) f(state);
}

void ScriptTableSetBool(lua_State* state, int key, int flag) {
  SetField(state, key, [&] {
    auto push = ScriptEnvEntry<LuaPushBooleanFn>(kSlotLuaPushBoolean);
    if (push == nullptr) return false;
    push(state, flag);
    return true;
  });
}

void ScriptTableSetIntByNumberKey(lua_State* state, double key, std::int32_t value) {
  SetField(state, key, [&] {
    ScriptPushNumber(state, static_cast<double>(value));
    return true;
  });
}

// Goes through double without passing a signed type, so 0xFFFFFFFF reaches the script as
// 4294967295 and not as -1.
void ScriptTableSetUIntByNumberKey(lua_State* state, double key, std::uint32_t value) {
  SetField(state, key, [&] {
    ScriptPushNumber(state, static_cast<double>(value));
    return true;
  });
}

// Null text is stored as an empty string, so the key exists afterwards. The text ends at its first
// zero character.
void ScriptTableSetString(lua_State* state, int key, const char16_t* text) {
  SetField(state, key, [&] {
    const std::u16string_view wide = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    return PushText(state, winsim::WideToMultiByte(CP_THREAD_ACP, wide));
  });
}

void ScriptTableSetStringA(lua_State* state, int key, const char* text) {
  SetField(state, key, [&] { return PushText(state, text != nullptr ? text : ""); });
}

// Lua numbers are doubles, which hold whole numbers exactly only up to 2^53: 9007199254740993
// would come back as 9007199254740992. The eight bytes therefore travel in a userdata, marked by
// its metatable so that the getter can recognise it.
void ScriptTableSetUInt64(lua_State* state, int key, std::uint64_t value) {
  SetField(state, key, [&] {
    auto newUserdata = ScriptEnvEntry<LuaNewUserdataFn>(kSlotLuaNewUserdata);
    auto newMetatable = ScriptEnvEntry<LuaNewMetatableFn>(kSlotLuaLNewMetatable);
    auto setMetatable = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaSetMetatable);
    // Checked before anything is pushed, so that a refusal leaves just the key for SetField to
    // drop.
    if (newUserdata == nullptr || newMetatable == nullptr || setMetatable == nullptr) return false;
    void* cell = newUserdata(state, sizeof(value));  // raises a memory error rather than answer null
    std::memcpy(cell, &value, sizeof(value));
    newMetatable(state, kScriptUInt64Metatable);  // pushes the registered metatable, new or not
    // Pops the metatable again, which leaves the userdata on top as the value to store.
    setMetatable(state, -2);
    return true;
  });
}

std::int32_t ScriptTableGetInt(lua_State* state, int key) { return ScriptTableGetIntByNumberKey(state, key); }

std::int32_t ScriptTableGetIntByNumberKey(lua_State* state, double key) {
  return GetField<std::int32_t>(state, key, 0, [&] {
    return ScriptNumberToInteger<std::int32_t>(ScriptToNumber(state, -1));
  });
}

// Numbers are accepted too, because lua_isstring is true for them. The conversion to text changes
// only the copy on the stack, not the table's value, and the explicit length keeps embedded zeros.
std::u16string ScriptTableGetString(lua_State* state, int key) {
  return GetField<std::u16string>(state, key, {}, [&]() -> std::u16string {
    auto isString = ScriptEnvEntry<LuaIndexIntFn>(kSlotLuaIsString);
    auto toLString = ScriptEnvEntry<LuaToLStringFn>(kSlotLuaToLString);
    if (isString == nullptr || toLString == nullptr || isString(state, -1) == 0) return {};
    std::size_t length = 0;
    const char* text = toLString(state, -1, &length);
    if (text == nullptr) return {};
    return winsim::MultiByteToWide(CP_ACP, std::string_view(text, length));
  });
}

// Follows Lua's truth rule: nil, false and an absent key give 0, while the number 0 gives 1.
int ScriptTableGetBool(lua_State* state, int key) {
  return GetField<int>(state, key, 0, [&] { return ScriptToBoolean(state, -1); });
}

// Only values with the 64-bit metatable are read; a plain number under the key gives 0.
std::uint64_t ScriptTableGetUInt64(lua_State* state, int key) {
  return GetField<std::uint64_t>(state, key, 0, [&]() -> std::uint64_t {
    const void* cell = TopIsUInt64(state) ? ScriptToUserdata(state, -1) : nullptr;
    if (cell == nullptr) return 0;
    std::uint64_t value = 0;
    std::memcpy(&value, cell, sizeof(value));
    return value;
  });
}


// ---- Script states ----

DWORD IsBuiltinScriptFunction(const char* name) {
  if (name == nullptr) return 0;
  for (const ScriptFunctionEntry& entry : ScriptFunctionTable)
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) return 1;
  return 0;
}

// The entries borrow the name pointers of `hostFunctions`, which must stay alive and unchanged
// until the list has been registered. Host functions come after the built-in ones, so with equal
// names the host's is stored last and wins. The null pair ends the list for luaL_register.
DWORD RegisterScriptFunctions(std::vector<LuaRegEntry>* entries,
                              const std::vector<std::pair<std::string, LuaCFunction>>& hostFunctions) {
  if (entries == nullptr) return 1;
  entries->clear();
  for (const ScriptFunctionEntry& entry : ScriptFunctionTable)
    if (entry.name != nullptr && entry.function != nullptr) entries->push_back({entry.name, entry.function});
  for (const auto& [name, function] : hostFunctions)
    if (!name.empty() && function != nullptr) entries->push_back({name.c_str(), function});
  entries->push_back({nullptr, nullptr});
  return 1;
}

// Answers null only when the library or the new state is not to be had. A script that fails to
// load or run still yields a state with the "ds" functions, in which rules that were not defined
// are simply not found. The caller takes over the state and must see that it is closed.
lua_State* CreateScriptState(IScriptController* controller) {
  ScriptEnvBinding& binding = GetScriptEnv();
  if (!binding.Bound() && ScriptEnvLoad(binding, kScriptEnvLibraryName) == 0) return nullptr;
  auto newState = ScriptEnvEntry<LuaNewStateFn>(kSlotLuaLNewState);
  lua_State* state = newState != nullptr ? newState() : nullptr;
  if (state == nullptr) return nullptr;
  ScriptOpenLibs(state);

  // Declared outside the registration step because the entries below point into these strings.
  std::vector<std::pair<std::string, LuaCFunction>> hostFunctions;
  if (controller != nullptr) hostFunctions = controller->HostScriptFunctions();
  std::vector<LuaRegEntry> entries;
  RegisterScriptFunctions(&entries, hostFunctions);
  ScriptRegister(state, kScriptLibraryName, entries.data());
  ScriptPop(state);  // luaL_register leaves the "ds" table on the stack

  // A copy of the compiled script with the configuration's trailing zero byte, which the chunk
  // reader leaves out.
  const CEngCfg* config = controller != nullptr ? controller->EngineConfig() : nullptr;
  std::vector<BYTE> script;
  if (config != nullptr && config->Bytecode() != nullptr)
    script.assign(config->Bytecode(), config->Bytecode() + config->BytecodeSize() + 1);
  ScriptChunk chunk{0, &script};
  int status = ScriptLoadChunk(state, &chunk);
  // Loading only compiles; this run is what defines the global functions that CallScriptRule looks
  // up.
  if (status == kLuaStatusOk) status = ScriptPCall(state, 0, 0);
  if (status != kLuaStatusOk) ScriptPop(state);  // the error value; its text is not reported
  return state;
}

lua_State* GetScriptState(ScriptEnvBinding& binding, IScriptController* controller) {
  LastScriptState& last = t_lastState;
  // A remembered null does not count as a hit, so a failed creation is tried again on the next
  // call.
  if (last.state != nullptr && last.binding == &binding && last.controller == controller &&
      last.closings == g_stateClosings.load(std::memory_order_acquire))
    return last.state;
  // The lock has to be recursive: creating a state can lead into ScriptEnvLoad, which takes the
  // same lock on the same thread.
  std::lock_guard<std::recursive_mutex> guard(binding.lock);
  // The thread is part of the key because a Lua state must not be used by two threads at once.
  const ScriptStateKey key{GetCurrentThreadId(), controller};
  auto found = binding.states.find(key);
  lua_State* state = nullptr;
  if (found != binding.states.end()) {
    state = found->second;
  } else {
    // Made under the lock: threads that need new states run the whole script one after the other.
    state = CreateScriptState(controller);
    if (state != nullptr) binding.states.emplace(key, state);
  }
  // The counter is read under the lock that every closing holds, so it fits the state just found.
  // If 4 was remembered and another thread closes its states, the counter becomes 5; the next call
  // here takes the lock once, finds its state still in the map and remembers 5.
  last = LastScriptState{&binding, controller, state, g_stateClosings.load(std::memory_order_acquire)};
  return state;
}

// `key` chooses the state, while `controller` is what the script receives. E_NOTIMPL means there
// was no usable state or no such function. A script error returns Lua's status unchanged, a small
// positive number that SUCCEEDED would accept, so callers must compare with S_OK.
HRESULT CallScriptRule(IScriptController* key, const char16_t* function, IDSScanResultItem* item,
                       IScriptController* controller) {
  ScriptEnvBinding& binding = GetScriptEnv();
  lua_State* state = GetScriptState(binding, key);
  // The same few rule names come with every item: each thread keeps them converted. `name` is
  // read only before the call (a dispatch nested in it may replace what it refers to).
  thread_local PerThreadMemo<char16_t, std::string> names;
  const std::string& name =
      names.Get(function != nullptr ? std::u16string_view(function) : std::u16string_view(), GetACP(),
                [](std::u16string_view text) { return winsim::WideToMultiByte(CP_THREAD_ACP, text); });
  auto getField = ScriptEnvEntry<LuaGetFieldFn>(kSlotLuaGetField);
  auto pushLight = ScriptEnvEntry<LuaPushLightUserdataFn>(kSlotLuaPushLightUserdata);
  if (!binding.Bound() || state == nullptr || getField == nullptr || pushLight == nullptr) return E_NOTIMPL;
  getField(state, kLuaGlobalsIndex, name.c_str());
  if (ScriptType(state, -1) != kLuaTypeFunction) {
    // The state is reused for item after item, so whatever was found under the name has to go, or
    // the stack would grow with each call.
    ScriptPop(state);
    return E_NOTIMPL;
  }
  // The rule gets the item first and the controller second. Light userdata are bare pointers that
  // hold no reference, so both objects must outlive the call.
  pushLight(state, item);
  pushLight(state, controller);
  const int status = ScriptPCall(state, 2, 0);
  if (status == kLuaStatusOk) return S_OK;
  ScriptPop(state);  // the error value; its text is not reported
  return status;
}

// Must run on the thread whose states are to go, since it matches the calling thread's id; other
// threads' entries stay. The raised counter also makes those threads look up their states once
// more, which costs them only one pass through the lock.
void CloseThreadScriptStates(ScriptEnvBinding& binding) {
  std::lock_guard<std::recursive_mutex> guard(binding.lock);
  NoteStatesClosed();
  const DWORD thread = GetCurrentThreadId();
  auto close = ScriptEnvEntry<LuaStateFn>(kSlotLuaClose);
  for (auto entry = binding.states.begin(); entry != binding.states.end();) {
    if (entry->first.threadId != thread) {
      ++entry;
      continue;
    }
    if (entry->second != nullptr && close != nullptr) close(entry->second);
    // Erasing answers the following entry, which keeps the iterator valid while the map shrinks.
    entry = binding.states.erase(entry);
  }
}

}  // namespace pellan3
