// Stand-in of the suite's script-environment library "scriptenv.dll": its one entry
// "get_lua_raw_dispatch" (pellan3/ScriptApi.h) fills the table with the functions of the shared
// Lua 5.1 library it links, slot i holding the i-th function declared in "lua.h", then "lualib.h",
// then "lauxlib.h"; slots past the last function stay as they were (0).
//
// Switches (machine settings, section [scriptenv], read on every call):
//   fill = 1: 0 makes get_lua_raw_dispatch answer 0 and leave the table untouched.
// A missing entry is made with winsim::test::SetModuleEntryHidden("scriptenv.dll",
// "get_lua_raw_dispatch", true); an unloadable library with
// winsim::test::SetModuleHidden("scriptenv.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded):
#pragma once

// The number of Lua 5.1 functions the filler hands out (slots 1 to this count).
inline constexpr unsigned kScriptEnvStandinFunctionCount = 123;

// "ScriptEnvStandinCallCount": how often the entry `name` ("get_lua_raw_dispatch") was called
// since the last reset.
using ScriptEnvStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kScriptEnvStandinCallCount[] = "ScriptEnvStandinCallCount";
// "ScriptEnvStandinResetCalls": forgets every recorded call.
using ScriptEnvStandinResetCallsFunction = void (*)();
inline constexpr char kScriptEnvStandinResetCalls[] = "ScriptEnvStandinResetCalls";
