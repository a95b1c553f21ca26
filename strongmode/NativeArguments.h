// Argument kinds and text conversions of the strong-mode native script functions: the tests each
// function makes of its arguments before anything else, and the readers that follow them. Texts
// from the script are narrow in the ANSI code page; texts handed back are in the thread's ANSI
// code page. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/ScriptEnv.h"
#include "strongmode/LuaCalls.h"
#include "strongmode/ScriptInt64.h"
#include "winsim/codepage.h"

namespace pellan3::native {

inline bool IsText(lua_State* L, int i) { return lua::IsString(L, i); }
inline bool IsNumber(lua_State* L, int i) { return lua::IsNumber(L, i); }
inline bool IsTruth(lua_State* L, int i) { return lua::IsBoolean(L, i); }
// A 64-bit integer argument: a userdata of the 64-bit integer type and size, nothing else.
inline bool IsInt64(lua_State* L, int i) { return script_int64::Is(L, i); }
inline bool IsCheckerArgument(lua_State* L, int i) { return lua::IsUserdata(L, i); }

inline std::string NarrowArgument(lua_State* L, int i) {
  std::size_t length = 0;
  const char* text = lua::ToLString(L, i, &length);
  return text != nullptr ? std::string(text, length) : std::string();
}
inline std::u16string TextArgument(lua_State* L, int i) {
  return winsim::MultiByteToWide(CP_ACP, NarrowArgument(L, i));
}
inline std::int32_t NumberArgument(lua_State* L, int i) {
  return ScriptNumberToInteger<std::int32_t>(lua::ToNumber(L, i));
}
inline std::uint64_t Int64Argument(lua_State* L, int i) {
  std::uint64_t value = 0;
  script_int64::Is(L, i, &value);
  return value;
}
inline bool TruthArgument(lua_State* L, int i) { return lua::ToBoolean(L, i); }

inline void PushText(lua_State* L, std::u16string_view text) {
  const std::string narrow = winsim::WideToMultiByte(CP_THREAD_ACP, text);
  lua::PushLString(L, narrow.data(), narrow.size());
}

// t[key] = value for the table on top of the stack, each leaving the stack as it was.
template <class Push>
void SetField(lua_State* L, double key, Push push) {
  lua::PushNumber(L, key);
  push();
  lua::SetTable(L, -3);
}

}  // namespace pellan3::native
