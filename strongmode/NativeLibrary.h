// The strong-mode native script library: the seventeen functions through which the strong-mode
// script reads what it cannot reach by itself (files, kernel memory and images, service keys,
// symbolic links, file signers, trust answers, facts about Windows) and the package's own text
// scrambler. Registered by the script host under names kept scrambled in the program. Each
// function tests its arguments first and raises its argument-error text as a script error. Runs
// on the strong-mode thread; the process-wide caches are filled under once-flags.
#pragma once

#include <cstdint>
#include <string>

#include "pellan3/ScriptApi.h"
#include "strongmode/StrongModeState.h"

namespace pellan3 {

inline constexpr std::size_t kNativeFunctionCount = 17;
// The largest kernel range ScriptReadKernelMemory reads.
inline constexpr std::int32_t kScriptKernelReadMax = 19999999;

namespace native_library {
// Registers the library in `L` under its restored name (leaving its table on the stack).
void Register(lua_State* L);
const char* LibraryName();
// The registered name of function `position` (1-17).
const char* FunctionName(std::size_t position);
// Makes `owner` the checker the state's script may name: only a checker argument equal to it
// reaches the owner; any other userdata counts as no checker.
void SetScriptOwner(lua_State* L, IStrongModeScriptOwner* owner);
}  // namespace native_library

// The target of the object-manager link `name` (at most 259 characters): true when it was read.
bool QuerySymbolicLinkTarget(const char16_t* name, std::u16string* target);

}  // namespace pellan3
