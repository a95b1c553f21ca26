/*
 * Gives scripts a fixed-size byte array kept in one Lua userdata, with its length stored in front
 * of the bytes. NewBuffer makes the cells for both script calls and native callers of Push. Get is
 * the one way back to the bytes: it checks the metatable and the stored length before it hands out
 * a pointer, and the library functions rely on that for their bounds tests. Bad arguments give the
 * script no value, except in BufferSetByte, which answers false.
 */
#include "strongmode/ScriptBuffer.h"

#include <cstring>
#include <limits>

#include "config/ScriptEnv.h"
#include "strongmode/LuaCalls.h"
#include "strongmode/ScrambledNames.h"

namespace pellan3 {

namespace {

constexpr char kBufferNameKey[] = "mR4tWz";
using BufferSlot = ScrambledSlot<char, 8>;
template <std::size_t N>
constexpr BufferSlot S(const char (&plain)[N]) {
  return BufferSlot::FromPlain(plain, kBufferNameKey, kNameRestoreSubtract);
}
// The order must match the slots listed below, since BufferName indexes them by it: kSub is 2 and
// finds the third slot, "sub".
enum BufferNameIndex : std::size_t { kNew, kLength, kSub, kGetByte, kSetByte, kLibrary, kBufferNameCount };
ScrambledGroup<char, 8, kBufferNameCount> g_bufferNames{
    S("new"), S("len"), S("sub"), S("get"), S("set"), S("buffer")};

const char* BufferName(BufferNameIndex name) {
  g_bufferNames.RestoreOnce(kBufferNameKey, kNameRestoreSubtract);
  return g_bufferNames.slots[name].c_str();
}

// A new zeroed buffer of `length` bytes with its metatable, or null (nothing pushed).
std::uint8_t* NewBuffer(lua_State* L, std::uint32_t length) {
  // A length of 3 takes 8 bytes: 4 for the length, 3 for the content and 1 zero byte after it.
  auto* cell = static_cast<std::uint8_t*>(lua::NewUserdata(L, std::size_t{length} + 5));
  if (cell == nullptr) return nullptr;
  std::memcpy(cell, &length, sizeof(length));
  std::memset(cell + 4, 0, std::size_t{length} + 1);
  lua::NewMetatable(L, kScriptBufferMetatable);
  lua::SetMetatable(L, -2);
  return cell + 4;
}

// The number at `index` truncated toward zero (NaN 0, out of range to the nearest bound).
std::int64_t Integer(lua_State* L, int index) { return ScriptNumberToInteger<std::int64_t>(lua::ToNumber(L, index)); }

int BufferNew(lua_State* L) {
  std::uint32_t sourceLength = 0;
  const std::uint8_t* source = script_buffer::Get(L, 1, &sourceLength);
  // A buffer argument asks for a copy of it; anything else is read as the new length.
  const std::int64_t length = source != nullptr ? sourceLength : Integer(L, 1);
  if (length < 1 || length > kScriptBufferMaxNew) return 0;
  std::uint8_t* bytes = NewBuffer(L, static_cast<std::uint32_t>(length));
  if (bytes == nullptr) return 0;
  if (source != nullptr) std::memcpy(bytes, source, sourceLength);
  return 1;
}

int BufferLength(lua_State* L) {
  std::uint32_t length = 0;
  if (script_buffer::Get(L, 1, &length) == nullptr) return 0;
  lua::PushNumber(L, length);
  return 1;
}

int BufferSub(lua_State* L) {
  std::uint32_t length = 0;
  const std::uint8_t* bytes = script_buffer::Get(L, 1, &length);
  if (bytes == nullptr) return 0;
  const std::int64_t offset = Integer(L, 2);
  const std::int64_t count = Integer(L, 3);
  // The offset is held within the length before the subtraction, which therefore cannot go below
  // zero, and no sum is formed that could overflow. With length 10 and offset 8, a count of 3
  // exceeds the 2 bytes left and gives no value.
  if (count < 1 || offset < 0 || offset > length || count > length - offset) return 0;
  return script_buffer::Push(L, bytes + offset, static_cast<std::size_t>(count));
}

int BufferGetByte(lua_State* L) {
  std::uint32_t length = 0;
  const std::uint8_t* bytes = script_buffer::Get(L, 1, &length);
  const std::int64_t index = Integer(L, 2);
  if (bytes == nullptr || index < 0 || index >= length) return 0;
  lua::PushNumber(L, bytes[index]);
  return 1;
}

int BufferSetByte(lua_State* L) {
  std::uint32_t length = 0;
  auto* bytes = const_cast<std::uint8_t*>(script_buffer::Get(L, 1, &length));
  const std::int64_t index = Integer(L, 2);
  const bool inside = bytes != nullptr && index >= 0 && index < length;
  // Only the low 8 bits are stored, so 300 becomes 44 and -1 becomes 255.
  if (inside) bytes[index] = static_cast<std::uint8_t>(Integer(L, 3) & 0xFF);
  lua::PushBoolean(L, inside);
  return 1;
}

}  // namespace

namespace script_buffer {

const std::uint8_t* Get(lua_State* L, int index, std::uint32_t* length) {
  if (lua::Type(L, index) != kLuaTypeUserdata || !lua::GetMetatable(L, index)) return nullptr;
  lua::GetField(L, kLuaRegistryIndex, kScriptBufferMetatable);
  const bool same = lua::RawEqual(L, -1, -2);
  // Popping both metatables first makes a relative index such as -1 name the buffer again for the
  // reads below.
  lua::Pop(L, 2);
  const std::size_t size = lua::ObjLen(L, index);
  const auto* cell = static_cast<const std::uint8_t*>(lua::ToUserdata(L, index));
  if (!same || cell == nullptr || size < 5) return nullptr;
  std::uint32_t stored = 0;
  std::memcpy(&stored, cell, sizeof(stored));
  if (std::size_t{stored} + 5 != size) return nullptr;
  *length = stored;
  return cell + 4;
}

int Push(lua_State* L, const void* bytes, std::size_t size) {
  // Staying 5 below the 32-bit maximum leaves room for the length field and the zero byte.
  if (L == nullptr || bytes == nullptr || size == 0 || size > std::numeric_limits<std::uint32_t>::max() - 5) return 0;
  std::uint8_t* copy = NewBuffer(L, static_cast<std::uint32_t>(size));
  if (copy == nullptr) return 0;
  std::memcpy(copy, bytes, size);
  return 1;
}

const char* LibraryName() { return BufferName(kLibrary); }

void Register(lua_State* L) {
  const LuaRegEntry library[] = {{BufferName(kNew), BufferNew},         {BufferName(kLength), BufferLength},
                                 {BufferName(kSub), BufferSub},         {BufferName(kGetByte), BufferGetByte},
                                 {BufferName(kSetByte), BufferSetByte}, {nullptr, nullptr}};
  ScriptRegister(L, BufferName(kLibrary), library);
}

}  // namespace script_buffer

}  // namespace pellan3
