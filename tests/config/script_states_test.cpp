// Script states per (thread, controller): which calls share a state, what closing a thread's states
// does, the rule call's answers with the stack left as it was, the states made from scripts that
// define nothing, the one bind attempt, and the registration list with its built-in names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "config/ScriptEnv.h"
#include "config/ScriptFunctions.h"
#include "config/script_test_support.h"
#include "winsim/module.h"

namespace pellan3::testing {
namespace {

constexpr char kRulesXml[] = "<engcfg><dispatchrules/></engcfg>";

// How often the chunk's top level ran (it calls ds.CountLoad); the pointers a rule handed over.
std::atomic<int> g_loads{0};
void* g_seenItem = nullptr;
void* g_seenController = nullptr;

int CountLoad(lua_State*) {
  ++g_loads;
  return 0;
}
int Seen(lua_State* state) {
  g_seenItem = lua_touserdata(state, 1);
  g_seenController = lua_touserdata(state, 2);
  return 0;
}

constexpr char kScript[] = R"lua(
ds.CountLoad()
NotAFunction = 5
function Hand(item, ctrl) ds.Seen(item, ctrl) end
function Raise(item, ctrl) error("the rule fails") end
function BadArgument(item, ctrl) ds.OpBitAnd("x", 1) end
function Calm(item, ctrl) end
)lua";

class ScriptStatesTest : public ScriptConfigTest {
 protected:
  void SetUp() override {
    ScriptConfigTest::SetUp();
    if (HasFatalFailure()) return;
    g_loads = 0;
    g_seenItem = g_seenController = nullptr;
    config_ = LoadConfig(kRulesXml, kScript);
    ASSERT_NE(config_, nullptr);
    for (DispatchingController* controller : {&first_, &second_}) {
      controller->config = config_;
      controller->hostFunctions = {{"CountLoad", CountLoad}, {"Seen", Seen}};
    }
  }

  lua_State* StateOf(IScriptController* controller) { return GetScriptState(GetScriptEnv(), controller); }
  HRESULT Call(const char16_t* rule, IScriptController* controller) {
    return CallScriptRule(controller, rule, &item_, controller);
  }

  const CEngCfg* config_ = nullptr;
  DispatchingController first_, second_;
  DispatchItem item_;
};

TEST_F(ScriptStatesTest, EachThreadAndControllerHasItsOwnState) {
  lua_State* mine = StateOf(&first_);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(StateOf(&first_), mine) << "a thread reuses its state";
  lua_State* otherController = StateOf(&second_);
  EXPECT_NE(otherController, nullptr);
  EXPECT_NE(otherController, mine);

  lua_State* otherThread = nullptr;
  std::thread([&] {
    otherThread = StateOf(&first_);
    CloseThreadScriptStates(GetScriptEnv());
  }).join();
  EXPECT_NE(otherThread, nullptr);
  EXPECT_NE(otherThread, mine);
  EXPECT_EQ(g_loads.load(), 3) << "every new state runs the script";
  EXPECT_EQ(GetScriptEnv().states.size(), 2u) << "the other thread closed only its own state";
}

TEST_F(ScriptStatesTest, ClosingAThreadsStatesMakesTheNextCallRunTheScriptAgain) {
  EXPECT_EQ(Call(u"Calm", &first_), S_OK);
  EXPECT_EQ(Call(u"Calm", &first_), S_OK);
  EXPECT_EQ(Call(u"Calm", &second_), S_OK);
  EXPECT_EQ(g_loads.load(), 2);
  CloseThreadScriptStates(GetScriptEnv());
  EXPECT_TRUE(GetScriptEnv().states.empty());
  EXPECT_EQ(Call(u"Calm", &first_), S_OK);
  EXPECT_EQ(g_loads.load(), 3);
  CloseThreadScriptStates(GetScriptEnv());
  CloseThreadScriptStates(GetScriptEnv());  // nothing left to close
  EXPECT_TRUE(GetScriptEnv().states.empty());
}

TEST_F(ScriptStatesTest, ABindingResetClosesTheStatesAThreadUsedLast) {
  EXPECT_EQ(Call(u"Calm", &first_), S_OK);
  EXPECT_EQ(g_loads.load(), 1);
  GetScriptEnv().ResetForTesting();
  ASSERT_EQ(ScriptEnvLoad(GetScriptEnv(), scriptEnvPath_.c_str()), 1u);
  EXPECT_EQ(Call(u"Calm", &first_), S_OK);
  EXPECT_EQ(g_loads.load(), 2) << "the closed state is not used again: a new one ran the script";
  EXPECT_EQ(GetScriptEnv().states.size(), 1u);
}

TEST_F(ScriptStatesTest, TheRuleReceivesTheItemAndTheController) {
  EXPECT_EQ(Call(u"Hand", &first_), S_OK);
  EXPECT_EQ(g_seenItem, static_cast<IDSScanResultItem*>(&item_));
  EXPECT_EQ(g_seenController, static_cast<IScriptController*>(&first_));
}

// Every answer of a rule call, each repeated, with the state's stack as it was before.
TEST_F(ScriptStatesTest, RuleCallsAnswerTheirStatusAndLeaveTheStackAsItWas) {
  struct Case {
    const char16_t* rule;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"Calm", S_OK},
      {u"Missing", E_NOTIMPL},
      {u"NotAFunction", E_NOTIMPL},
      {u"Raise", kLuaStatusRuntimeError},
      {u"BadArgument", kLuaStatusRuntimeError},
      {u"", E_NOTIMPL},
  };
  lua_State* state = StateOf(&first_);
  ASSERT_NE(state, nullptr);
  const int top = lua_gettop(state);
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(Call(c.rule, &first_), c.expected) << winsim::Utf16ToUtf8(c.rule);
      EXPECT_EQ(lua_gettop(state), top) << winsim::Utf16ToUtf8(c.rule);
    }
  }
  // Round all the names again, one after the other: each call still finds its own rule.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(Call(c.rule, &first_), c.expected) << winsim::Utf16ToUtf8(c.rule);
  }
  EXPECT_EQ(CallScriptRule(&first_, nullptr, &item_, &first_), E_NOTIMPL);
  EXPECT_EQ(g_loads.load(), 1) << "one state served every call";
}

