// The system-file repair binding over the "sysrepairS.dll" stand-in installed beside the engine.
#include "repair/SystemFileRepair.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/SelfModule.h"
#include "suite/sysrepairs/sysrepairs_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kSystemFile[] = u"C:\\Windows\\System32\\kernel32.dll";
constexpr char16_t kOtherFile[] = u"C:\\tools\\a.exe";

// The binding is one instance for the whole process, so its state would outlast a test if TearDown
// didn't unload it. Installing the library is left to each test, because some need it to be
// missing at first.
class SystemFileRepairTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_NE(InstallSelfModule(), nullptr);
    // The path is spelled in another letter case than kSystemFile, so a positive judgement also
    // shows that case doesn't matter.
    winsim::test::SetMachineSetting("sysrepairs", "systemfiles", "c:\\windows\\system32\\KERNEL32.dll");
  }
  void TearDown() override {
    // Unloading also forgets a failed load, which would otherwise make EnsureLoaded fail in the
    // next test.
    CSysRepairLib::Instance().Unload();
    winsim::test::ClearHiddenModules();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  // Installs the stand-in beside the engine (with `version` registered when it loads).
  void Install(const std::string& version = "7.2.2.2075") {
    winsim::test::SetMachineSetting("sysrepairs", "version", version);
    path_ = InstallSuiteFile("sysrepairS.dll", kDeepscanFolder);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(path_.empty());
  }

  template <typename Function>
  Function Control(const char* name) {
    // GetModuleHandleW neither loads the library nor adds a reference, so Control and the helpers
    // built on it work only while something else keeps the library loaded.
    HMODULE module = GetModuleHandleW(path_.c_str());
    EXPECT_NE(module, nullptr);
    auto f = reinterpret_cast<Function>(GetProcAddress(module, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned Calls(const char* name) {
    return Control<SysRepairStandinCallCountFunction>(kSysRepairStandinCallCount)(name);
  }
  std::vector<DWORD> LastValues(const char* name) {
    DWORD values[4] = {};
    const std::size_t n = Control<SysRepairStandinLastValuesFunction>(kSysRepairStandinLastValues)(name, values, 4);
    // The count is cut to the four slots of the array, so a larger answer can't read past its end.
    return std::vector<DWORD>(values, values + std::min<std::size_t>(n, 4));
  }

  std::u16string path_;
};

TEST_F(SystemFileRepairTest, LoadCreatesAndConfiguresTheObjectOnce) {
  Install();
  CSysRepairLib& lib = CSysRepairLib::Instance();
  ASSERT_TRUE(lib.EnsureLoaded());
  // The second call has to succeed without making another object; the count of one below depends
  // on it.
  EXPECT_TRUE(lib.EnsureLoaded());
  EXPECT_EQ(Calls("create_sysrepair_object"), 1u);
  EXPECT_EQ(LastValues("create_sysrepair_object"), (std::vector<DWORD>{0, 30000}));
  EXPECT_EQ(LastValues("set_option"), (std::vector<DWORD>{1, 1}));
  EXPECT_EQ(LastValues("replace_set_http_mode"), (std::vector<DWORD>{4}));
  EXPECT_EQ(Control<SysRepairStandinLiveObjectsFunction>(kSysRepairStandinLiveObjects)(), 1u);

  // Unloading closes the object before the library goes.
  HMODULE extra = LoadLibraryW(path_.c_str());  // keeps the record readable after Unload
  lib.Unload();
  EXPECT_EQ(Calls("close_sysrepair_object"), 1u);
  EXPECT_EQ(Control<SysRepairStandinLiveObjectsFunction>(kSysRepairStandinLiveObjects)(), 0u);
  EXPECT_FALSE(lib.IsLoaded());
  FreeLibrary(extra);
}

TEST_F(SystemFileRepairTest, JudgementsFollowTheLibraryAnswer) {
  Install();
  CSysRepairLib& lib = CSysRepairLib::Instance();
  ASSERT_TRUE(lib.EnsureLoaded());
  EXPECT_TRUE(lib.JudgeSysFile(kSystemFile));
  EXPECT_EQ(LastValues("judgeif_sys_file_w"), (std::vector<DWORD>{1}));
  char16_t judged[300] = {};
  Control<SysRepairStandinLastPathFunction>(kSysRepairStandinLastPath)(judged, 300);
  EXPECT_EQ(std::u16string(judged), kSystemFile);
  EXPECT_FALSE(lib.JudgeSysFile(kOtherFile));

  // A library that answers an error judges nothing a system file.
  winsim::test::SetMachineSetting("sysrepairs", "judge", "87");
  // The setting changes while the library stays loaded, so the same path that was judged a system
  // file above now gets the opposite answer.
  EXPECT_FALSE(lib.JudgeSysFile(kSystemFile));
}

TEST_F(SystemFileRepairTest, EmptyAndOverlongPathsAreNotAsked) {
  Install();
  CSysRepairLib& lib = CSysRepairLib::Instance();
  ASSERT_TRUE(lib.EnsureLoaded());
  EXPECT_FALSE(lib.JudgeSysFile(u""));
  EXPECT_FALSE(lib.JudgeSysFile(nullptr));
  // 3 + 256 = 259 characters, which with the terminator fill MAX_PATH (260). One character more is
  // refused.
  std::u16string fits = u"C:\\" + std::u16string(256, u'a');  // 259 characters
  std::u16string tooLong = fits + u"b";
  // Both paths are set as system files, so the refusal of the longer one comes from its length and
  // not from the library's answer. The single call counted at the end confirms this.
  winsim::test::SetMachineSetting("sysrepairs", "systemfiles", "C:\\" + std::string(256, 'a') + ";C:\\" +
                                                                  std::string(256, 'a') + "b");
  EXPECT_TRUE(lib.JudgeSysFile(fits.c_str()));
  EXPECT_FALSE(lib.JudgeSysFile(tooLong.c_str()));
  EXPECT_EQ(Calls("judgeif_sys_file_w"), 1u);
}

TEST_F(SystemFileRepairTest, VersionDecidesWhetherTheLibraryIsAsked) {
  struct Case {
    const char* version;
    bool usable;
  };
  for (const Case& c : {Case{"7.2.2.2074", false}, Case{"7.2.2.2075", true}, Case{"7.3.0.0", true},
                        Case{"7.1.9.9999", false}, Case{"8.0.0.0", true}}) {
    SCOPED_TRACE(c.version);
    Install(c.version);
    CSysRepairLib& lib = CSysRepairLib::Instance();
    ASSERT_TRUE(lib.EnsureLoaded());
    EXPECT_EQ(CSysRepairLib::IsUsable(), c.usable);
    // Only the difference is checked, so the row doesn't depend on whether the count starts again
    // with each load.
    const unsigned before = Calls("judgeif_sys_file_w");
    // An old library makes every file a system file without being asked.
    EXPECT_EQ(lib.JudgeSysFile(kOtherFile), !c.usable);
    EXPECT_EQ(Calls("judgeif_sys_file_w") - before, c.usable ? 1u : 0u);
    // The next row's version counts only when the library is loaded again, and EnsureLoaded does
    // nothing while it is loaded.
    lib.Unload();
  }
}

TEST_F(SystemFileRepairTest, VersionPairReadsTheFixedVersion) {
  Install("7.3.4.5");
  HMODULE module = LoadLibraryW(path_.c_str());  // an ELF module shows its version while loaded
  ASSERT_NE(module, nullptr);
  DWORD high = 0, low = 0;
  ASSERT_TRUE(GetFileVersionPair(path_.c_str(), &high, &low));
  // Each half packs two parts of 16 bits: 7.3 becomes 0x00070003 and 4.5 becomes 0x00040005.
  EXPECT_EQ(high, 0x00070003u);
  EXPECT_EQ(low, 0x00040005u);
  EXPECT_FALSE(GetFileVersionPair(u"C:\\missing.dll", &high, &low));
  EXPECT_FALSE(GetFileVersionPair(path_.c_str(), nullptr, &low));
  FreeLibrary(module);
}

TEST_F(SystemFileRepairTest, FailedLoadsLeaveNothingUsable) {
  struct Case {
    const char* what;
    bool install;
    const char* hiddenEntry;
    bool createFails;
  };
  // The row without the library has to come first, because Install in the later rows leaves the
  // file in place.
  const Case cases[] = {
      {"library missing", false, nullptr, false},
      {"entry missing", true, "replace_set_http_mode", false},
      {"object not made", true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.install) Install();
    if (c.hiddenEntry != nullptr) winsim::test::SetModuleEntryHidden("sysrepairS.dll", c.hiddenEntry, true);
    // Written in every row, so each states its own outcome for making the object.
    winsim::test::SetMachineSetting("sysrepairs", "create", c.createFails ? "0" : "1");
    CSysRepairLib& lib = CSysRepairLib::Instance();
    EXPECT_FALSE(lib.EnsureLoaded());
    EXPECT_FALSE(lib.IsLoaded());
    // Without a usable binding no file is a system file.
    EXPECT_FALSE(lib.JudgeSysFile(kSystemFile));
    // Clears the remembered failure. Without it the next row would fail without trying to load,
    // and would prove nothing about its own cause.
    lib.Unload();
    winsim::test::ClearHiddenModules();
  }
}

// The failure is remembered: installing the library afterwards changes nothing until Unload resets
// the binding.
TEST_F(SystemFileRepairTest, AFailedFirstLoadIsNotRetriedUntilUnloaded) {
  CSysRepairLib& lib = CSysRepairLib::Instance();
  EXPECT_FALSE(lib.EnsureLoaded());  // not installed yet
  Install();
  EXPECT_FALSE(lib.EnsureLoaded());
  lib.Unload();
  EXPECT_TRUE(lib.EnsureLoaded());
}

TEST_F(SystemFileRepairTest, ConcurrentFirstUsersLoadOnce) {
  Install();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      CSysRepairLib& lib = CSysRepairLib::Instance();
      if (lib.EnsureLoaded()) lib.JudgeSysFile(kSystemFile);
    });
  }
  for (std::thread& t : threads) t.join();
  // One object but eight judgements: threads that arrive during the first load get its result and
  // not an early false, which would have skipped their call.
  EXPECT_EQ(Calls("create_sysrepair_object"), 1u);
  EXPECT_EQ(Calls("judgeif_sys_file_w"), 8u);
}

}  // namespace
}  // namespace pellan3::testing
