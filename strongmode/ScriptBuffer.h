// The strong-mode script state's byte buffer: a full userdata of length + 5 bytes (a 32-bit
// length, the bytes, one zero byte) carrying a metatable of its own, so that a buffer is never
// taken for a 64-bit integer or any other userdata; and its library of five functions. Safe from
// any thread; a state is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pellan3/ScriptApi.h"

namespace pellan3 {

// The largest buffer BufferNew makes.
inline constexpr std::uint32_t kScriptBufferMaxNew = 22999999;
// Registry name of the byte buffer's metatable.
inline constexpr char kScriptBufferMetatable[] = "pellan3.buffer";

namespace script_buffer {
// The bytes and length of the buffer at `index`; null when the value is not a buffer.
const std::uint8_t* Get(lua_State* L, int index, std::uint32_t* length);
// Pushes a new buffer holding a copy of `size` bytes: 1; 0 (nothing pushed) when the state or the
// bytes are null, size is 0 or does not fit a 32-bit length.
int Push(lua_State* L, const void* bytes, std::size_t size);
// Registers the library (leaving its table on the stack). The names are restored once first.
void Register(lua_State* L);
const char* LibraryName();
}  // namespace script_buffer

}  // namespace pellan3
