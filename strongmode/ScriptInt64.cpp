/*
 * Adds an unsigned 64-bit integer type to Lua, whose own numbers are doubles and cannot hold each
 * whole value above 2^53. A value is an 8-byte userdata that Push makes and Is recognises by a
 * metatable kept in the registry. Register fills that metatable with the operators and adds a
 * library for making and converting values. Arithmetic and comparison try Is on an operand and
 * fall back on Lua numbers, with NumberToUInt64 and UInt64ToNumber crossing between the two. Names
 * are restored on first use.
 */
#include "strongmode/ScriptInt64.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/ScriptEnv.h"
#include "strongmode/LuaCalls.h"
#include "strongmode/ScrambledNames.h"

namespace pellan3 {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The type's names: five functions, nine metamethods, the library, the metatable's registry key.
constexpr char kInt64NameKey[] = "Qk7Lp";
using Int64Slot = ScrambledSlot<char, 16>;
template <std::size_t N>
constexpr Int64Slot S(const char (&plain)[N]) {
  return Int64Slot::FromPlain(plain, kInt64NameKey, kNameRestoreSubtract);
}
// Int64Name uses these values as positions, so the slots below must keep the same order: kMetaAdd
// is 5 and the sixth slot holds "__add".
enum Int64NameIndex : std::size_t {
  kFromNumber, kFromString, kFromBool, kToNumber, kIsNonZero,
  kMetaAdd, kMetaSub, kMetaDiv, kMetaMul, kMetaMod, kMetaEq, kMetaLt, kMetaLe, kMetaToString,
  kLibrary, kRegistryKey, kInt64NameCount
};
ScrambledGroup<char, 16, kInt64NameCount> g_int64Names{
    S("new"), S("fromstring"), S("frombool"), S("tonumber"), S("nonzero"),
    S("__add"), S("__sub"), S("__div"), S("__mul"), S("__mod"), S("__eq"), S("__lt"), S("__le"), S("__tostring"),
    S("int64"), S("pellan3.uint64")};

const char* Int64Name(Int64NameIndex name) {
  g_int64Names.RestoreOnce(kInt64NameKey, kNameRestoreSubtract);
  return g_int64Names.slots[name].c_str();
}

// The operand at `index` as a number: a 64-bit integer converted, else lua_tonumber (0 for
// anything that is not a number).
double OperandNumber(lua_State* L, int index) {
  std::uint64_t value = 0;
  if (script_int64::Is(L, index, &value)) return UInt64ToNumber(value);
  return lua::ToNumber(L, index);
}

std::uint64_t OperandUInt64(lua_State* L, int index) {
  std::uint64_t value = 0;
  if (script_int64::Is(L, index, &value)) return value;
  return NumberToUInt64(lua::ToNumber(L, index));
}

enum class Arith { kAdd, kSub, kDiv, kMul, kMod };

// Division and remainder by zero give 0: the script sees a value, the process never faults.
std::uint64_t ApplyUInt64(Arith op, std::uint64_t a, std::uint64_t b) {
  // Unsigned arithmetic wraps modulo 2^64, so 3 - 5 gives 18446744073709551614.
  switch (op) {
    case Arith::kAdd: return a + b;
    case Arith::kSub: return a - b;
    case Arith::kMul: return a * b;
    case Arith::kDiv: return b == 0 ? 0 : a / b;
    case Arith::kMod: return b == 0 ? 0 : a % b;
  }
  return 0;
}

// The first operand alone decides the type of the result. With the 64-bit integer 7 on the left, 7
// / 2 gives the integer 3; with a plain 7 and a 64-bit 2, it gives the number 3.5.
int Int64Arith(lua_State* L, Arith op) {
  std::uint64_t first = 0;
  if (script_int64::Is(L, 1, &first)) {
    // A negative number converts to its wrapped form, so adding -1 still lowers the value by 1.
    script_int64::Push(L, ApplyUInt64(op, first, OperandUInt64(L, 2)));
    return 1;
  }
  const double a = OperandNumber(L, 1);
  const double b = OperandNumber(L, 2);
  double result = 0;
  switch (op) {
    case Arith::kAdd: result = a + b; break;
    case Arith::kSub: result = a - b; break;
    case Arith::kMul: result = a * b; break;
    case Arith::kDiv: result = a / b; break;  // floating point: infinities and NaN, no fault
    // Remainder works on whole values even for plain numbers: 7.9 against a 64-bit 2 gives 1.
    case Arith::kMod: result = UInt64ToNumber(ApplyUInt64(op, NumberToUInt64(a), NumberToUInt64(b))); break;
  }
  lua::PushNumber(L, result);
  return 1;
}

enum class Compare { kEq, kLt, kLe };

int Int64Compare(lua_State* L, Compare op) {
  std::uint64_t a = 0, b = 0;
  const bool aIs = script_int64::Is(L, 1, &a);
  const bool bIs = script_int64::Is(L, 2, &b);
  bool result = false;
  if (aIs && bIs) {
    result = op == Compare::kEq ? a == b : op == Compare::kLt ? a < b : a <= b;
  } else {
    // A mixed pair is compared as doubles, which round above 2^53: the integer 2^53 + 1 counts as
    // equal to the number 2^53.
    const double x = aIs ? UInt64ToNumber(a) : lua::ToNumber(L, 1);
    const double y = bIs ? UInt64ToNumber(b) : lua::ToNumber(L, 2);
    result = op == Compare::kEq ? x == y : op == Compare::kLt ? x < y : x <= y;
  }
  lua::PushBoolean(L, result);
  return 1;
}

int Int64MetaAdd(lua_State* L) { return Int64Arith(L, Arith::kAdd); }
int Int64MetaSub(lua_State* L) { return Int64Arith(L, Arith::kSub); }
int Int64MetaDiv(lua_State* L) { return Int64Arith(L, Arith::kDiv); }
int Int64MetaMul(lua_State* L) { return Int64Arith(L, Arith::kMul); }
int Int64MetaMod(lua_State* L) { return Int64Arith(L, Arith::kMod); }
int Int64MetaEq(lua_State* L) { return Int64Compare(L, Compare::kEq); }
int Int64MetaLt(lua_State* L) { return Int64Compare(L, Compare::kLt); }
int Int64MetaLe(lua_State* L) { return Int64Compare(L, Compare::kLe); }

int Int64ToString(lua_State* L) {
  std::uint64_t value = 0;
  if (!script_int64::Is(L, 1, &value)) return 0;
  // The largest value has 20 digits, so 24 bytes hold it with its terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRIu64, value);
  lua::PushString(L, text);
  return 1;
}

int Int64FromNumber(lua_State* L) {
  script_int64::Push(L, OperandUInt64(L, 1));
  return 1;
}

int Int64FromString(lua_State* L) {
  std::uint64_t value = 0;
  if (lua::IsString(L, 1)) {  // a number is turned into its text by lua_tolstring
    std::size_t length = 0;
    const char* text = lua::ToLString(L, 1, &length);
    if (text != nullptr) value = ParseUInt64(std::string_view(text, length));
  }
  script_int64::Push(L, value);
  return 1;
}

int Int64FromBool(lua_State* L) {
  script_int64::Push(L, lua::ToBoolean(L, 1) ? 1 : 0);
  return 1;
}

int Int64ToNumber(lua_State* L) {
  std::uint64_t value = 0;
  if (!script_int64::Is(L, 1, &value)) return 0;
  lua::PushNumber(L, UInt64ToNumber(value));
  return 1;
}

int Int64IsNonZero(lua_State* L) {
  std::uint64_t value = 0;
  if (!script_int64::Is(L, 1, &value)) return 0;
  lua::PushBoolean(L, value != 0);
  return 1;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Larger than either base, so ParseUInt64 stops at such a character.
  return 99;
}

}  // namespace

