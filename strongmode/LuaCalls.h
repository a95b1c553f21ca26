// The Lua 5.1 calls of the strong-mode script state, each made through the script-environment
// binding's table (config/ScriptEnv.h). While the library is unbound (or leaves a slot empty) a
// call does nothing and answers the value named beside it, so a native function then pushes
// nothing. Stateless; safe from any thread (each state is used by one thread at a time).
#pragma once

#include <cstddef>

#include "config/ScriptEnv.h"

namespace pellan3::lua {

namespace detail {
// Wraps Lua C API calls so that script code can run whether or not the Lua library is bound.
// Wrappers either look up their slot through Entry on each call and test the pointer before using
// it, or hand over to a Script function from config/ScriptEnv.h. Because a skipped call leaves the
// Lua stack untouched, callers that count stack positions must not assume that a push or pop took
// place. The function type given to Entry must match the real Lua signature exactly, as nothing
// checks it.
template <class Fn>
Fn Entry(ScriptApiSlot slot) {
  return ScriptEnvEntry<Fn>(slot);
}
}  // namespace detail

inline int GetTop(lua_State* L) {  // 0
  auto f = detail::Entry<int (*)(lua_State*)>(kSlotLuaGetTop);
  return f != nullptr ? f(L) : 0;
}
// A negative index counts from the top and 0 empties the stack; growing the stack fills the new
// places with nil.
inline void SetTop(lua_State* L, int index) {
  if (auto f = detail::Entry<void (*)(lua_State*, int)>(kSlotLuaSetTop)) f(L, index);
}
// Lua 5.1 offers pop only as a macro over lua_settop, repeated here. For count 1 the index is -2,
// so the second value from the top becomes the new top; count 0 gives -1 and changes nothing.
inline void Pop(lua_State* L, int count = 1) { SetTop(L, -count - 1); }
inline void PushValue(lua_State* L, int index) {
  if (auto f = detail::Entry<void (*)(lua_State*, int)>(kSlotLuaPushValue)) f(L, index);
}
inline int Type(lua_State* L, int index) {  // none (-1)
  auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaType);
  return f != nullptr ? f(L, index) : kLuaTypeNone;
}
// Lua also accepts a string that converts to a number, such as "10"; use Type to tell them apart.
inline bool IsNumber(lua_State* L, int index) {
  auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaIsNumber);
  return f != nullptr && f(L, index) != 0;
}
// True for numbers too, since Lua can always convert them to strings.
inline bool IsString(lua_State* L, int index) {
  auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaIsString);
  return f != nullptr && f(L, index) != 0;
}
// True for both full and light userdata.
inline bool IsUserdata(lua_State* L, int index) {
  auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaIsUserdata);
  return f != nullptr && f(L, index) != 0;
}
// Compares the exact type, so nil is not a boolean here; while unbound, Type answers -1 and this
// is false.
inline bool IsBoolean(lua_State* L, int index) { return Type(L, index) == kLuaTypeBoolean; }
inline double ToNumber(lua_State* L, int index) { return ScriptToNumber(L, index); }
inline bool ToBoolean(lua_State* L, int index) { return ScriptToBoolean(L, index) != 0; }
// Lua turns a number into a string in place, which can confuse a table traversal when done to a
// key. The pointer is valid only while the value stays in the state, and length is not written
// while unbound.
inline const char* ToLString(lua_State* L, int index, std::size_t* length) {  // null
  auto f = detail::Entry<const char* (*)(lua_State*, int, std::size_t*)>(kSlotLuaToLString);
  return f != nullptr ? f(L, index, length) : nullptr;
}
inline std::size_t ObjLen(lua_State* L, int index) {  // 0
  auto f = detail::Entry<std::size_t (*)(lua_State*, int)>(kSlotLuaObjLen);
  return f != nullptr ? f(L, index) : 0;
}
inline void* ToUserdata(lua_State* L, int index) { return ScriptToUserdata(L, index); }
inline void PushNil(lua_State* L) {
  if (auto f = detail::Entry<void (*)(lua_State*)>(kSlotLuaPushNil)) f(L);
}
inline void PushNumber(lua_State* L, double value) { ScriptPushNumber(L, value); }
// The explicit length lets the text contain zero bytes; Lua makes its own copy.
inline void PushLString(lua_State* L, const char* text, std::size_t length) {
  if (auto f = detail::Entry<void (*)(lua_State*, const char*, std::size_t)>(kSlotLuaPushLString)) f(L, text, length);
}
inline void PushString(lua_State* L, const char* text) { ScriptPushString(L, text); }
// lua_pushcfunction is a macro in Lua 5.1, so a closure with 0 upvalues is pushed instead.
inline void PushFunction(lua_State* L, LuaCFunction function) {
  if (auto f = detail::Entry<void (*)(lua_State*, LuaCFunction, int)>(kSlotLuaPushCClosure)) f(L, function, 0);
}
inline void PushBoolean(lua_State* L, bool flag) { ScriptPushBoolean(L, flag ? 1 : 0); }
// Only the address is stored; Lua never frees what it points to.
inline void PushLightUserdata(lua_State* L, void* pointer) {
  if (auto f = detail::Entry<void (*)(lua_State*, void*)>(kSlotLuaPushLightUserdata)) f(L, pointer);
}
// Replaces the key on top of the stack with the value found, and may run an __index metamethod.
inline void GetTable(lua_State* L, int index) {
  if (auto f = detail::Entry<void (*)(lua_State*, int)>(kSlotLuaGetTable)) f(L, index);
}
inline void GetField(lua_State* L, int index, const char* key) {
  if (auto f = detail::Entry<void (*)(lua_State*, int, const char*)>(kSlotLuaGetField)) f(L, index, key);
}
inline void NewTable(lua_State* L) { ScriptNewTable(L); }
inline void* NewUserdata(lua_State* L, std::size_t size) { return ScriptNewUserdata(L, size); }
inline bool GetMetatable(lua_State* L, int index) {  // pushes nothing when false
  auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaGetMetatable);
  return f != nullptr && f(L, index) != 0;
}
// Pops the key and the value; a table lying just below them is at index -3.
inline void SetTable(lua_State* L, int index) {
  if (auto f = detail::Entry<void (*)(lua_State*, int)>(kSlotLuaSetTable)) f(L, index);
}
inline void SetField(lua_State* L, int index, const char* key) {
  if (auto f = detail::Entry<void (*)(lua_State*, int, const char*)>(kSlotLuaSetField)) f(L, index, key);
}
// Like SetTable, but without running a __newindex metamethod.
inline void RawSet(lua_State* L, int index) {
  if (auto f = detail::Entry<void (*)(lua_State*, int)>(kSlotLuaRawSet)) f(L, index);
}
inline void SetMetatable(lua_State* L, int index) {
  if (auto f = detail::Entry<int (*)(lua_State*, int)>(kSlotLuaSetMetatable)) f(L, index);
}
// Compares without calling __eq, which suits identity checks on metatables.
inline bool RawEqual(lua_State* L, int a, int b) {
  auto f = detail::Entry<int (*)(lua_State*, int, int)>(kSlotLuaRawEqual);
  return f != nullptr && f(L, a, b) != 0;
}
inline int PCall(lua_State* L, int argCount, int resultCount) { return ScriptPCall(L, argCount, resultCount); }
// Pushes the metatable registered under `name`, new or not (nothing while unbound).
inline void NewMetatable(lua_State* L, const char* name) {
  if (auto f = detail::Entry<int (*)(lua_State*, const char*)>(kSlotLuaLNewMetatable)) f(L, name);
}
// The state starts without the standard libraries, and whoever receives it must end it with Close.
// Null also means that Lua ran out of memory.
inline lua_State* NewState() {  // null
  auto f = detail::Entry<lua_State* (*)()>(kSlotLuaLNewState);
  return f != nullptr ? f() : nullptr;
}
inline void Close(lua_State* L) {
  if (auto f = detail::Entry<void (*)(lua_State*)>(kSlotLuaClose)) f(L);
}
// On success, status 0, the compiled chunk is pushed as a function but not run. Lua pushes a
// message on failure, but the unbound answer comes with nothing on the stack.
inline int LoadBuffer(lua_State* L, const char* bytes, std::size_t size, const char* name) {  // 2
  auto f = detail::Entry<int (*)(lua_State*, const char*, std::size_t, const char*)>(kSlotLuaLLoadBuffer);
  return f != nullptr ? f(L, bytes, size, name) : kLuaStatusRuntimeError;
}

// Pushes `message` and raises it as a script error; does not return while bound.
inline int RaiseError(lua_State* L, const char* message) {
  // The message must be pushed first, because Lua raises whatever value is on top of the stack.
  PushString(L, message);
  ScriptRaiseError(L);
  // Lets a native function write "return RaiseError(...)"; while unbound it then reports zero
  // results.
  return 0;
}

}  // namespace pellan3::lua
