// The build's engine configuration package: its engines are the system's engine table, it has a
// rule for every dispatch id the system uses, and its compiled script takes an item of each of
// them through the engines one by one to state 127 and back to the controller, whether the
// engines take the item, refuse it, do not exist or are switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/DispatchRuleMgr.h"
#include "config/script_test_support.h"
#include "pellan3/EngineBase.h"

namespace pellan3::testing {
namespace {

// Every dispatch id the system uses, with an item that gets it: the folder-scan targets' id
// through the target list, the intake's id for type 180 as the item's own, the rest by default.
struct DispatchCase {
  DWORD dispatchId;
  DWORD itemType;
  DWORD ownId;
};
constexpr DispatchCase kDispatchCases[] = {
    {kDispatchIdFolderScan, kFilePathEnumeratorId, 0},
    {kDispatchIdType6, 6, 0},
    {kDispatchIdPackage, 50, 0},
    {kDispatchIdType100, 100, 0},
    {kDispatchIdLargeFile, 51, 0},
    {kDispatchIdType180, 180, kDispatchIdType180},
};

enum class Engines { kTake, kRefuse, kMissing, kSwitchedOff };

class DefaultScriptTest : public ScriptConfigTest {
 protected:
  void SetUp() override {
    ScriptConfigTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = LoadInstalledConfig("");
    ASSERT_NE(config_, nullptr);
  }

  const CEngCfg* config_ = nullptr;
};

TEST_F(DefaultScriptTest, TheEnginesAreTheEngineTable) {
  const auto& engines = config_->Engines();
  ASSERT_EQ(engines.size(), kEngineTable.size());
  for (std::size_t i = 0; i < engines.size(); ++i) {
    SCOPED_TRACE(engines[i].id);
    EXPECT_EQ(engines[i].id, kEngineTable[i].id);
    EXPECT_EQ(engines[i].name, kEngineTable[i].name);
    EXPECT_EQ(engines[i].clsid, kEngineTable[i].classId);
    EXPECT_EQ(engines[i].module, u".\\pellan3.dll") << "the engines live in the engine library";
    EXPECT_EQ(engines[i].enable, 1u);
  }
  EnumeratorConfigEntry files;
  ASSERT_EQ(EngCfgGetEnumeratorModule(*config_, kFilePathEnumeratorId, &files), S_OK);
  EXPECT_EQ(files.clsid, winsim::MakeGuid("{8EE226D8-3D62-44C0-9252-EE287C49D7F3}"));
}

TEST_F(DefaultScriptTest, EveryDispatchIdHasARuleEndingWithTheDecisionEngine) {
  for (const DispatchCase& c : kDispatchCases) {
    SCOPED_TRACE(c.dispatchId);
    std::vector<DWORD> engines;
    ASSERT_EQ(EngCfgGetRecordById(*config_, c.dispatchId, &engines), S_OK);
    ASSERT_FALSE(engines.empty());
    EXPECT_EQ(engines.back(), kEngineIdSmartDecision);
    for (DWORD id : engines) {
      EXPECT_TRUE(std::any_of(kEngineTable.begin(), kEngineTable.end(), [id](const auto& e) { return e.id == id; }))
          << "engine " << id << " is not configured";
    }
  }
}

// One item per dispatch id and engine behaviour. An engine that takes the item reports on it
// later (here: when the test says so); the decision engine always reports, also when it does not
// keep the item, since it decides at once.
TEST_F(DefaultScriptTest, EveryRuleTakesItsItemToStateDoneAndBack) {
  for (const Engines mode : {Engines::kTake, Engines::kRefuse, Engines::kMissing, Engines::kSwitchedOff}) {
    for (const DispatchCase& c : kDispatchCases) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", dispatch id " << c.dispatchId);
      DispatchingController controller;
      CDispatchRuleMgr rules;
      controller.config = config_;
      controller.rules = &rules;
      ASSERT_EQ(rules.Init(*config_, &controller), S_OK);
      const ScanTargetRecord folders{kScanTargetMinimumSize, kFilePathEnumeratorId, kDispatchIdFolderScan, 0, nullptr};
      const ScanTargetRecord* targets[] = {&folders};
      rules.SetScanItems(targets, 1);

      std::map<DWORD, std::unique_ptr<FakeEngine>> engines;
      for (const EngineTableEntry& entry : kEngineTable) {
        controller.record.enabled[entry.id] = mode == Engines::kSwitchedOff ? 0 : 1;
        if (mode == Engines::kMissing) continue;
        auto engine = std::make_unique<FakeEngine>();
        engine->accept = mode == Engines::kTake ? 1 : 0;
        controller.record.engines[entry.id] = engine.get();
        engines[entry.id] = std::move(engine);
      }

      DispatchItem item(c.itemType, c.ownId);
      ASSERT_EQ(rules.Dispatch(&item), S_OK);
      // Report, one at a time, every item an engine kept.
      std::map<DWORD, std::size_t> reported;
      for (bool progress = true; progress;) {
        progress = false;
        for (auto& [id, engine] : engines) {
          if (engine->added.size() <= reported[id]) continue;
          ++reported[id];
          if (engine->accept == 0 && id != kEngineIdSmartDecision) continue;  // reported at once by EngScan
          ASSERT_EQ(controller.OnEngineItemDone(id, &item), S_OK);
          progress = true;
        }
      }
      CloseThreadScriptStates(GetScriptEnv());  // the next controller may reuse this one's address

      EXPECT_EQ(item.state, kItemStateDone);
      EXPECT_EQ(rules.GetDispatchId(&item), c.dispatchId);
      ASSERT_EQ(controller.givenBack.size(), 1u) << "finished exactly once";
      EXPECT_EQ(controller.givenBack[0], static_cast<IDSScanResultItem*>(&item));
      EXPECT_EQ(item.References(), 1u);

      // Every engine that saw the item reported (or was reported for) once, in the order it saw it.
      std::vector<DWORD> order;
      for (const auto& [id, reportedItem] : controller.record.doneCalls) order.push_back(id);
      if (mode == Engines::kSwitchedOff) {
        EXPECT_EQ(order, std::vector<DWORD>{0}) << "nothing offered: the controller took the item back at once";
        continue;
      }
      std::vector<DWORD> engineSet;
      ASSERT_EQ(EngCfgGetRecordById(*config_, c.dispatchId, &engineSet), S_OK);
      // The item went through the rule's engines one after the other, the decision engine last.
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.front(), kEngineIdCloudQuery);
      EXPECT_EQ(order.back(), kEngineIdSmartDecision);
      auto position = engineSet.begin();
      for (DWORD id : order) {
        position = std::find(position, engineSet.end(), id);
        ASSERT_NE(position, engineSet.end()) << "engine " << id << " out of the rule's order";
        if (mode != Engines::kMissing) {
          EXPECT_EQ(engines[id]->added.size(), 1u) << "engine " << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pellan3::testing
