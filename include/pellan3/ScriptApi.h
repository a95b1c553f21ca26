// The table of the Lua 5.1 embedding interface that the script-environment library "scriptenv.dll"
// hands out: slot 0 holds the table's size, slot i (from 1) the i-th function declared in "lua.h",
// then "lualib.h", then "lauxlib.h". Plain data; a filled table is read-only and safe to share.
#pragma once

#include <cstddef>
#include <cstdint>

// The script state of Lua 5.1; opaque here (the same declaration as Lua's own).
struct lua_State;

namespace pellan3 {

inline constexpr std::size_t kScriptApiSlotCount = 380;

// Slots are pointer-sized. The caller writes sizeof(ScriptApiTable) into slots[0] and zeroes the
// rest before handing the table over; slots the library does not fill stay 0.
struct ScriptApiTable {
  std::uintptr_t slots[kScriptApiSlotCount];
};

// Slots this system calls, with the Lua 5.1 function each one holds.
enum ScriptApiSlot : unsigned {
  kSlotLuaClose = 2,
  kSlotLuaGetTop = 5,
  kSlotLuaSetTop = 6,
  kSlotLuaPushValue = 7,
  kSlotLuaIsNumber = 13,
  kSlotLuaIsString = 14,
  kSlotLuaIsUserdata = 16,
  kSlotLuaType = 17,
  kSlotLuaRawEqual = 20,
  kSlotLuaToNumber = 22,
  kSlotLuaToBoolean = 24,
  kSlotLuaToLString = 25,
  kSlotLuaObjLen = 26,
  kSlotLuaToUserdata = 28,
  kSlotLuaPushNil = 31,
  kSlotLuaPushNumber = 32,
  kSlotLuaPushLString = 34,
  kSlotLuaPushString = 35,
  kSlotLuaPushCClosure = 38,
  kSlotLuaPushBoolean = 39,
  kSlotLuaPushLightUserdata = 40,
  kSlotLuaGetTable = 42,
  kSlotLuaGetField = 43,
  kSlotLuaRawGet = 44,
  kSlotLuaCreateTable = 46,
  kSlotLuaNewUserdata = 47,
  kSlotLuaGetMetatable = 48,
  kSlotLuaSetTable = 50,
  kSlotLuaSetField = 51,
  kSlotLuaRawSet = 52,
  kSlotLuaSetMetatable = 54,
  kSlotLuaPCall = 57,
  kSlotLuaLoad = 59,
  kSlotLuaDump = 60,
  kSlotLuaError = 65,
  kSlotLuaLOpenLibs = 89,
  kSlotLuaLRegister = 91,
  kSlotLuaLNewMetatable = 105,
  kSlotLuaLLoadBuffer = 113,
  kSlotLuaLNewState = 115,
};

// Constants of the interface.
inline constexpr int kLuaRegistryIndex = -10000;
inline constexpr int kLuaGlobalsIndex = -10002;
inline constexpr int kLuaTypeNone = -1;
inline constexpr int kLuaTypeNil = 0;
inline constexpr int kLuaTypeBoolean = 1;
inline constexpr int kLuaTypeLightUserdata = 2;
inline constexpr int kLuaTypeNumber = 3;
inline constexpr int kLuaTypeString = 4;
inline constexpr int kLuaTypeTable = 5;
inline constexpr int kLuaTypeFunction = 6;
inline constexpr int kLuaTypeUserdata = 7;
inline constexpr int kLuaTypeThread = 8;
// Status codes of lua_pcall and lua_load.
inline constexpr int kLuaStatusOk = 0;
inline constexpr int kLuaStatusRuntimeError = 2;
inline constexpr int kLuaStatusSyntaxError = 3;
inline constexpr int kLuaStatusMemoryError = 4;
inline constexpr int kLuaStatusHandlerError = 5;

// Function shapes of the slots above (Lua 5.1 signatures; lua_Number is double).
using LuaCFunction = int (*)(lua_State* state);
using LuaReader = const char* (*)(lua_State* state, void* data, std::size_t* size);
using LuaWriter = int (*)(lua_State* state, const void* bytes, std::size_t size, void* data);
// One (name, function) pair of a registration list, laid out as Lua's luaL_Reg; a list ends with
// a pair of nulls.
struct LuaRegEntry {
  const char* name;
  LuaCFunction function;
};

// The library's table filler, exported as "get_lua_raw_dispatch": fills the slots of `table`
// below the size held in slots[0] (at most kScriptApiSlotCount) and answers 1; answers 0 and
// fills nothing when `table` is null or its size word is smaller than one slot past slot 0.
using GetLuaRawDispatchFunction = int (*)(ScriptApiTable* table);
inline constexpr char kGetLuaRawDispatchExport[] = "get_lua_raw_dispatch";

}  // namespace pellan3
