// A test machine with the engine library's own module installed in the suite's layout, its string
// table registered, and the base library stand-ins beside it and loaded, as the report and removal
// code needs them.
#pragma once

#include <gtest/gtest.h>

#include "core/BaseLibrary.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "suite/zorbase/ZorbaseControl.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"

namespace pellan3::testing {

class EngineLibraryTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    BaseLibraryUnload();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_TRUE(RegisterOwnStringTable(self_));
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }

  // A control function of the base-library stand-in (suite/zorbase/ZorbaseControl.h).
  template <typename Function>
  Function Zorbase(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(GetBaseLibrary().baseModule, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  HMODULE self_ = nullptr;
};

}  // namespace pellan3::testing
