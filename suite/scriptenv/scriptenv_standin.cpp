// The script-environment library stand-in: the Lua 5.1 embedding interface of the linked shared
// Lua library as one table, and a record of calls.
#include "scriptenv_control.h"

#include <cstdint>
#include <iterator>

#include <lua.hpp>

#include "common/StandinRecord.h"
#include "pellan3/ScriptApi.h"
#include "winsim/machine.h"
#include "winsim/module.h"

namespace {

// Hands a caller the Lua 5.1 C interface as a table of plain addresses, so that it needs no
// imports by name. kFunctions fixes the order, and get_lua_raw_dispatch copies it into the
// caller's table, shifted by one because slot 0 carries the table's size in bytes. The caller must
// set that size before the call, as it limits how much is written. The only state is the call
// counts in g_record, which the exported functions read and reset and DllMain frees on detach.
standin::LazyRecord<standin::CallCounts> g_record;

// Turns a function of whatever signature into an integer the table can hold; the caller has to
// cast each slot back to the exact function type before calling it. The reinterpret_cast can't be
// part of a constant expression, so kFunctions is const and not constexpr.
template <class F>
std::uintptr_t Address(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Every function the three headers declare, in declaration order. luaL_getn and luaL_setn are
// macros in this build (no LUA_COMPAT_GETN); luaI_openlib is the header's name for luaL_openlib.
const std::uintptr_t kFunctions[] = {
    // lua.h
    Address(lua_newstate), Address(lua_close), Address(lua_newthread), Address(lua_atpanic),
    Address(lua_gettop), Address(lua_settop), Address(lua_pushvalue), Address(lua_remove),
    Address(lua_insert), Address(lua_replace), Address(lua_checkstack), Address(lua_xmove),
    Address(lua_isnumber), Address(lua_isstring), Address(lua_iscfunction), Address(lua_isuserdata),
    Address(lua_type), Address(lua_typename), Address(lua_equal), Address(lua_rawequal),
    Address(lua_lessthan), Address(lua_tonumber), Address(lua_tointeger), Address(lua_toboolean),
    Address(lua_tolstring), Address(lua_objlen), Address(lua_tocfunction), Address(lua_touserdata),
    Address(lua_tothread), Address(lua_topointer), Address(lua_pushnil), Address(lua_pushnumber),
    Address(lua_pushinteger), Address(lua_pushlstring), Address(lua_pushstring),
    Address(lua_pushvfstring), Address(lua_pushfstring), Address(lua_pushcclosure),
    Address(lua_pushboolean), Address(lua_pushlightuserdata), Address(lua_pushthread),
    Address(lua_gettable), Address(lua_getfield), Address(lua_rawget), Address(lua_rawgeti),
    Address(lua_createtable), Address(lua_newuserdata), Address(lua_getmetatable),
    Address(lua_getfenv), Address(lua_settable), Address(lua_setfield), Address(lua_rawset),
    Address(lua_rawseti), Address(lua_setmetatable), Address(lua_setfenv), Address(lua_call),
    Address(lua_pcall), Address(lua_cpcall), Address(lua_load), Address(lua_dump),
    Address(lua_yield), Address(lua_resume), Address(lua_status), Address(lua_gc),
    Address(lua_error), Address(lua_next), Address(lua_concat), Address(lua_getallocf),
    Address(lua_setallocf), Address(lua_setlevel), Address(lua_getstack), Address(lua_getinfo),
    Address(lua_getlocal), Address(lua_setlocal), Address(lua_getupvalue), Address(lua_setupvalue),
    Address(lua_sethook), Address(lua_gethook), Address(lua_gethookmask), Address(lua_gethookcount),
    // lualib.h
    Address(luaopen_base), Address(luaopen_table), Address(luaopen_io), Address(luaopen_os),
    Address(luaopen_string), Address(luaopen_math), Address(luaopen_debug), Address(luaopen_package),
    Address(luaL_openlibs),
    // lauxlib.h
    Address(luaI_openlib), Address(luaL_register), Address(luaL_getmetafield), Address(luaL_callmeta),
    Address(luaL_typerror), Address(luaL_argerror), Address(luaL_checklstring),
    Address(luaL_optlstring), Address(luaL_checknumber), Address(luaL_optnumber),
    Address(luaL_checkinteger), Address(luaL_optinteger), Address(luaL_checkstack),
    Address(luaL_checktype), Address(luaL_checkany), Address(luaL_newmetatable),
    Address(luaL_checkudata), Address(luaL_where), Address(luaL_error), Address(luaL_checkoption),
    Address(luaL_ref), Address(luaL_unref), Address(luaL_loadfile), Address(luaL_loadbuffer),
    Address(luaL_loadstring), Address(luaL_newstate), Address(luaL_gsub), Address(luaL_findtable),
    Address(luaL_buffinit), Address(luaL_prepbuffer), Address(luaL_addlstring),
    Address(luaL_addstring), Address(luaL_addvalue), Address(luaL_pushresult),
};
// Catches an entry added or left out, but not two entries swapped: that would still compile and
// give callers the wrong function for a slot.
static_assert(std::size(kFunctions) == kScriptEnvStandinFunctionCount);
// Strictly less, because slot 0 is taken by the size: 123 functions need at least 124 slots.
static_assert(kScriptEnvStandinFunctionCount < pellan3::kScriptApiSlotCount);

}  // namespace

extern "C" {

int get_lua_raw_dispatch(pellan3::ScriptApiTable* table) {
  // Logged before any check, so calls that answer 0 are counted too.
  g_record.Get().Log(pellan3::kGetLuaRawDispatchExport);
  if (table == nullptr || winsim::MachineSettingInt("scriptenv", "fill", 1) == 0) return 0;
  // Input from the caller, in bytes and not in slots; it is never overwritten.
  const std::uintptr_t sizeWord = table->slots[0];
  // Two words are the least that can hold the size and one function.
  if (sizeWord < 2 * sizeof(std::uintptr_t)) return 0;
  // The division rounds down, so a partly covered slot is not written. With 8-byte words, a size
  // of 44 gives 5 slots, and slots 1 to 4 receive lua_newstate to lua_atpanic.
  std::size_t slots = sizeWord / sizeof(std::uintptr_t);
  // A caller may state a larger table than this build knows; the cap keeps writes within the
  // declared slots.
  if (slots > pellan3::kScriptApiSlotCount) slots = pellan3::kScriptApiSlotCount;
  // Ends at the table's end or after the last function, whichever comes first. A table too short
  // for all the functions is filled as far as it goes and still answers 1.
  for (std::size_t i = 1; i < slots && i <= std::size(kFunctions); ++i) table->slots[i] = kFunctions[i - 1];
  return 1;
}

unsigned ScriptEnvStandinCallCount(const char* name) { return g_record.Get().Count(name); }
void ScriptEnvStandinResetCalls() { g_record.Get().ResetCounts(); }

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
