// The gate's second question: without the self-protection device, the base library's file trust
// decides (the stand-in trusts a file only its owner or root can write, in such a folder).
#include <sys/stat.h>

#include "access_fixture.h"
#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "suite/zorbase/ZorbaseControl.h"
#include "winsim/filectl.h"
#include "winsim/selfprotect.h"

namespace pellan3::testing {
namespace {

class FileTrustTest : public MachineTest {
 protected:
  // The order matters: any earlier base library is dropped first, and the self module and both
  // libraries must be in place before BaseLibraryLoad. The two test modules are copies of one
  // stub, so their content cannot explain a different answer.
  void SetUp() override {
    MachineTest::SetUp();
    CreateSuiteFolders();
    BaseLibraryUnload();
    ASSERT_NE(InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    trusted_ = InstallSuiteFile("pellan3_self_stub.dll", kDeepscanFolder, u"trusted.dll");
    untrusted_ = InstallSuiteFile("pellan3_self_stub.dll", kDeepscanFolder, u"untrusted.dll");
    ASSERT_EQ(chmod(winsim::test::HostPathOf(untrusted_).c_str(), 0666), 0);
    // With the device gone, the file's trust alone decides whether a module loads.
    winsim::test::SetSelfProtectionPresent(false);
  }
  // Undoes SetUp in reverse: the library goes before the self module it was loaded beside, and the
  // machine goes last.
  void TearDown() override {
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }
  std::u16string trusted_, untrusted_;
};

TEST_F(FileTrustTest, WithoutTheDeviceOnlyATrustedFileLoads) {
  DWORD level = 0;
  EXPECT_NE(QueryFileTrust(trusted_.c_str()), 0u);
  EXPECT_NE(BaseLibraryQueryFileTrust(trusted_.c_str(), &level), 0u);
  EXPECT_GE(level, 1u);
  EXPECT_EQ(QueryFileTrust(untrusted_.c_str()), 0u);

  HMODULE module = LoadModuleTrusted(trusted_.c_str());
  EXPECT_NE(module, nullptr);
  if (module != nullptr) {
    EXPECT_TRUE(FreeLibrary(module));
  }
  EXPECT_EQ(LoadModuleTrusted(untrusted_.c_str()), nullptr);
  // A refusal must also leave nothing loaded behind, so the handle lookup is checked besides the
  // null result.
  EXPECT_EQ(GetModuleHandleW(untrusted_.c_str()), nullptr);
}

// With the library's trust function set to null, the answer has to come from the status words,
// which the table below sets by hand.
TEST_F(FileTrustTest, WithoutFunctionTenTheFileInformationObjectDecides) {
  auto setNull = reinterpret_cast<StandinSetFunctionNullFn>(
      GetProcAddress(GetModuleHandleW(u"zorbase.dll"), "StandinSetFunctionNull"));
  ASSERT_NE(setNull, nullptr);
  setNull(kBaseFunctionFileTrust, 1);
  DWORD level = 0;
  EXPECT_EQ(BaseLibraryQueryFileTrust(trusted_.c_str(), &level), 1u);
  EXPECT_EQ(level, 1u) << "kind 4, maker signature status 2";
  EXPECT_EQ(BaseLibraryQueryFileTrust(untrusted_.c_str(), &level), 0u);
  // A refusal overwrites the level with 0xFFFFFFFF, so the 1 left by the previous query does not
  // survive.
  EXPECT_EQ(level, 0xFFFFFFFFu);

  auto setWord = reinterpret_cast<StandinSetStatusWordFn>(
      GetProcAddress(GetModuleHandleW(u"zorbase.dll"), "StandinSetStatusWord"));
  ASSERT_NE(setWord, nullptr);
  struct Case {
    DWORD kind, word, answer, level;
  };
  // For each kind a 3 in its own hex digit is accepted and a lower digit is refused. Kind 4 takes
  // 0x3000 and gives level 1, kind 3 takes 0x0300 and gives level 3, kind 5 takes 0x30000 and
  // gives level 4.
  const Case cases[] = {
      {4, 0x3000, 1, 1}, {4, 0x1000, 0, 0xFFFFFFFFu}, {3, 0x0300, 1, 3}, {3, 0x0200, 0, 0xFFFFFFFFu},
      {5, 0x30000, 1, 4}, {5, 0x10000, 0, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " word " << std::hex << c.word);
    auto reset = reinterpret_cast<StandinResetFn>(GetProcAddress(GetModuleHandleW(u"zorbase.dll"), "StandinReset"));
    ASSERT_NE(reset, nullptr);
    reset();
    // Set again after each reset so that no row depends on what the reset restored.
    setNull(kBaseFunctionFileTrust, 1);
    // Kind 4 is zeroed first, so rows of kind 3 and 5 are answered by their own word. In the kind
    // 4 rows the next call overwrites the zero.
    setWord(4, 0);
    setWord(c.kind, c.word);
    // The file is the untrusted one, so an accepting answer can come only from the word set above.
    EXPECT_EQ(BaseLibraryQueryFileTrust(untrusted_.c_str(), &level), c.answer);
    EXPECT_EQ(level, c.level);
  }
}

}  // namespace
}  // namespace pellan3::testing
