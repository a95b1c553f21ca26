// The strong-mode script state's unsigned 64-bit integer: an 8-byte full userdata carrying the
// metatable registered under kScriptUInt64Metatable, with arithmetic, comparison and text
// metamethods, and a library of five constructors and readers. Number conversions are defined for
// every input (NaN, the infinities and out-of-range values included). Safe from any thread; a
// state is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "pellan3/ScriptApi.h"

namespace pellan3 {

// A number as an unsigned 64-bit value: truncated toward zero; 2^63 and above reach the upper half
// of the range; a negative value gives the two's complement of its truncation. NaN gives 0; values
// at or above 2^64 (+infinity included) give all bits set; values at or below -2^63 (-infinity
// included) give the two's complement of -2^63 (only the top bit set).
std::uint64_t NumberToUInt64(double value);
// The value as a number: its low 63 bits as a signed value, plus 2^63 when the top bit is set.
double UInt64ToNumber(std::uint64_t value);
// Blanks at both ends removed; "0x"/"0X" (when longer than two characters) selects base 16; the
// longest leading run of digits of the base, summed with wrap-around; 0 when there is none.
std::uint64_t ParseUInt64(std::string_view text);

namespace script_int64 {
// True when the value at `index` is a 64-bit integer of this state (its metatable is the type's);
// the value is then stored in *value when given.
bool Is(lua_State* L, int index, std::uint64_t* value = nullptr);
// Pushes a new 64-bit integer holding `value`.
void Push(lua_State* L, std::uint64_t value);
// Sets the type's metatable on the value on top of the stack.
void SetMetatable(lua_State* L);
// Creates the metatable with its nine metamethods and registers the library (leaving both tables
// on the stack). The names are restored once per process first.
void Register(lua_State* L);
// The library's registered name (restored on first use).
const char* LibraryName();
}  // namespace script_int64

}  // namespace pellan3
