// The script-environment binding: the table the library fills (checked against the shared Lua
// library's own functions), the one bind attempt and where the library is looked for, the
// wrappers' answers while unbound and over a real script state, the chunk reader, the table
// accessors and the one number -> integer rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "config/ScriptEnv.h"
#include "core/SelfModule.h"
#include "suite/scriptenv/scriptenv_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Turns a function pointer of whatever signature into an integer, so that functions with different
// parameter lists fit one column of the slot list and compare directly with the integers in the
// API table.
template <class F>
std::uintptr_t Address(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Every slot the system calls and the Lua function that must be in it.
struct SlotCase {
  ScriptApiSlot slot;
  std::uintptr_t function;
  const char* name;
};
// The addresses come from the Lua library this test links to. They match the table only while the
// script library takes its functions from that same shared copy; a private copy of Lua inside it
// would fail every row.
const SlotCase kSlots[] = {
    {kSlotLuaClose, Address(lua_close), "lua_close"},
    {kSlotLuaGetTop, Address(lua_gettop), "lua_gettop"},
    {kSlotLuaSetTop, Address(lua_settop), "lua_settop"},
    {kSlotLuaIsNumber, Address(lua_isnumber), "lua_isnumber"},
    {kSlotLuaIsString, Address(lua_isstring), "lua_isstring"},
    {kSlotLuaIsUserdata, Address(lua_isuserdata), "lua_isuserdata"},
    {kSlotLuaType, Address(lua_type), "lua_type"},
    {kSlotLuaRawEqual, Address(lua_rawequal), "lua_rawequal"},
    {kSlotLuaToNumber, Address(lua_tonumber), "lua_tonumber"},
    {kSlotLuaToBoolean, Address(lua_toboolean), "lua_toboolean"},
    {kSlotLuaToLString, Address(lua_tolstring), "lua_tolstring"},
    {kSlotLuaObjLen, Address(lua_objlen), "lua_objlen"},
    {kSlotLuaToUserdata, Address(lua_touserdata), "lua_touserdata"},
    {kSlotLuaPushNumber, Address(lua_pushnumber), "lua_pushnumber"},
    {kSlotLuaPushString, Address(lua_pushstring), "lua_pushstring"},
    {kSlotLuaPushCClosure, Address(lua_pushcclosure), "lua_pushcclosure"},
    {kSlotLuaPushBoolean, Address(lua_pushboolean), "lua_pushboolean"},
    {kSlotLuaPushLightUserdata, Address(lua_pushlightuserdata), "lua_pushlightuserdata"},
    {kSlotLuaGetTable, Address(lua_gettable), "lua_gettable"},
    {kSlotLuaGetField, Address(lua_getfield), "lua_getfield"},
    {kSlotLuaCreateTable, Address(lua_createtable), "lua_createtable"},
    {kSlotLuaNewUserdata, Address(lua_newuserdata), "lua_newuserdata"},
    {kSlotLuaGetMetatable, Address(lua_getmetatable), "lua_getmetatable"},
    {kSlotLuaSetTable, Address(lua_settable), "lua_settable"},
    {kSlotLuaRawSet, Address(lua_rawset), "lua_rawset"},
    {kSlotLuaSetMetatable, Address(lua_setmetatable), "lua_setmetatable"},
    {kSlotLuaPCall, Address(lua_pcall), "lua_pcall"},
    {kSlotLuaLoad, Address(lua_load), "lua_load"},
    {kSlotLuaDump, Address(lua_dump), "lua_dump"},
    {kSlotLuaError, Address(lua_error), "lua_error"},
    {kSlotLuaLOpenLibs, Address(luaL_openlibs), "luaL_openlibs"},
    {kSlotLuaLRegister, Address(luaL_register), "luaL_register"},
    {kSlotLuaLNewMetatable, Address(luaL_newmetatable), "luaL_newmetatable"},
    {kSlotLuaLLoadBuffer, Address(luaL_loadbuffer), "luaL_loadbuffer"},
    {kSlotLuaLNewState, Address(luaL_newstate), "luaL_newstate"},
};

// Compiles Lua source into the vector form the engine configuration holds: the dumped chunk
// followed by one zero byte.
std::vector<BYTE> Compile(const std::string& source) {
  std::vector<BYTE> bytes;
  // A throwaway state does the compiling, so the state under test is not touched and no binding is
  // needed.
  lua_State* state = luaL_newstate();
  // Source that does not compile skips the dump, and the result is then the single zero byte,
  // which the chunk reader treats as an empty chunk.
  if (luaL_loadbuffer(state, source.data(), source.size(), "test") == 0) {
    // Lua may hand the dump over in several pieces, so the writer appends each one to the vector
    // behind the last argument. Returning 0 tells Lua to go on. The bytes are copied, so they
    // outlive the state.
    lua_dump(
        state,
        [](lua_State*, const void* data, std::size_t size, void* out) {
          auto* vector = static_cast<std::vector<BYTE>*>(out);
          vector->insert(vector->end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
          return 0;
        },
        &bytes);
  }
  lua_close(state);
  // ScriptChunkReader holds back the last byte of the vector. Without this extra zero it would cut
  // off the last byte of the chunk itself.
  bytes.push_back(0);
  return bytes;
}

class ScriptEnvTest : public MachineTest {
 protected:
  // Code page 936 decides how the string accessors convert between wide and narrow text. The
  // round-trip test relies on it when it expects the bytes D6 D0 CE C4 for 中文.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "ansicodepage", "936"}};
  }
  void SetUp() override {
    MachineTest::SetUp();
    // The binding is shared by the whole process and allows one load attempt, so without this
    // reset an attempt made in an earlier test would decide the outcome of this one.
    GetScriptEnv().ResetForTesting();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
  }
  void TearDown() override {
    GetScriptEnv().ResetForTesting();
    SetSelfModule(nullptr);
    // TearDown also runs after a failed assertion in SetUp, so the module may be null here.
    if (self_ != nullptr) FreeLibrary(self_);
    // A hidden export would otherwise stay hidden for later tests, and their binds would fail.
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  std::u16string InstallBeside() { return InstallSuiteFile("scriptenv.dll", kDeepscanFolder); }
  std::u16string InstallInParent() { return InstallSuiteFile("scriptenv.dll", kSuiteFolder); }

  // Binds the library installed beside the engine; false when that fails.
  bool Bind() {
    const std::u16string path = InstallBeside();
    return !path.empty() && ScriptEnvLoad(GetScriptEnv(), path.c_str()) == 1;
  }

  // The stand-in's record of calls of `entry` (the library must be bound).
  unsigned FillerCalls() {
    // The count is read from the loaded library itself. If the export is missing the answer is 0,
    // so a test that expects 1 fails instead of calling through a null pointer.
    auto count = reinterpret_cast<ScriptEnvStandinCallCountFunction>(
        GetProcAddress(GetScriptEnv().module.load(), kScriptEnvStandinCallCount));
    return count != nullptr ? count(kGetLuaRawDispatchExport) : 0;
  }

  // Both install folders use the same file name, so the full path of the loaded module is what
  // tells which copy was taken.
  std::u16string BoundFileName() {
    char16_t name[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(GetScriptEnv().module.load(), name, MAX_PATH);
    return std::u16string(name, length);
  }

  HMODULE self_ = nullptr;
};

TEST_F(ScriptEnvTest, EverySlotTheSystemCallsHoldsTheSharedLuaFunction) {
  ASSERT_TRUE(Bind());
  const ScriptApiTable& table = ScriptEnvApi(GetScriptEnv());
  // Slot 0 holds no function but the size of the table in bytes, which is why the function slots
  // start at 1.
  EXPECT_EQ(table.slots[0], sizeof(ScriptApiTable));
  for (const SlotCase& c : kSlots) EXPECT_EQ(table.slots[c.slot], c.function) << c.name << " in slot " << c.slot;
  // The 123 functions of the three headers fill slots 1-123; the rest stays empty.
  for (std::size_t i = 1; i <= kScriptEnvStandinFunctionCount; ++i) EXPECT_NE(table.slots[i], 0u) << i;
  for (std::size_t i = kScriptEnvStandinFunctionCount + 1; i < kScriptApiSlotCount; ++i)
    EXPECT_EQ(table.slots[i], 0u) << i;
  EXPECT_EQ(FillerCalls(), 1u);
}

TEST_F(ScriptEnvTest, OnlyTheFirstBindAttemptLoads) {
  ScriptEnvBinding& binding = GetScriptEnv();
  // A first attempt that fails is final, even once the library is there.
  EXPECT_EQ(ScriptEnvLoad(binding, u"C:\\nowhere\\scriptenv.dll"), 0u);
  // The failed load has used up the single attempt, and this counter is what turns the later calls
  // away.
  EXPECT_EQ(binding.loadAttempted.load(), 1u);
  const std::u16string path = InstallBeside();
  EXPECT_EQ(ScriptEnvLoad(binding, path.c_str()), 0u);
  // No module handle shows that the second call did not even load the file, rather than loading it
  // and giving it up.
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  // The file now lies beside the engine, where this call would find it, but the attempt is spent.
  // The call also shows that a null holder is accepted.
  LoadScriptEnvLibrary(nullptr);
  EXPECT_FALSE(binding.Bound());

  // A successful first attempt answers 1 for good, whatever later callers name.
  binding.ResetForTesting();
  EXPECT_EQ(ScriptEnvLoad(binding, path.c_str()), 1u);
  // Once bound, the path is not looked at, so a path that does not exist still answers 1.
  EXPECT_EQ(ScriptEnvLoad(binding, u"C:\\nowhere\\scriptenv.dll"), 1u);
  EXPECT_EQ(FillerCalls(), 1u);
}

TEST_F(ScriptEnvTest, ThreadsBindingAtOnceLoadTheLibraryOnce) {
  const std::u16string path = InstallBeside();
  ASSERT_FALSE(path.empty());
  std::vector<std::thread> threads;
  std::atomic<int> bound{0};
  // A thread that comes while the first one is still binding may answer 0 (the attempt is
  // already made); the library is loaded and its table filled exactly once.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { bound += static_cast<int>(ScriptEnvLoad(GetScriptEnv(), path.c_str())); });
  // All threads must have ended before the binding is read; until then one of them could still be
  // filling the table.
  for (std::thread& t : threads) t.join();
  // The sum lies between 1 and 8: the thread that does the binding adds 1, and each of the others
  // adds 0 or 1 depending on when it arrives.
  EXPECT_GE(bound.load(), 1);
  EXPECT_TRUE(GetScriptEnv().Bound());
  EXPECT_EQ(FillerCalls(), 1u);
  // The cast type does not match lua_close, which is harmless because the pointer is only compared
  // with null and not called.
  EXPECT_NE(ScriptEnvEntry<LuaCFunction>(kSlotLuaClose), nullptr);
}

TEST_F(ScriptEnvTest, ALibraryWithoutTheFillerIsFreedAndLeavesTheBindingUnbound) {
  // The export has to be hidden before the bind, since the filler is looked up during the load.
  winsim::test::SetModuleEntryHidden("scriptenv.dll", kGetLuaRawDispatchExport, true);
  const std::u16string path = InstallBeside();
  EXPECT_EQ(ScriptEnvLoad(GetScriptEnv(), path.c_str()), 0u);
  EXPECT_FALSE(GetScriptEnv().Bound());
  // The file was loaded before the filler turned out to be missing, so a null handle here proves
  // that the failed bind released its reference.
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  EXPECT_EQ(ScriptEnvApi(GetScriptEnv()).slots[kSlotLuaClose], 0u);
}

// Where LoadScriptEnvLibrary looks: beside the engine, else in the parent folder.
struct LocationCase {
  const char* name;
  bool beside;
  bool parent;
  const char16_t* expectedFolder;  // null: stays unbound
};
const LocationCase kLocations[] = {
    {"beside only", true, false, kDeepscanFolder},
    {"beside wins over parent", true, true, kDeepscanFolder},
    {"parent only", false, true, kSuiteFolder},
    {"nowhere", false, false, nullptr},
};

TEST_F(ScriptEnvTest, LoadScriptEnvLibraryLooksBesideTheEngineThenInTheParentFolder) {
  for (const LocationCase& c : kLocations) {
    SCOPED_TRACE(c.name);
    // The reset comes before the deletes because the library of the previous row may still be
    // loaded, and Windows does not delete the file of a loaded module.
    GetScriptEnv().ResetForTesting();
    const std::u16string beside = std::u16string(kDeepscanFolder) + u"\\scriptenv.dll";
    const std::u16string parent = std::u16string(kSuiteFolder) + u"\\scriptenv.dll";
    // Copies left by the previous row would spoil this one: with the first row's file still there,
    // "parent only" would find a library beside the engine. The results are ignored because there
    // may be nothing to delete.
    DeleteFileW(beside.c_str());
    DeleteFileW(parent.c_str());
    if (c.beside) {
      ASSERT_FALSE(InstallBeside().empty());
    }
    if (c.parent) {
      ASSERT_FALSE(InstallInParent().empty());
    }
    // Starting from a value other than 0 proves that the call writes the holder, which it does
    // even when no library is found.
    DWORD holder = 0xFFFFFFFF;
    LoadScriptEnvLibrary(&holder);
    EXPECT_EQ(holder, 0u);
    // Looking in both folders counts as one attempt, and so does finding nothing in either.
    EXPECT_EQ(GetScriptEnv().loadAttempted.load(), 1u);
    if (c.expectedFolder == nullptr) {
      EXPECT_FALSE(GetScriptEnv().Bound());
      continue;
    }
    ASSERT_TRUE(GetScriptEnv().Bound());
    EXPECT_EQ(BoundFileName(), std::u16string(c.expectedFolder) + u"\\scriptenv.dll");
    // Once bound, a second call leaves the binding as it is.
    LoadScriptEnvLibrary(&holder);
    EXPECT_EQ(FillerCalls(), 1u);
  }
}

// Every wrapper with an answer, and its answer while unbound.
struct UnboundCase {
  const char* name;
  // One result type serves all the wrappers: numbers and status codes convert to double, while
  // pointers and strings are reduced to 0 for null or empty and 1 for anything else.
  std::function<double(lua_State*)> call;
  double expected;
};
const std::vector<UnboundCase>& UnboundCases() {
  static const std::vector<UnboundCase> cases = {
      {"ScriptPCall", [](lua_State* s) { return ScriptPCall(s, 0, 0); }, -1},
      {"ScriptType", [](lua_State* s) { return ScriptType(s, -1); }, -1},
      {"ScriptToNumber", [](lua_State* s) { return ScriptToNumber(s, -1); }, 0},
      {"ScriptToUserdata", [](lua_State* s) { return ScriptToUserdata(s, -1) == nullptr ? 0 : 1; }, 0},
      {"ScriptLoadChunk",
       [](lua_State* s) {
         ScriptChunk chunk;
         return ScriptLoadChunk(s, &chunk);
       },
       2},
      {"ScriptNewUserdata", [](lua_State* s) { return ScriptNewUserdata(s, 8) == nullptr ? 0 : 1; }, 0},
      {"ScriptToBoolean", [](lua_State* s) { return ScriptToBoolean(s, -1); }, 0},
      {"ScriptTableGetInt", [](lua_State* s) { return ScriptTableGetInt(s, 1); }, 0},
      {"ScriptTableGetIntByNumberKey", [](lua_State* s) { return ScriptTableGetIntByNumberKey(s, 1000.5); }, 0},
      {"ScriptTableGetString", [](lua_State* s) { return ScriptTableGetString(s, 1).empty() ? 0 : 1; }, 0},
      {"ScriptTableGetBool", [](lua_State* s) { return ScriptTableGetBool(s, 1); }, 0},
      {"ScriptTableGetUInt64", [](lua_State* s) { return static_cast<double>(ScriptTableGetUInt64(s, 1)); }, 0},
  };
  return cases;
}

// The wrappers without an answer: while unbound they must not touch the state.
void CallEveryWrapperWithoutAnswer(lua_State* s) {
  // A list with only the closing null pair, so there is nothing to register even if the call got
  // through.
  const LuaRegEntry none[] = {{nullptr, nullptr}};
  ScriptOpenLibs(s);
  ScriptPushString(s, "x");
  ScriptPushNumber(s, 1);
  ScriptPop(s);
  ScriptRegister(s, "ds", none);
  ScriptNewTable(s);
  ScriptPushBoolean(s, 1);
  // A real lua_error does not return, and outside a protected call it ends the process. That the
  // calls below still run shows that the unbound wrapper did nothing.
  ScriptRaiseError(s);
  ScriptTableSetBool(s, 1, 1);
  ScriptTableSetIntByNumberKey(s, 1000.5, 1);
  ScriptTableSetUIntByNumberKey(s, 1000.5, 1);
  ScriptTableSetString(s, 1, u"x");
  ScriptTableSetStringA(s, 1, "x");
  ScriptTableSetUInt64(s, 1, 1);
}

class ScriptEnvUnboundTest : public ScriptEnvTest {
 public:
  // Uses up the one attempt on a path that does not exist, which differs from never having tried
  // although the wrappers must answer the same.
  void BindMissing() { ScriptEnvLoad(GetScriptEnv(), u"C:\\nowhere\\scriptenv.dll"); }
  void BindWithFailingFiller() {
    // The setting must be in place before Bind, because the filler runs as part of the load.
    winsim::test::SetMachineSetting("scriptenv", "fill", "0");
    // The filler's answer is not examined: the binding counts as bound with an empty table.
    EXPECT_TRUE(Bind());
    EXPECT_EQ(FillerCalls(), 1u);
  }
};

TEST_F(ScriptEnvUnboundTest, EveryWrapperAnswersItsUnboundValue) {
  // Keep the filler row last: it changes a machine setting that this loop does not put back, so a
  // row after it that binds would get an empty table too.
  const std::vector<std::pair<const char*, std::function<void()>>> setups = {
      {"never bound", [] {}},
      {"library missing", [this] { BindMissing(); }},
      {"filler fills nothing", [this] { BindWithFailingFiller(); }},
  };
  // A real state, so a wrapper that wrongly reached Lua would change its stack.
  lua_State* state = luaL_newstate();
  for (const auto& [name, prepare] : setups) {
    SCOPED_TRACE(name);
    GetScriptEnv().ResetForTesting();
    prepare();
    for (const UnboundCase& c : UnboundCases()) EXPECT_EQ(c.call(state), c.expected) << c.name;
    // With a null state the wrappers can only give these answers if they look at the slot before
    // they use the state.
    for (const UnboundCase& c : UnboundCases()) EXPECT_EQ(c.call(nullptr), c.expected) << c.name << " (null state)";
    CallEveryWrapperWithoutAnswer(state);
    CallEveryWrapperWithoutAnswer(nullptr);
    // The linked Lua is asked directly, since the wrappers are unbound and could not report the
    // stack.
    EXPECT_EQ(lua_gettop(state), 0);
    EXPECT_EQ(ScriptEnvEntry<LuaCFunction>(kSlotLuaClose), nullptr);
  }
  lua_close(state);
}

TEST(ScriptChunkReaderTest, HandsOutTheChunkLessItsFinalByteOnce) {
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    std::size_t firstSize;
  };
  const Case cases[] = {
      {"empty vector", {}, 0},
      {"only the terminating zero", {0}, 0},
      {"one byte and the zero", {'A', 0}, 1},
      {"three bytes and the zero", {1, 2, 3, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptChunk chunk{0, &c.bytes};
    // 99 is a marker: reading 0 or the expected size afterwards proves that the reader wrote the
    // value.
    std::size_t size = 99;
    const char* first = ScriptChunkReader(nullptr, &chunk, &size);
    EXPECT_EQ(size, c.firstSize);
    EXPECT_EQ(first, c.firstSize == 0 ? nullptr : reinterpret_cast<const char*>(c.bytes.data()));
    // The number of bytes handed out is what ends the reading. For {1, 2, 3, 0} the first call
    // gives 3 bytes and records 3; the second finds nothing left and answers null with size 0,
    // which Lua takes as the end of the chunk.
    EXPECT_EQ(chunk.handedOut, c.firstSize);
    size = 99;
    EXPECT_EQ(ScriptChunkReader(nullptr, &chunk, &size), nullptr);
    EXPECT_EQ(size, 0u);
  }
  std::size_t size = 99;
  EXPECT_EQ(ScriptChunkReader(nullptr, nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);
  ScriptChunk noVector;
  EXPECT_EQ(ScriptChunkReader(nullptr, &noVector, &size), nullptr);
}

// NaN becomes 0, fractions are cut toward zero, and values outside the target range stop at its
// nearest end. A plain C++ cast is undefined for NaN and out-of-range values. The edge to watch is
// 2^63: the largest int64 has no exact double, so 9223372036854775808.0 is already too large and
// must give the maximum, while -2^63 fits exactly.
TEST(ScriptNumberRuleTest, NaNInfinitiesAndOutOfRangeValuesConvertByOneRule) {
  struct Case {
    double value;
    std::int32_t asInt32;
    std::uint32_t asUInt32;
    std::int64_t asInt64;
    std::uint64_t asUInt64;
  };
  constexpr std::uint32_t kUIntMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t kLongMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLongMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kULongMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {kNaN, 0, 0, 0, 0},
      {-kNaN, 0, 0, 0, 0},
      {kInf, kIntMax, kUIntMax, kLongMax, kULongMax},
      {-kInf, kIntMin, 0, kLongMin, 0},
      {0.0, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, -2, 0},
      {-0.5, 0, 0, 0, 0},
      {2147483647.0, kIntMax, 2147483647u, 2147483647, 2147483647u},
      {2147483648.0, kIntMax, 2147483648u, 2147483648LL, 2147483648u},
      {-2147483648.0, kIntMin, 0, -2147483648LL, 0},
      {-2147483649.0, kIntMin, 0, -2147483649LL, 0},
      {4294967295.0, kIntMax, kUIntMax, 4294967295LL, 4294967295u},
      {4294967296.0, kIntMax, kUIntMax, 4294967296LL, 4294967296u},
      {9223372036854775808.0, kIntMax, kUIntMax, kLongMax, 9223372036854775808u},
      {-9223372036854775808.0, kIntMin, 0, kLongMin, 0},
      {18446744073709551616.0, kIntMax, kUIntMax, kLongMax, kULongMax},
      {1e300, kIntMax, kUIntMax, kLongMax, kULongMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ScriptNumberToInteger<std::int32_t>(c.value), c.asInt32);
    EXPECT_EQ(ScriptNumberToInteger<std::uint32_t>(c.value), c.asUInt32);
    EXPECT_EQ(ScriptNumberToInteger<std::int64_t>(c.value), c.asInt64);
    EXPECT_EQ(ScriptNumberToInteger<std::uint64_t>(c.value), c.asUInt64);
  }
  // Also requires the conversion to work at compile time, and shows that -7.5 goes to -7 and not
  // down to -8.
  static_assert(ScriptNumberToInteger<std::int32_t>(-7.5) == -7);
}

// A bound library and a fresh state with the standard libraries.
class ScriptEnvStateTest : public ScriptEnvTest {
 protected:
  void SetUp() override {
    ScriptEnvTest::SetUp();
    ASSERT_TRUE(Bind());
    // The state is created through the filled table, so the tests use the library's own entry from
    // the start.
    state_ = ScriptEnvEntry<lua_State* (*)()>(kSlotLuaLNewState)();
    ASSERT_NE(state_, nullptr);
    ScriptOpenLibs(state_);
  }
  void TearDown() override {
    // The state is closed before the base class resets the binding, so the library is still loaded
    // while Lua runs its finalizers.
    if (state_ != nullptr) lua_close(state_);
    ScriptEnvTest::TearDown();
  }

  // Loads `source` as a compiled chunk through the wrapper and runs it; the run's status.
  int Run(const std::string& source) {
    // The chunk only points at this vector, so it has to live until the load is done.
    const std::vector<BYTE> bytes = Compile(source);
    ScriptChunk chunk{0, &bytes};
    const int loaded = ScriptLoadChunk(state_, &chunk);
    // Moves load failures out of the range of run results: a syntax error, status 3, becomes -103
    // and cannot be taken for a run that answered 0 or 2. On either failure the message stays on
    // the stack for the caller to pop.
    if (loaded != 0) return -100 - loaded;
    return ScriptPCall(state_, 0, 0);
  }

  // Evaluates `expression` in the state and answers it as text ("nil" for nil).
  std::string Eval(const std::string& expression) {
    // Calls Lua directly instead of the wrappers, so that it checks them independently. tostring
    // gives nil and booleans a text form too.
    const std::string source = "return tostring(" + expression + ")";
    if (luaL_loadbuffer(state_, source.data(), source.size(), "eval") != 0 || lua_pcall(state_, 0, 1, 0) != 0) {
      // The text is copied before the pop, because Lua may free a string once it is off the stack.
      std::string error = lua_tostring(state_, -1);
      lua_pop(state_, 1);
      return "error: " + error;
    }
    std::string text = lua_tostring(state_, -1);
    lua_pop(state_, 1);
    return text;
  }

  lua_State* state_ = nullptr;
};

TEST_F(ScriptEnvStateTest, PushConvertAndPopWrappersActOnTheState) {
  EXPECT_EQ(ScriptType(state_, 1), LUA_TNONE);  // beyond the top
  ScriptPushNumber(state_, 2.5);
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeNumber);
  EXPECT_EQ(ScriptToNumber(state_, -1), 2.5);
  ScriptPushString(state_, "12.25");
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeString);
  // The string converts to a number on reading, although its type is still reported as string.
  EXPECT_EQ(ScriptToNumber(state_, -1), 12.25);
  EXPECT_EQ(ScriptToBoolean(state_, -1), 1);
  ScriptPushBoolean(state_, 0);
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeBoolean);
  EXPECT_EQ(ScriptToBoolean(state_, -1), 0);
  ScriptNewTable(state_);
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeTable);
  void* cell = ScriptNewUserdata(state_, 16);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeUserdata);
  EXPECT_EQ(ScriptToUserdata(state_, -1), cell);
  EXPECT_EQ(lua_objlen(state_, -1), 16u);
  // Number, string, boolean, table and userdata: one entry for each push, so the reads in between
  // left nothing behind.
  EXPECT_EQ(lua_gettop(state_), 5);
  for (int expected = 4; expected >= 0; --expected) {
    ScriptPop(state_);
    EXPECT_EQ(lua_gettop(state_), expected);
  }
  // The standard libraries are open.
  EXPECT_EQ(Eval("string.format('%d', 7)"), "7");
  EXPECT_EQ(Eval("math.floor(2.5)"), "2");
}