std::uint64_t NumberToUInt64(double value) {
  // NaN fails each comparison below and would end in the signed branch, so it leaves first.
  if (std::isnan(value)) return 0;
  if (value >= kTwo64) return ~std::uint64_t{0};
  if (value >= kTwo63) return static_cast<std::uint64_t>(value - kTwo63) + (std::uint64_t{1} << 63);
  if (value >= 0) return static_cast<std::uint64_t>(value);
  // Negative numbers pass through a signed integer because casting -1 or less straight to unsigned
  // is undefined; -1.5 becomes -1 and then 18446744073709551615.
  const std::int64_t truncated = ScriptNumberToInteger<std::int64_t>(value);
  return static_cast<std::uint64_t>(truncated);
}

double UInt64ToNumber(std::uint64_t value) {
  // The low 63 bits and the top bit are converted apart. The result is rounded above 2^53, and the
  // largest value comes out as 2^64, which NumberToUInt64 turns back into the largest value.
  const double low = static_cast<double>(static_cast<std::int64_t>(value & ~(std::uint64_t{1} << 63)));
  return (value >> 63) != 0 ? low + kTwo63 : low;
}

std::uint64_t ParseUInt64(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  int base = 10;
  // At least one character must follow the prefix; a bare "0x" is read as decimal and stops at the
  // x with 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    // Parsing keeps what came before the first foreign character: "12ab" gives 12 and "-5" gives
    // 0. More digits than fit wrap modulo 2^64.
    if (digit >= base) break;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

namespace script_int64 {

bool Is(lua_State* L, int index, std::uint64_t* value) {
  if (lua::Type(L, index) != kLuaTypeUserdata || lua::ObjLen(L, index) != sizeof(std::uint64_t)) return false;
  if (!lua::GetMetatable(L, index)) return false;
  // Size alone is not enough: a byte buffer of 3 bytes also takes 8, so the metatable has to be
  // the same one.
  lua::GetField(L, kLuaRegistryIndex, Int64Name(kRegistryKey));
  const bool same = lua::RawEqual(L, -1, -2);
  lua::Pop(L, 2);
  if (!same) return false;
  if (value != nullptr) std::memcpy(value, lua::ToUserdata(L, index), sizeof(*value));
  return true;
}

void SetMetatable(lua_State* L) {
  // luaL_newmetatable pushes the table already registered under this name, so values share the
  // operators that Register put there.
  lua::NewMetatable(L, Int64Name(kRegistryKey));
  lua::SetMetatable(L, -2);
}

void Push(lua_State* L, std::uint64_t value) {
  void* cell = lua::NewUserdata(L, sizeof(value));
  if (cell == nullptr) return;
  std::memcpy(cell, &value, sizeof(value));
  SetMetatable(L);
}

const char* LibraryName() { return Int64Name(kLibrary); }

// Leaves the metatable below the library's table on the stack; LoadPackage clears both.
void Register(lua_State* L) {
  static constexpr std::pair<Int64NameIndex, LuaCFunction> kMetamethods[] = {
      {kMetaAdd, Int64MetaAdd}, {kMetaSub, Int64MetaSub}, {kMetaDiv, Int64MetaDiv},
      {kMetaMul, Int64MetaMul}, {kMetaMod, Int64MetaMod}, {kMetaEq, Int64MetaEq},
      {kMetaLt, Int64MetaLt},   {kMetaLe, Int64MetaLe},   {kMetaToString, Int64ToString}};
  lua::NewMetatable(L, Int64Name(kRegistryKey));
  for (const auto& [name, function] : kMetamethods) {
    lua::PushString(L, Int64Name(name));
    lua::PushFunction(L, function);
    lua::RawSet(L, -3);
  }
  const LuaRegEntry library[] = {{Int64Name(kFromNumber), Int64FromNumber},
                                 {Int64Name(kFromString), Int64FromString},
                                 {Int64Name(kFromBool), Int64FromBool},
                                 {Int64Name(kToNumber), Int64ToNumber},
                                 {Int64Name(kIsNonZero), Int64IsNonZero},
                                 {nullptr, nullptr}};
  ScriptRegister(L, Int64Name(kLibrary), library);
}

}  // namespace script_int64

}  // namespace pellan3
