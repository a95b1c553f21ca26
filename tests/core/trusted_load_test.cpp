// The trusted-loading gate: an already loaded module is referenced again by its real name; a new
// one loads only when the self-protection device protects this process (or the base library
// trusts the file).
#include "core/TrustedLoad.h"

#include "access_fixture.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/selfprotect.h"
#include "winsim/thread.h"

namespace pellan3::testing {
namespace {

class TrustedLoadTest : public MachineTest {
 protected:
  // Installs just the stub module and, unlike the file trust tests, no base library, so file trust
  // has nothing to say yes with.
  void SetUp() override {
    MachineTest::SetUp();
    CreateSuiteFolders();
    path_ =  InstallSuiteFile("pellan3_self_stub.dll", kDeepscanFolder, u"zorsibling.dll");
    ASSERT_FALSE(path_.empty());
  }
  std::u16string path_;
};

// Only the combination of a present device that answers and knows this process lets the module
// load. The refusing row keeps knows at true, which shows that a refusal is not read as a yes.
TEST_F(TrustedLoadTest, DeviceDecidesForANewModule) {
  struct Case {
    const char* what;
    bool present, refuses, knows;
    bool loads;
  };
  const Case cases[] = {
      {"device protects the process", true, false, true, true},
      {"device does not know the process", true, false, false, false},
      {"device refuses the question", true, true, true, false},
      {"no device", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    winsim::test::SetSelfProtectionPresent(c.present);
    winsim::test::SetSelfProtectionRefuses(c.refuses);
    winsim::test::SetSelfProtectionKnowsCurrentProcess(c.knows);
    HMODULE module = LoadModuleTrusted(path_.c_str());
    EXPECT_EQ(module != nullptr, c.loads);
    // Checked separately from the returned handle, because a refused module must not stay loaded
    // either.
    EXPECT_EQ(GetModuleHandleW(path_.c_str()) != nullptr, c.loads);
    if (module != nullptr) {
      // The reference is dropped before the next row. A module still loaded would be referenced
      // again without asking the device, and the next row would prove nothing.
      EXPECT_TRUE(FreeLibrary(module));
    }
    EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
  }
}

TEST_F(TrustedLoadTest, AnAlreadyLoadedModuleIsReferencedAgainByItsRealName) {
  // The plain loader takes the first reference, so the gate has had no part in loading the module.
  HMODULE first = LoadLibraryW(path_.c_str());
  ASSERT_NE(first, nullptr);
  winsim::test::SetSelfProtectionPresent(false);  // no question is asked for a loaded module
  // Makes the relative path below resolve into the suite folder. That path also differs in case,
  // so a match needs the resolved name and not the text as passed.
  ASSERT_TRUE(SetCurrentDirectoryW(kSuiteFolder));
  HMODULE again = LoadModuleTrusted(u"deepscan\\ZORSIBLING.dll");
  EXPECT_EQ(again, first);
  // Two references now: the module stays after one is dropped.
  ASSERT_TRUE(FreeLibrary(again));
  // The module is still there because the gate added a reference of its own. Had it returned a
  // bare handle, the FreeLibrary above would have unloaded it.
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), first);
  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
}

// Null gives null without a load, and a file that does not exist leaves ERROR_MOD_NOT_FOUND for
// the caller to read.
TEST_F(TrustedLoadTest, RefusalsAndMissingFiles) {
  EXPECT_EQ(LoadModuleTrusted(nullptr), nullptr);
  HMODULE missing = LoadModuleTrusted(u"C:\\Program Files (x86)\\ZorSuite\\none.dll");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(TrustedLoadTest, WithoutDeviceOrBaseLibraryTrustNothingIsTrusted) {
  winsim::test::SetSelfProtectionPresent(false);
  EXPECT_EQ(QueryFileTrust(nullptr), 0u);
  EXPECT_EQ(QueryFileTrust(u"C:\\none.dll"), 0u);
  // Starts at 0 so that the 0xFFFFFFFF below shows the level is written even when the answer is
  // no.
  DWORD level = 0;
  EXPECT_EQ(BaseLibraryQueryFileTrust(path_.c_str(), &level), 0u);
  EXPECT_EQ(level, 0xFFFFFFFFu);
  EXPECT_EQ(LoadModuleTrusted(path_.c_str()), nullptr);
}

TEST_F(TrustedLoadTest, DeviceQuestionForAnyProcess) {
  EXPECT_EQ(SelfProtectionKnowsCurrentProcess(), 1u);
  EXPECT_EQ(SelfProtectionKnowsProcess(GetCurrentProcessId()), 1u);
  EXPECT_EQ(SelfProtectionKnowsProcess(GetCurrentProcessId() + 1), 0u);
  // Replaces the known process instead of adding one, so the current process is unknown from here
  // on.
  winsim::test::SetMachineSetting("selfprotect", "knows", "4242");
  EXPECT_EQ(SelfProtectionKnowsProcess(4242), 1u);
  EXPECT_EQ(SelfProtectionKnowsCurrentProcess(), 0u);
  // 4242 stays the known process, so the zeros that follow come from the refusal and then from the
  // missing device.
  winsim::test::SetSelfProtectionRefuses(true);
  EXPECT_EQ(SelfProtectionKnowsProcess(4242), 0u);
  winsim::test::SetSelfProtectionPresent(false);
  EXPECT_EQ(SelfProtectionKnowsProcess(4242), 0u);
}

}  // namespace
}  // namespace pellan3::testing
