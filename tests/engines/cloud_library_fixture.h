// A test machine with the cloud communication library stand-in installed in the suite's folder,
// its record of calls at hand, and small helpers for the files and verdicts a test needs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "engines/SmartCache.h"
#include "report/SpyQuery.h"
#include "pellan3/CloudLibrary.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

class CloudLibraryTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The base library digests the record-store keys.
    BaseLibraryUnload();
    std::error_code ec;
    std::filesystem::create_directories(HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan"), ec);
    ASSERT_NE(InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    library_ = InstallSuiteFile("skycomm2.dll", kSuiteFolder);
    ASSERT_FALSE(library_.empty());
    module_ = LoadLibraryW(library_.c_str());
    ASSERT_NE(module_, nullptr);
    Control<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    if (module_ != nullptr) FreeLibrary(module_);
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  template <typename Function>
  Function Control(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  static void Set(const char* key, const std::string& value) { winsim::test::SetMachineSetting("skycomm2", key, value); }
  unsigned Calls(const char* name) { return Control<Skycomm2StandinCallCountFunction>(kSkycomm2StandinCallCount)(name); }
  Skycomm2StandinValues LastValues(const char* name) {
    Skycomm2StandinValues v{};
    EXPECT_TRUE(Control<Skycomm2StandinLastValuesFunction>(kSkycomm2StandinLastValues)(name, &v)) << name;
    return v;
  }
  Skycomm2StandinNetQuery LastNetQuery() {
    Skycomm2StandinNetQuery q{};
    EXPECT_TRUE(Control<Skycomm2StandinLastNetQueryFunction>(kSkycomm2StandinLastNetQuery)(&q));
    return q;
  }
  unsigned OpenHandles(DWORD kind) { return Control<Skycomm2StandinOpenHandlesFunction>(kSkycomm2StandinOpenHandles)(kind); }

  // Writes `bytes` as C:\<name> and answers its Windows path.
  std::u16string WriteFile(const std::string& name, const std::string& bytes) const {
    WriteHostFile("drive_c/" + name, bytes);
    std::u16string path = u"C:\\";
    for (char c : name) path += c == '/' ? u'\\' : static_cast<char16_t>(c);
    return path;
  }
  // A smart cache of `spy` on C:\cache\fastcache2.hg (0 when none).
  static SmartCacheHandle OpenCache(CSpyQuery& spy) {
    SmartCacheCreateBlock block;
    FillSmartCacheBlock(&block, u"zorsafe", u"mole_sweep", u"C:\\cache\\fastcache2.hg", 0);
    DWORD inOut = 0;
    return spy.SmartCacheCreate(&block, &inOut);
  }
  // The verdict table's rows.
  void WriteVerdicts(const std::string& rows) const { WriteHostFile("drive_c/skycomm2_verdicts.txt", rows); }

  std::u16string library_;
  HMODULE module_ = nullptr;
};

// Upper-case hexadecimal MD5 of `bytes` ("%02X" per byte) as the verdict table keys rows.
std::string Md5Hex(const std::string& bytes);

}  // namespace pellan3::testing
