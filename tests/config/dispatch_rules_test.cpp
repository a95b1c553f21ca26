// The dispatch rules: which dispatch id an item gets (its own, the last matching scan target, the
// default of its type), which rule runs for it, and the answers of a dispatch (done items, unknown
// ids, missing and failing script functions, no script library), also from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "config/DispatchRuleMgr.h"
#include "config/script_test_support.h"

namespace pellan3::testing {
namespace {

// The rules: every id names a function that reports its own id through ds.Ran; id 9000 twice
// (the later wins); 9100 names no function; 9200 raises.
constexpr char kRulesXml[] = R"xml(<engcfg><dispatchrules>
  <rule id="0" priority="1" disp="Rule0" engineset="1"/>
  <rule id="8004" priority="1" disp="Rule8004" engineset="1"/>
  <rule id="8006" priority="1" disp="Rule8006" engineset="1"/>
  <rule id="8020" priority="1" disp="Rule8020" engineset="1"/>
  <rule id="8022" priority="1" disp="Rule8022" engineset="1"/>
  <rule id="8023" priority="1" disp="Rule8023" engineset="1"/>
  <rule id="8065" priority="1" disp="Rule8065" engineset="1"/>
  <rule id="9000" priority="1" disp="Rule1" engineset="1"/>
  <rule id="9000" priority="2" disp="Rule2" engineset="1"/>
  <rule id="9100" priority="1" disp="NoSuchFunction" engineset="1"/>
  <rule id="9200" priority="1" disp="Raise" engineset="1"/>
</dispatchrules></engcfg>)xml";

constexpr char kScript[] = R"lua(
for _, id in ipairs({0, 1, 2, 8004, 8006, 8020, 8022, 8023, 8065}) do
  _G["Rule" .. id] = function(item, ctrl) ds.Ran(id, item, ctrl) end
end
function Raise(item, ctrl) error("the rule fails") end
)lua";

// What ds.Ran saw, from any thread.
struct RuleRun {
  int rule;
  void* item;
  void* controller;
};
std::mutex g_runsLock;
std::vector<RuleRun> g_runs;

int Ran(lua_State* state) {
  std::lock_guard<std::mutex> guard(g_runsLock);
  g_runs.push_back({static_cast<int>(lua_tonumber(state, 1)), lua_touserdata(state, 2), lua_touserdata(state, 3)});
  return 0;
}

class DispatchRulesTest : public ScriptConfigTest {
 protected:
  void SetUp() override {
    ScriptConfigTest::SetUp();
    if (HasFatalFailure()) return;
    g_runs.clear();
    const CEngCfg* config = LoadConfig(kRulesXml, kScript);
    ASSERT_NE(config, nullptr);
    controller_.config = config;
    controller_.hostFunctions = {{"Ran", Ran}};
    rules_.Init(*config, &controller_);
  }

  void Targets(const std::vector<ScanTargetRecord>& records) {
    records_ = records;
    pointers_.clear();
    for (const ScanTargetRecord& record : records_) pointers_.push_back(&record);
    rules_.SetScanItems(pointers_.data(), pointers_.size());
  }
  static ScanTargetRecord Target(DWORD enumeratorId, DWORD dispatchId) {
    return {kScanTargetMinimumSize, enumeratorId, dispatchId, 0, nullptr};
  }
  // The rule ids ds.Ran reported, in order.
  static std::vector<int> RulesRun() {
    std::vector<int> ids;
    for (const RuleRun& run : g_runs) ids.push_back(run.rule);
    return ids;
  }

  DispatchingController controller_;
  CDispatchRuleMgr rules_;
  std::vector<ScanTargetRecord> records_;
  std::vector<const ScanTargetRecord*> pointers_;
};

TEST_F(DispatchRulesTest, ADoneItemCallsNoScript) {
  DispatchItem item(50, 8020);
  item.state = kItemStateDone;
  EXPECT_EQ(rules_.Dispatch(&item), S_OK);
  EXPECT_TRUE(g_runs.empty());
  EXPECT_EQ(item.References(), 1u);
}

TEST_F(DispatchRulesTest, TheRuleGetsTheItemAndTheController) {
  DispatchItem item(50);
  EXPECT_EQ(rules_.Dispatch(&item), S_OK);
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0].rule, 8020);
  EXPECT_EQ(g_runs[0].item, static_cast<IDSScanResultItem*>(&item));
  EXPECT_EQ(g_runs[0].controller, static_cast<IScriptController*>(&controller_));
  EXPECT_EQ(item.References(), 1u) << "the dispatch gives back the reference it took";
}

TEST_F(DispatchRulesTest, AnItemsOwnIdWinsOverTargetsAndDefaults) {
  Targets({Target(50, 8004)});
  DispatchItem item(50, 8065);
  EXPECT_EQ(rules_.GetDispatchId(&item), 8065u);
  EXPECT_EQ(rules_.Dispatch(&item), S_OK);
  EXPECT_EQ(RulesRun(), std::vector<int>{8065});
  EXPECT_EQ(item.dispatchId, 8065u);
}

