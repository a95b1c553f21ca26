// The strong-mode script state's 64-bit integer and byte buffer, driven from Lua: the
// constructors and parse cases, wrap-around arithmetic, division by zero, NaN, mixed operands,
// the comparison metamethods called directly, and the buffer functions at their bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strongmode/script_state_fixture.h"

namespace pellan3::testing {
namespace {

// Checks the script types from the Lua side: each table row is a chunk that ScriptStateTest::Run
// executes in a state made for that one test, and the joined text of its results must match.
// Working in text lets one table cover numbers, booleans, int64 values and raised errors alike.
// The last test leaves Lua out and calls the C++ number conversions directly, at the edges of the
// 64-bit range.
struct LuaCase {
  const char* name;
  // Reaches Lua after C++ has read the escapes, so a Lua escape needs its backslash doubled, as in
  // '  42\\t '.
  const char* chunk;
  // An empty string means that the chunk returned no values at all; a returned nil would read
  // "nil". In the "non-zero" row the third call, on a plain number, returns nothing, so three
  // calls give just "false,true".
  const char* expected;
};

// Values are unsigned and wrap at 2^64: 18446744073709551617 is 2^64 + 1 and parses to 1. The left
// operand decides the result type, so int64 + 2 is an int64 while 2 + int64 is a number; a buffer
// operand counts as 0. The operator < between an int64 and a number raises in Lua without reaching
// the metamethod, so the mixed rows fetch __lt, __eq and __le from the metatable. Lua prints 2^53
// with 14 digits, and the top-bit row compares with 2^64 inside Lua to avoid that rounding.
const LuaCase kInt64Cases[] = {
    {"hex lower prefix", "return tostring(int64.fromstring('0x1F'))", "31"},
    {"hex upper prefix", "return tostring(int64.fromstring('0X1f'))", "31"},
    {"blanks around", "return tostring(int64.fromstring('  42\\t '))", "42"},
    {"digits then letters", "return tostring(int64.fromstring('12ab'))", "12"},
    {"bare prefix", "return tostring(int64.fromstring('0x'))", "0"},
    {"no digits", "return tostring(int64.fromstring('abc'))", "0"},
    {"a number parsed as its text", "return tostring(int64.fromstring(77))", "77"},
    {"a table gives 0", "return tostring(int64.fromstring({}))", "0"},
    {"wraps on overflow", "return tostring(int64.fromstring('18446744073709551617'))", "1"},
    {"2^63", "return tostring(int64.new(2^63))", "9223372036854775808"},
    {"minus one", "return tostring(int64.new(-1))", "18446744073709551615"},
    {"truncates toward zero", "return tostring(int64.new(7.9)), tostring(int64.new(-1.5))", "7,18446744073709551615"},
    {"NaN", "return tostring(int64.new(0/0))", "0"},
    {"plus infinity", "return tostring(int64.new(1/0))", "18446744073709551615"},
    {"minus infinity", "return tostring(int64.new(-1/0))", "9223372036854775808"},
    {"copy", "local a = int64.new(5); local b = int64.new(a); return tostring(b), rawequal(a, b)", "5,false"},
    {"from bool", "return tostring(int64.frombool(true)), tostring(int64.frombool(nil))", "1,0"},
    {"all bits plus one", "return tostring(int64.new(-1) + 1)", "0"},
    {"zero minus one", "return tostring(int64.new(0) - 1)", "18446744073709551615"},
    {"unsigned division", "return tostring(int64.new(-1) / 2)", "9223372036854775807"},
    {"unsigned remainder", "return tostring(int64.new(-1) % 10)", "5"},
    {"multiplication wraps", "return tostring(int64.fromstring('0x8000000000000000') * 2)", "0"},
    {"division by zero", "return tostring(int64.new(9) / 0), tostring(int64.new(9) % int64.new(0))", "0,0"},
    {"number remainder by zero", "return 7 % int64.new(0)", "0"},
    {"int64 plus number is int64", "return type(int64.new(1) + 2), tostring(int64.new(1) + 2)", "userdata,3"},
    {"number plus int64 is number", "return type(2 + int64.new(1)), 2 + int64.new(1)", "number,3"},
    {"number divided by int64", "return 1 / int64.new(4)", "0.25"},
    {"to number", "return int64.tonumber(int64.new(2^53)), int64.tonumber(5)", "9.007199254741e+15"},
    {"top bit to number", "return int64.tonumber(int64.new(-1)) == 2^64", "true"},
    {"non-zero", "return int64.nonzero(int64.new(0)), int64.nonzero(int64.new(3)), int64.nonzero(3)", "false,true"},
    {"unsigned comparison", "return int64.new(-1) > int64.new(1), int64.new(2) <= int64.new(2)", "true,true"},
    {"equality of two int64", "return int64.new(3) == int64.new(3), int64.new(3) == int64.new(4)", "true,false"},
    {"mixed less-than through the metamethod",
     "local mt = getmetatable(int64.new(0)); return mt.__lt(int64.new(4), 5), mt.__lt(5, int64.new(4))", "true,false"},
    {"mixed equality through the metamethod",
     "local mt = getmetatable(int64.new(0)); return mt.__eq(int64.new(5), 5), mt.__le(6, int64.new(5))", "true,false"},
    {"mixed comparison raises in Lua", "return pcall(function() return int64.new(1) < 5 end)",
     "false,test:1: attempt to compare userdata with number"},
    {"tostring of a buffer is not an int64", "return getmetatable(int64.new(0)).__tostring(buffer.new(8))", ""},
    {"arithmetic on a buffer operand", "return tostring(int64.new(1) + buffer.new(8))", "1"},
};

class ScriptInt64Test : public ScriptStateTest, public ::testing::WithParamInterface<LuaCase> {};

// A chunk that raises does not stop the test by itself: Run turns the error into "error: ..."
// text, which then fails the comparison and shows the message.
TEST_P(ScriptInt64Test, GivesTheExpectedResult) { EXPECT_EQ(Run(GetParam().chunk), GetParam().expected); }

// Serves both suites below. Characters other than letters and digits become underscores, so "2^63"
// turns into "2_63"; two rows whose names differ only in such characters would collide, and gtest
// requires unique names.
std::string CaseName(const ::testing::TestParamInfo<LuaCase>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptInt64Test, ::testing::ValuesIn(kInt64Cases), CaseName);

// Lengths from 1 to 22999999 are accepted; 0 and 23000000 give no buffer. Offsets start at 0, and
// a sub range must lie wholly inside: with 10 bytes, offset 9 and length 1 ends exactly at 10,
// while length 2 would end at 11 and returns nothing. A bad get returns no value, which
// select('#', ...) counts as 0, but a bad set returns false. set stores the low byte, so 300
// becomes 300 - 256 = 44. A NaN index reads as 0 and finds the 5 stored there.
const LuaCase kBufferCases[] = {
    {"zero length", "return buffer.new(0)", ""},
    {"too long", "return buffer.new(23000000)", ""},
    {"largest", "local b = buffer.new(22999999); return buffer.len(b), buffer.get(b, 22999998)", "22999999,0"},
    {"truncated length", "return buffer.len(buffer.new(3.9))", "3"},
    {"copy is independent",
     "local a = buffer.new(2); buffer.set(a, 0, 9); local b = buffer.new(a); buffer.set(a, 0, 1); return buffer.get(b, 0)",
     "9"},
    {"sub last byte", "local b = buffer.new(10); buffer.set(b, 9, 7); return buffer.get(buffer.sub(b, 9, 1), 0)", "7"},
    {"sub past the end", "local b = buffer.new(10); return buffer.sub(b, 9, 2)", ""},
    {"sub at the end", "local b = buffer.new(10); return buffer.sub(b, 10, 1)", ""},
    {"sub of nothing", "local b = buffer.new(10); return buffer.sub(b, 0, 0)", ""},
    {"sub negative offset", "local b = buffer.new(10); return buffer.sub(b, -1, 2)", ""},
    {"set keeps the low byte", "local b = buffer.new(4); return buffer.set(b, 1, 300), buffer.get(b, 1)", "true,44"},
    {"set at the length", "local b = buffer.new(4); return buffer.set(b, 4, 1)", "false"},
    {"set on an int64", "return buffer.set(int64.new(0), 0, 1)", "false"},
    {"get out of range", "local b = buffer.new(4); return select('#', buffer.get(b, 4)), select('#', buffer.get(b, -1))", "0,0"},
    {"an int64 is no buffer", "return buffer.len(int64.new(0))", ""},
    {"an int64-sized buffer is no int64", "return int64.tonumber(buffer.new(3))", ""},
    {"NaN index", "local b = buffer.new(4); buffer.set(b, 0, 5); return buffer.get(b, 0/0)", "5"},
};

class ScriptBufferTest : public ScriptStateTest, public ::testing::WithParamInterface<LuaCase> {};

TEST_P(ScriptBufferTest, GivesTheExpectedResult) { EXPECT_EQ(Run(GetParam().chunk), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, ScriptBufferTest, ::testing::ValuesIn(kBufferCases), CaseName);

// C++ leaves a cast from double to integer undefined when the value does not fit, so the
// conversions must settle NaN and out-of-range input themselves.
TEST(ScriptNumberConversionTest, DefinesEveryInput) {
  EXPECT_EQ(NumberToUInt64(std::nan("")), 0u);
  // 2^64 is the first double past the range and is held at the largest value.
  EXPECT_EQ(NumberToUInt64(18446744073709551616.0), ~0ull);
  // -2^65 is held at -2^63, whose bit pattern read as unsigned is 1 << 63.
  EXPECT_EQ(NumberToUInt64(-9223372036854775808.0 * 4), 1ull << 63);
  EXPECT_EQ(NumberToUInt64(-2.0), ~0ull - 1);
  // Above the signed range but inside the unsigned one. Doubles of this size are 2048 apart, so
  // 4096 survives exactly.
  EXPECT_EQ(NumberToUInt64(9223372036854775808.0 + 4096.0), (1ull << 63) + 4096);
  // The top bit must add 2^63; a conversion by way of a signed integer would give a negative
  // number.
  EXPECT_EQ(UInt64ToNumber(1ull << 63), 9223372036854775808.0);
  EXPECT_EQ(UInt64ToNumber(12345), 12345.0);
}

}  // namespace
}  // namespace pellan3::testing
