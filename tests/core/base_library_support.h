// Shared fixture of the base-library tests: a fresh machine with this library's stand-in module in
// the deepscan folder, the self-protection device under the test's control, the binding and the
// statistics reporter forgotten between tests, and access to the stand-ins' control exports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../suite/zorbase/ZorbaseControl.h"
#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "core/StatReporter.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/selfprotect.h"
#include "winsim/module.h"

namespace pellan3::testing {

class BaseLibraryTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    BaseLibraryUnload();
    StatReporterReset();
    SetDeviceKnowsProcess(true);
    EnsureFolder(kDeepscanFolder);
    ASSERT_NE(InstallSelfModule(), nullptr);
  }
  void TearDown() override {
    StatReporterReset();
    BaseLibraryUnload();
    winsim::test::SetSelfProtectionPresent(true);
    winsim::test::SetSelfProtectionKnowsCurrentProcess(true);
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  // The machine's self-protection device knows this process, or not.
  static void SetDeviceKnowsProcess(bool knows) {
    winsim::test::SetSelfProtectionPresent(true);
    winsim::test::SetSelfProtectionKnowsCurrentProcess(knows);
  }
  static void RemoveDevice() { winsim::test::SetSelfProtectionPresent(false); }

  // Creates the machine folder "C:\\..." (the installer copies only into existing folders).
  void EnsureFolder(std::u16string_view windowsFolder) const {
    std::string relative = "drive_c";
    for (char16_t c : windowsFolder.substr(2)) relative.push_back(c == u'\\' ? '/' : static_cast<char>(c));
    std::error_code ec;
    std::filesystem::create_directories(HostPath(relative), ec);
  }
  // Installs both stand-ins into `folder`.
  void InstallBoth(std::u16string_view folder) {
    EnsureFolder(folder);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", folder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", folder).empty());
  }

  // A control export of the bound base (or configuration) library; null when not loaded.
  template <typename Fn>
  static Fn Control(const char* name, bool config = false) {
    HMODULE module = config ? GetBaseLibrary().configModule : GetBaseLibrary().baseModule;
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
  }
  static long Calls(const char* what, bool config = false) {
    auto count = Control<StandinCallCountFn>("StandinCallCount", config);
    return count != nullptr ? count(what) : -1;
  }
  // Binds the libraries installed in the deepscan folder and resets the base stand-in.
  void BindInDeepscan() {
    InstallBoth(kDeepscanFolder);
    ASSERT_EQ(BaseLibraryLoad(), 1);
    Control<StandinResetFn>("StandinReset")();
    Control<StandinResetFn>("StandinReset", true)();
  }
};

}  // namespace pellan3::testing