TEST_F(DispatchRulesTest, TheLastTargetOfTheItemTypeWinsAndIsWrittenIntoTheItem) {
  Targets({Target(4, 8004), Target(50, 8023), Target(4, 8006)});
  DispatchItem item(4);
  EXPECT_EQ(rules_.Dispatch(&item), S_OK);
  EXPECT_EQ(item.dispatchId, 8006u);
  // The item keeps its id when the targets change.
  Targets({Target(4, 8004)});
  EXPECT_EQ(rules_.Dispatch(&item), S_OK);
  EXPECT_EQ(RulesRun(), (std::vector<int>{8006, 8006}));
}

TEST_F(DispatchRulesTest, ALastMatchingTargetWithoutIdFallsBackToTheTypesDefault) {
  Targets({Target(50, 8004), Target(50, 0)});
  DispatchItem item(50);
  EXPECT_EQ(rules_.GetDispatchId(&item), 8020u);
  EXPECT_EQ(item.dispatchId, 0u) << "the last target's 0 was written";
}

TEST_F(DispatchRulesTest, WithoutTargetsTheItemTypeGivesTheDefault) {
  struct Case {
    DWORD itemType;
    DWORD dispatchId;
  };
  const Case cases[] = {{51, 8023}, {50, 8020}, {100, 8022}, {6, 8006}, {4, 0}, {180, 0}, {7, 0}, {0xFFFFFFFF, 0}};
  Targets({Target(4, 8004)});
  rules_.SetScanItems(nullptr, 0);  // the plain scan's empty list replaces the targets
  for (const Case& c : cases) {
    DispatchItem item(c.itemType);
    EXPECT_EQ(rules_.GetDispatchId(&item), c.dispatchId) << c.itemType;
    EXPECT_EQ(DefaultDispatchId(c.itemType), c.dispatchId) << c.itemType;
    g_runs.clear();
    EXPECT_EQ(rules_.Dispatch(&item), S_OK) << c.itemType;
    EXPECT_EQ(RulesRun(), std::vector<int>{static_cast<int>(c.dispatchId)}) << "id 0 selects the rule with id 0";
  }
  EXPECT_EQ(rules_.GetDispatchId(nullptr), 0u);
}

TEST_F(DispatchRulesTest, DispatchAnswers) {
  struct Case {
    DWORD dispatchId;
    HRESULT expected;
    std::vector<int> ran;
  };
  const Case cases[] = {
      {9000, S_OK, {2}},           // the later rule with the id
      {7777, E_INVALIDARG, {}},    // no rule has the id
      {9100, E_NOTIMPL, {}},       // the rule names no function of the script
      {9200, E_FAIL, {}},          // the function raises: a failure, never Lua's positive status
      {8022, S_OK, {8022}},        // the state still serves after the error
  };
  for (const Case& c : cases) {
    g_runs.clear();
    DispatchItem item(4, c.dispatchId);
    EXPECT_EQ(rules_.Dispatch(&item), c.expected) << c.dispatchId;
    EXPECT_EQ(RulesRun(), c.ran) << c.dispatchId;
    EXPECT_EQ(item.References(), 1u) << c.dispatchId;
  }
  ASSERT_NE(rules_.FindRule(9000), nullptr);
  EXPECT_EQ(rules_.FindRule(9000)->disp, u"Rule2");
  EXPECT_EQ(rules_.FindRule(9000)->priority, 2u);
  EXPECT_EQ(rules_.Dispatch(nullptr), E_INVALIDARG);
}

TEST_F(DispatchRulesTest, AManagerWithoutRulesOrWithoutScriptLibraryDispatchesNothing) {
  CDispatchRuleMgr empty;
  DispatchItem item(50);
  EXPECT_EQ(empty.Dispatch(&item), E_INVALIDARG) << "not initialised: no rule";

  GetScriptEnv().ResetForTesting();
  EXPECT_EQ(ScriptEnvLoad(GetScriptEnv(), u"C:\\nowhere\\scriptenv.dll"), 0u);
  EXPECT_EQ(rules_.Dispatch(&item), E_NOTIMPL);
  EXPECT_EQ(rules_.RunRule(u"Rule8020", &item), E_NOTIMPL);
  EXPECT_TRUE(g_runs.empty());
}

// Threads dispatching at once, each in its own state, while the target list is replaced.
TEST_F(DispatchRulesTest, ThreadsDispatchAtOnceInStatesOfTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kItems = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        DispatchItem item(i % 2 == 0 ? 50 : 51);
        if (rules_.Dispatch(&item) != S_OK) ++failures;
      }
      CloseThreadScriptStates(GetScriptEnv());
    });
  }
  // The records outlive the scan, as the controller's copies do.
  const ScanTargetRecord target = Target(7, 8004);
  const ScanTargetRecord* list[] = {&target};
  for (int round = 0; round < 50; ++round) rules_.SetScanItems(list, round % 2 == 0 ? 1 : 0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_runs.size(), static_cast<std::size_t>(kThreads * kItems));
  EXPECT_TRUE(GetScriptEnv().states.empty()) << "each thread closed its state";
}

}  // namespace
}  // namespace pellan3::testing
