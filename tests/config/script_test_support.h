// Shared pieces of the script-state, dispatch-rule and default-script tests: an item that keeps its
// dispatch state and id, a controller that gives items back and dispatches them again as the main
// controller does, and a fixture with the script library bound and engine configurations built
// from rule text and script text (lua_load takes Lua source as well as compiled chunks).
// One thread at a time unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/DispatchRuleMgr.h"
#include "config/EngCfg.h"
#include "config/ScriptEnv.h"
#include "config/script_controller_double.h"
#include "config/xml_test_support.h"
#include "csppack/CspPackage.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "support/suite_install.h"
#include "winsim/utf.h"

namespace pellan3::testing {

// A scan-result item with an item type, a dispatch state and a dispatch id.
class DispatchItem final : public StackDouble<NeutralScanItem> {
 public:
  explicit DispatchItem(DWORD type = 4, DWORD id = 0) : StackDouble(IID_IDSScanResultItem), itemType(type), dispatchId(id) {}
  DWORD itemType;
  DWORD dispatchId;
  DWORD state = 0;

  DWORD GetItemType() override { return itemType; }
  HRESULT SetState(DWORD value) override {
    state = value;
    return S_OK;
  }
  DWORD GetState() override { return state; }
  HRESULT SetDispatchId(DWORD id) override {
    dispatchId = id;
    return S_OK;
  }
  DWORD GetDispatchId() override { return dispatchId; }
};

// The main controller's part in the road of an item: an engine's report on an item in state 127
// gives the item back (finished); a report with a non-zero engine id on any other item dispatches
// it again; engine id 0 on an unfinished item answers 1. Everything else is the recording double's.
class DispatchingController final : public IScriptController {
 public:
  RecordingScriptController record;
  const CEngCfg* config = nullptr;
  CDispatchRuleMgr* rules = nullptr;
  std::vector<std::pair<std::string, LuaCFunction>> hostFunctions;
  std::vector<IDSScanResultItem*> givenBack;  // in the order they were finished

  HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) override {
    record.OnEngineItemDone(engineId, item);
    if (item->GetState() == kItemStateDone) {
      givenBack.push_back(item);
      return S_OK;
    }
    if (engineId == 0 || rules == nullptr) return 1;
    return rules->Dispatch(item);
  }
  void NoteItemHandedOn(IDSScanResultItem* item) override { record.NoteItemHandedOn(item); }
  HRESULT GetEngine(DWORD engineId, IEngineBase** engine) override { return record.GetEngine(engineId, engine); }
  int IsEngineEnabled(DWORD engineId) override { return record.IsEngineEnabled(engineId); }
  int GetOptionInt(const char16_t* key, int defaultValue) override { return record.GetOptionInt(key, defaultValue); }
  HRESULT RememberItem(IDSScanResultItem* item) override { return record.RememberItem(item); }
  HRESULT RememberItemAlt(IDSScanResultItem* item) override { return record.RememberItemAlt(item); }
  std::vector<std::pair<std::string, LuaCFunction>> HostScriptFunctions() override { return hostFunctions; }
  const CEngCfg* EngineConfig() override { return config; }
};

// A machine with the base library and the script library bound; the states made by a test are
// closed when it ends.
class ScriptConfigTest : public XmlTest {
 protected:
  static constexpr char16_t kPackagePath[] = u"C:\\Program Files (x86)\\ZorSuite\\deepscan\\csp.sign";
  static constexpr char kPackageHostPath[] = "drive_c/Program Files (x86)/ZorSuite/deepscan/csp.sign";

  void SetUp() override {
    XmlTest::SetUp();
    if (HasFatalFailure()) return;
    GetScriptEnv().ResetForTesting();
    scriptEnvPath_ = InstallSuiteFile("scriptenv.dll", kDeepscanFolder);
    ASSERT_FALSE(scriptEnvPath_.empty());
    ASSERT_EQ(ScriptEnvLoad(GetScriptEnv(), scriptEnvPath_.c_str()), 1u);
  }
  void TearDown() override {
    GetScriptEnv().ResetForTesting();
    configs_.clear();  // their XML objects go before the live-object count is checked
    XmlTest::TearDown();
  }

  // A configuration loaded from a package of `xml` and `script` (the "bytecode.dat" member);
  // null (with a failure recorded) when it cannot be built, or skipped without a package key.
  const CEngCfg* LoadConfig(const std::string& xml, const std::string& script) {
    std::string error;
    auto key = pkgsign::LoadBuildPackageKey(&error);
    if (!key) {
      ADD_FAILURE() << "no package key: " << error;
      return nullptr;
    }
    csppack::Bytes image;
    const bool built = csppack::BuildEngineConfigPackage(csppack::Bytes(xml.begin(), xml.end()),
                                                         csppack::Bytes(script.begin(), script.end()), *key, &image, &error);
    if (!built) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return LoadInstalledConfig(std::string(image.begin(), image.end()));
  }
  // A configuration loaded from the package bytes `image` written as the deepscan folder's
  // csp.sign; empty `image`: the build's own package, installed there.
  const CEngCfg* LoadInstalledConfig(const std::string& image) {
    if (image.empty()) {
      if (InstallSuiteFile("csp.sign", kDeepscanFolder).empty()) {
        ADD_FAILURE() << "the build's csp.sign is missing";
        return nullptr;
      }
    } else {
      WriteHostFile(kPackageHostPath, image);
    }
    auto config = std::make_unique<CEngCfg>();
    if (config->Load(kPackagePath) != S_OK) {
      ADD_FAILURE() << "csp.sign does not load";
      return nullptr;
    }
    configs_.push_back(std::move(config));
    return configs_.back().get();
  }

  std::u16string scriptEnvPath_;
  std::vector<std::unique_ptr<CEngCfg>> configs_;
};

}  // namespace pellan3::testing