TEST_F(ScriptEnvStateTest, ACompiledChunkLoadsAndRunsAndARaisingChunkAnswersStatus2) {
  EXPECT_EQ(Run("answer = 41 + 1"), 0);
  EXPECT_EQ(Eval("answer"), "42");
  EXPECT_EQ(lua_gettop(state_), 0);

  // Level 0 keeps Lua from putting the source position in front of the message, so the text can be
  // compared exactly.
  EXPECT_EQ(Run("error('boom', 0)"), kLuaStatusRuntimeError);
  ASSERT_EQ(lua_gettop(state_), 1);
  EXPECT_STREQ(lua_tostring(state_, -1), "boom");
  ScriptPop(state_);

  // Bytes that are no chunk fail to load and leave the error message.
  const std::vector<BYTE> broken = {0x1B, 'L', 'u', 'a', 0x51, 0};
  ScriptChunk chunk{0, &broken};
  EXPECT_NE(ScriptLoadChunk(state_, &chunk), 0);
  EXPECT_EQ(ScriptType(state_, -1), kLuaTypeString);
  ScriptPop(state_);
  EXPECT_EQ(lua_gettop(state_), 0);
}

// Arguments are at stack positions 1 and 2. The returned 1 tells Lua that one value on top of the
// stack is the result.
int NativeAdd(lua_State* state) {
  ScriptPushNumber(state, ScriptToNumber(state, 1) + ScriptToNumber(state, 2));
  return 1;
}
// The error value must be pushed first, because lua_error raises whatever is on top of the stack.
// Control does not come back from the raise while bound; the return satisfies the signature.
int NativeFail(lua_State* state) {
  ScriptPushString(state, "native failure");
  ScriptRaiseError(state);
  return 0;
}

