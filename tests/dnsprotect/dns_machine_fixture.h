// A test machine for the DNS protection: the engine's own module in the deepscan folder with the
// cloud communication, base, configuration and deep-scan stand-ins beside it, the record of the
// cloud stand-in at hand, and helpers to seed and read the registry's DNS settings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/processctl.h"
#include "winsim/ras.h"
#include "winsim/regctl.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

inline constexpr char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr char16_t kInterfacesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

class DnsMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    BaseLibraryUnload();
    HMODULE self = InstallSelfModule();
    ASSERT_NE(self, nullptr);
    RegisterOwnStringTable(self);
    for (const char* file : {"zorbase.dll", "zorconf.dll", "skycomm2.dll", "deepscan.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    ASSERT_EQ(BaseLibraryLoad(), 1);
    cloud_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\skycomm2.dll").c_str());
    ASSERT_NE(cloud_, nullptr);
    CloudControl<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
    winsim::test::SetDialUpConnections({});
    winsim::test::ClearStartedProcesses();
  }
  void TearDown() override {
    winsim::test::SetDialUpConnections({});
    winsim::test::ClearHiddenModules();
    if (cloud_ != nullptr) FreeLibrary(cloud_);
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  template <typename Function>
  Function CloudControl(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(cloud_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned CloudCalls(const char* name) {
    return CloudControl<Skycomm2StandinCallCountFunction>(kSkycomm2StandinCallCount)(name);
  }
  // The cloud's verdicts, "address|verdict" entries joined by ';'.
  static void SetVerdicts(const std::string& entries) {
    winsim::test::SetMachineSetting("skycomm2", "addrverdicts", entries);
  }

  static void Seed(const std::string& text) {
    std::string error;
    ASSERT_TRUE(winsim::test::ImportRegistry(text, &error)) << error;
  }
  // The REG_SZ text of a value, with the byte size it was stored with; "<absent>" when missing.
  static std::u16string ReadText(HKEY root, const std::u16string& subKey, const char16_t* name, DWORD* bytes = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<absent>";
    char16_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return u"<absent>";
    if (bytes != nullptr) *bytes = size;
    return std::u16string(buffer);
  }
  // The command lines of the started programs, in order.
  static std::vector<std::u16string> StartedCommands() {
    std::vector<std::u16string> lines;
    for (const auto& started : winsim::test::StartedProcesses()) lines.push_back(started.commandLine);
    return lines;
  }

  HMODULE cloud_ = nullptr;
};

}  // namespace pellan3::testing
