// The native functions of the dispatch script's "ds" table: engine checks, engine hand-off and
// give-back, deferral to the package and large-file passes, and the item's state, level and file
// facts. Each runs on the thread that called the rule and keeps no state of its own; the item and
// controller arguments are light userdata (an IDSScanResultItem* and an IScriptController*), used
// without taking references.
#pragma once

#include "pellan3/ScriptApi.h"

namespace pellan3 {

// One entry of the registration list: the script name and its native function.
struct ScriptFunctionEntry {
  const char* name;
  LuaCFunction function;
};

inline constexpr int kScriptFunctionCount = 25;

// The 25 functions in registration order, ended by a pair of nulls (26 entries). Laid out as
// LuaRegEntry, so the list can be handed to ScriptRegister as it is.
extern const ScriptFunctionEntry ScriptFunctionTable[kScriptFunctionCount + 1];

// A failed argument check raises its message as a script error (the function does not return
// then); otherwise each function pushes the results named and answers their count.
int L_DPrint(lua_State* state);               // (text) -> none
int L_DebugBreak(lua_State* state);           // (item) -> none
int L_OpBitAnd(lua_State* state);             // (a, b) -> a AND b, unsigned 32-bit
int L_GetScanItemState(lua_State* state);     // (item) -> state
int L_SetScanItemState(lua_State* state);     // (item, state) -> SetState's result
int L_GetSecLevel(lua_State* state);          // (item) -> level, companion, snapshot level
int L_EngScan(lua_State* state);              // (item, engine id, ctrl) -> 0 or E_FAIL
int L_GetScanItemFixResult(lua_State* state); // (item, engine id) -> result flags, unsigned
int L_SetSecLevel(lua_State* state);          // (item, level) -> the setter's result
int L_AddZipOrBigFile(lua_State* state);      // (item, type, ctrl) -> 1 taken, else 0
int L_GetFileInfo(lua_State* state);          // (item) -> type, kind, path, extension, size
int L_GetEngScanResult(lua_State* state);     // (item, engine id, ctrl) -> result flags, signed
int L_CheckRHO(lua_State* state);             // (item, ctrl) -> 1/0, or nothing for null args
int L_CheckVYX(lua_State* state);             // (item, ctrl) -> 1/0
int L_CheckOutEng(lua_State* state);          // (item, ctrl) -> 1/0
int L_CheckVYXOnline(lua_State* state);       // (item, ctrl) -> 1/0
int L_CheckAPK(lua_State* state);             // (item, ctrl) -> 1/0
int L_HasExtName(lua_State* state);           // (item, ".a;.b", ctrl) -> 1/0
int L_IsEngineEnable(lua_State* state);       // (engine id, item, ctrl) -> 0/1
int L_MainCtrlGiveBack(lua_State* state);     // (item, engine id, ctrl) -> 1 taken, else 0
int L_GetEngVer(lua_State* state);            // () -> 3, 3, 0, 1007
int L_CheckJOL(lua_State* state);             // (item, ctrl) -> 1/0
int L_CheckCloudAPKVYX(lua_State* state);     // (item, ctrl) -> 1/0
int L_CheckLevelCorrect(lua_State* state);    // (item, ctrl) -> 1/0
int L_GetCloudVyxResult(lua_State* state);    // (item) -> the stored boolean (1, -1 or 0)

}  // namespace pellan3