TEST_F(ScriptEnvStateTest, RegisteredNativeFunctionsRunAndRaiseErrors) {
  const LuaRegEntry functions[] = {{"add", NativeAdd}, {"fail", NativeFail}, {nullptr, nullptr}};
  ScriptRegister(state_, "ds", functions);
  ScriptPop(state_);  // luaL_register leaves the library table on the stack
  EXPECT_EQ(lua_gettop(state_), 0);
  EXPECT_EQ(Eval("ds.add(40, 2)"), "42");
  EXPECT_EQ(Run("ds.fail()"), kLuaStatusRuntimeError);
  EXPECT_STREQ(lua_tostring(state_, -1), "native failure");
  ScriptPop(state_);
}

TEST_F(ScriptEnvStateTest, TableAccessorsRoundTripAndLeaveTheStackAsTheyFoundIt) {
  ScriptNewTable(state_);
  // setglobal pops the value it stores, so a second reference is pushed first. The original stays
  // on top for the accessors, and scripts reach the same table as t.
  lua_pushvalue(state_, -1);
  lua_setglobal(state_, "t");
  ASSERT_EQ(lua_gettop(state_), 1);
  // The accessors expect the table on top of the stack. One leftover or one pop too many would
  // make the next accessor work on the wrong value.
  auto unchanged = [&] { EXPECT_EQ(lua_gettop(state_), 1); };

  ScriptTableSetBool(state_, 1, 1);
  unchanged();
  ScriptTableSetBool(state_, 2, 0);
  ScriptTableSetIntByNumberKey(state_, kScriptTableCountKey, -5);
  unchanged();
  // Fits an unsigned 32-bit integer but not a signed one, so it is stored exactly and later reads
  // back through the signed getter as the maximum.
  ScriptTableSetUIntByNumberKey(state_, 7.0, 4000000000u);
  ScriptTableSetStringA(state_, 3, "raw\xB0\xA1");
  unchanged();
  ScriptTableSetString(state_, 4, u"中文");
  // A null string is stored as an empty one, not as nil, which in Lua would leave the key absent.
  ScriptTableSetString(state_, 5, nullptr);
  // Needs more than the 53 bits a double holds exactly, so it would lose digits as a Lua number;
  // it is stored as a userdata instead.
  ScriptTableSetUInt64(state_, 6, 0xFEDCBA9876543210ull);
  unchanged();

  // What the script sees.
  EXPECT_EQ(Eval("t[1]"), "true");
  EXPECT_EQ(Eval("t[2]"), "false");
  EXPECT_EQ(Eval("t[1000.5]"), "-5");
  // The fractional key is kept as it is: 1000.5 is not cut to 1000, so it cannot collide with an
  // ordinary index.
  EXPECT_EQ(Eval("t[1000]"), "nil");
  EXPECT_EQ(Eval("t[7]"), "4000000000");
  EXPECT_EQ(Eval("t[3]"), "raw\xB0\xA1");
  EXPECT_EQ(Eval("t[4]"), "\xD6\xD0\xCE\xC4");  // GBK, the thread's ANSI code page
  EXPECT_EQ(Eval("t[5]"), "");
  EXPECT_EQ(Eval("type(t[6])"), "userdata");
  EXPECT_EQ(Eval("getmetatable(t[6]) == debug.getregistry()['" + std::string(kScriptUInt64Metatable) + "']"), "true");

  // What the getters read back.
  EXPECT_EQ(ScriptTableGetBool(state_, 1), 1);
  EXPECT_EQ(ScriptTableGetBool(state_, 2), 0);
  EXPECT_EQ(ScriptTableGetBool(state_, 99), 0);
  EXPECT_EQ(ScriptTableGetIntByNumberKey(state_, kScriptTableCountKey), -5);
  EXPECT_EQ(ScriptTableGetIntByNumberKey(state_, 7.0), kIntMax);  // beyond the 32-bit range
  EXPECT_EQ(ScriptTableGetInt(state_, 99), 0);
  EXPECT_EQ(ScriptTableGetString(state_, 4), u"中文");
  EXPECT_EQ(ScriptTableGetString(state_, 5), u"");
  EXPECT_EQ(ScriptTableGetString(state_, 99), u"");
  EXPECT_EQ(ScriptTableGetUInt64(state_, 6), 0xFEDCBA9876543210ull);
  unchanged();

  // A second 64-bit integer shares the registered metatable.
  ScriptTableSetUInt64(state_, 8, 1);
  EXPECT_EQ(Eval("getmetatable(t[6]) == getmetatable(t[8])"), "true");
  EXPECT_EQ(ScriptTableGetUInt64(state_, 8), 1u);
  unchanged();
}