// Scripts that leave the state without rule functions: the state is made all the same.
TEST_F(ScriptStatesTest, AScriptThatDefinesNothingStillGivesAState) {
  const std::string scripts[] = {
      "",                                     // only the configuration's zero byte
      "function Calm( -- does not compile",   // load fails
      "function Calm() end error('late')",    // runs, then raises: Calm stays defined
  };
  const HRESULT calmAnswers[] = {E_NOTIMPL, E_NOTIMPL, S_OK};
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    SCOPED_TRACE(i);
    const CEngCfg* config = LoadConfig(kRulesXml, scripts[i]);
    ASSERT_NE(config, nullptr);
    DispatchingController controller;
    controller.config = config;
    lua_State* state = StateOf(&controller);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(lua_gettop(state), 0) << "the error value is dropped";
    EXPECT_EQ(Call(u"Calm", &controller), calmAnswers[i]);
    EXPECT_EQ(Call(u"Missing", &controller), E_NOTIMPL);
    // The standard libraries and "ds" are there.
    lua_getglobal(state, "ds");
    lua_getfield(state, -1, "GetEngVer");
    EXPECT_EQ(lua_type(state, -1), LUA_TFUNCTION);
    lua_getglobal(state, "string");
    EXPECT_EQ(lua_type(state, -1), LUA_TTABLE);
    lua_settop(state, 0);
    CloseThreadScriptStates(GetScriptEnv());  // the next controller may reuse this one's address
  }
}

TEST_F(ScriptStatesTest, AControllerWithoutConfigurationGetsAStateWithoutRules) {
  DispatchingController bare;
  ASSERT_NE(StateOf(&bare), nullptr);
  EXPECT_EQ(Call(u"Calm", &bare), E_NOTIMPL);
  ASSERT_NE(StateOf(nullptr), nullptr);
}

TEST_F(ScriptStatesTest, AFailedFirstBindIsNotRetriedByStateCreation) {
  // The bare name would find a copy in the system folder.
  EnsureFolder(u"C:\\Windows\\System32");
  ASSERT_FALSE(InstallSuiteFile("scriptenv.dll", u"C:\\Windows\\System32").empty());

  GetScriptEnv().ResetForTesting();
  EXPECT_EQ(ScriptEnvLoad(GetScriptEnv(), u"C:\\nowhere\\scriptenv.dll"), 0u);
  EXPECT_EQ(CreateScriptState(&first_), nullptr);
  EXPECT_EQ(StateOf(&first_), nullptr);
  EXPECT_EQ(Call(u"Calm", &first_), E_NOTIMPL);
  EXPECT_FALSE(GetScriptEnv().Bound());
  EXPECT_EQ(GetModuleHandleW(u"scriptenv.dll"), nullptr);
  EXPECT_TRUE(GetScriptEnv().states.empty());

  // Without an earlier attempt, state creation binds the library by its bare name.
  GetScriptEnv().ResetForTesting();
  lua_State* state = CreateScriptState(&first_);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(GetScriptEnv().Bound());
  ScriptEnvEntry<void (*)(lua_State*)>(kSlotLuaClose)(state);
}

TEST(ScriptRegistration, BuiltinNamesCompareByteForByte) {
  for (int i = 0; i < kScriptFunctionCount; ++i)
    EXPECT_EQ(IsBuiltinScriptFunction(ScriptFunctionTable[i].name), 1u) << ScriptFunctionTable[i].name;
  for (const char* name : {"engscan", "ENGSCAN", "EngScan ", "EngSca", "", "Count"})
    EXPECT_EQ(IsBuiltinScriptFunction(name), 0u) << name;
  EXPECT_EQ(IsBuiltinScriptFunction(nullptr), 0u);
}

TEST(ScriptRegistration, BuiltinsComeFirstThenTheHostsPairsThenTheEnd) {
  const std::vector<std::pair<std::string, LuaCFunction>> host = {
      {"Alpha", CountLoad}, {"", Seen}, {"Beta", nullptr}, {"Gamma", Seen}};
  std::vector<LuaRegEntry> entries;
  EXPECT_EQ(RegisterScriptFunctions(&entries, host), 1u);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kScriptFunctionCount) + 3);
  std::set<std::string> builtins;
  for (int i = 0; i < kScriptFunctionCount; ++i) {
    EXPECT_STREQ(entries[i].name, ScriptFunctionTable[i].name);
    EXPECT_EQ(entries[i].function, ScriptFunctionTable[i].function);
    builtins.insert(entries[i].name);
  }
  EXPECT_EQ(builtins.size(), static_cast<std::size_t>(kScriptFunctionCount)) << "25 different names";
  EXPECT_STREQ(entries[kScriptFunctionCount].name, "Alpha");
  EXPECT_STREQ(entries[kScriptFunctionCount + 1].name, "Gamma") << "pairs without a name or function are left out";
  EXPECT_EQ(entries.back().name, nullptr);
  EXPECT_EQ(entries.back().function, nullptr);
}

}  // namespace
}  // namespace pellan3::testing