TEST_F(ScriptEnvStateTest, GettersConvertOtherValuesByTheirRules) {
  // newproxy(false) gives a userdata of size zero without a metatable, for the 64-bit getter to
  // turn down below.
  ASSERT_EQ(Run("t = { [1] = 0/0, [2] = 1/0, [3] = -1/0, [4] = 3e10, [5] = -2.9, [6] = '12', [7] = true,"
                "        [8] = 12, [9] = newproxy(false), [10] = 'text' }"),
            0);
  lua_getglobal(state_, "t");
  struct IntCase {
    int key;
    std::int32_t expected;
  };
  // Numeric text converts, so '12' gives 12, while true and 'text' give 0. The number 3e10 is
  // beyond the 32-bit range and stops at the maximum.
  const IntCase ints[] = {{1, 0}, {2, kIntMax}, {3, kIntMin}, {4, kIntMax}, {5, -2},
                          {6, 12}, {7, 0},      {8, 12},      {10, 0}};
  for (const IntCase& c : ints) EXPECT_EQ(ScriptTableGetInt(state_, c.key), c.expected) << c.key;

  struct TextCase {
    int key;
    std::u16string expected;
  };
  const TextCase texts[] = {{6, u"12"}, {8, u"12"}, {7, u""}, {9, u""}, {10, u"text"}};
  for (const TextCase& c : texts) EXPECT_EQ(ScriptTableGetString(state_, c.key), c.expected) << c.key;

  // Only a 64-bit integer gives a 64-bit value: not a number, a zero-sized userdata, a light
  // userdata or an 8-byte userdata without the type's metatable.
  ScriptTableSetUInt64(state_, 11, 5);
  lua_pushnumber(state_, 12);
  lua_pushlightuserdata(state_, state_);
  lua_settable(state_, -3);
  lua_pushnumber(state_, 13);
  // The nonzero filling matters: a getter that checked only the size would answer
  // 0x1111111111111111, whereas zeros would look like a correct refusal.
  std::memset(lua_newuserdata(state_, 8), 0x11, 8);
  lua_settable(state_, -3);
  for (int key : {8, 9, 12, 13, 99}) EXPECT_EQ(ScriptTableGetUInt64(state_, key), 0u) << key;
  EXPECT_EQ(ScriptTableGetUInt64(state_, 11), 5u);
  EXPECT_EQ(lua_gettop(state_), 1);
}

}  // namespace
}  // namespace pellan3::testing
