// Binding the access library: once per process, the last error naming the failing step, the
// failed state kept for good, the trust gate in front of it and the extended binding's device.
#include <thread>
#include <vector>

#include "access_fixture.h"
#include "core/Fsapi.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/selfprotect.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

using BindingTest = AccessLayerTest;

TEST_F(BindingTest, BindsEveryEntryAndTheExtendedBinding) {
  InstallAndBind();
  // A completed binding leaves 0 as the last error, the value that stands for "no step failed".
  EXPECT_EQ(GetLastError(), 0u);
  CFSAPIHelper& helper = CFSAPIHelper::Instance();
  ASSERT_NE(helper.Module(), nullptr);
  for (unsigned i = 0; i < kFsapiEntryCount; ++i) {
    SCOPED_TRACE(kFsapiEntryNames[i]);
    // Comparing with GetProcAddress ties each index to its name, so a shifted table is caught. Two
    // nulls would compare equal, hence the separate null check.
    EXPECT_EQ(FsapiGetFunction(i), reinterpret_cast<void*>(GetProcAddress(helper.Module(), kFsapiEntryNames[i])));
    EXPECT_NE(FsapiGetFunction(i), nullptr);
  }
  // The count itself is the first index out of range and answers null.
  EXPECT_EQ(FsapiGetFunction(kFsapiEntryCount), nullptr);
  EXPECT_EQ(Calls("Install"), 1u);
  EXPECT_EQ(Calls("JudgeVersion"), 1u);
  EXPECT_EQ(Calls("InitEngine"), 1u);
  EXPECT_EQ(Calls("InitRegEngine"), 1u);

  CFSAPIHelperExtend& extend = CFSAPIHelperExtend::Instance();
  EXPECT_TRUE(extend.Loaded());
  EXPECT_NE(extend.TurnOffRedirection(), nullptr);
  ASSERT_NE(extend.SetWorkingMode(), nullptr);
  // The mode is set through the bound pointer and read back through an export of the loaded
  // module, which proves that the call reached the library.
  extend.SetWorkingMode()(3);
  auto mode = reinterpret_cast<FsapiStandinWorkingModeFunction>(
      GetProcAddress(GetModuleHandleW(path_.c_str()), kFsapiStandinWorkingMode));
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode(), 3);

  // A second call does nothing; unbinding says goodbye to the library.
  LoadAccessLibraryOnce();
  EXPECT_EQ(Calls("Install"), 1u);
  // The fixture took its own reference to the module at the first Calls, so the record can still
  // be read after Unbind.
  helper.Unbind();
  EXPECT_EQ(helper.State(), kFsapiUnbound);
  EXPECT_EQ(Calls("UninitEngine"), 1u);
  EXPECT_EQ(Calls("UninitRegEngine"), 1u);
  EXPECT_EQ(FsapiGetFunction(kFsapiReadFile), nullptr);
}

TEST_F(BindingTest, EachFailingStepLeavesItsErrorAndTheFailedState) {
  struct Case {
    const char* what;
    bool install;
    const char* hidden;   // entry made absent
    const char* setting;  // [fsapi] switch answering 0
    DWORD error;
    LONG state;
  };
  // The error tells the step: 2 for the missing library, 3 for a missing entry, 4 for the install
  // call, 5 for the version and 6 for an engine. Error 6 alone does not decide the state: a
  // refused registry engine fails the binding, a refused file engine leaves it bound.
  const Case cases[] = {
      {"not installed", false, nullptr, nullptr, 2, kFsapiFailed},
      {"first required entry missing", true, "InitEngine", nullptr, 3, kFsapiFailed},
      {"last required entry missing", true, "Uninstall", nullptr, 3, kFsapiFailed},
      {"version check missing", true, "JudgeVersion", nullptr, 3, kFsapiFailed},
      {"install refused", true, nullptr, "install", 4, kFsapiFailed},
      {"version refused", true, nullptr, "judgeversion", 5, kFsapiFailed},
      {"registry engine refused", true, nullptr, "initregengine", 6, kFsapiFailed},
      {"file engine refused only", true, nullptr, "initengine", 6, kFsapiBound},
      {"optional entry missing", true, "QueryFileLockEx", nullptr, 0, kFsapiBound},
  };
  // Binding happens once per process, so each round first resets the layer, the hidden entries and
  // the four switches. The loop never removes an installed library, so the "not installed" case
  // has to stay first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pellan3::testing::ResetAccessLayer();
    winsim::test::ClearHiddenModules();
    for (const char* key : {"install", "judgeversion", "initengine", "initregengine"})
      winsim::test::SetMachineSetting("fsapi", key, "1");
    if (c.install) {
      ASSERT_FALSE(InstallFsapi().empty());
    }
    if (c.hidden != nullptr) winsim::test::SetModuleEntryHidden("fsapi.dll", c.hidden, true);
    if (c.setting != nullptr) winsim::test::SetMachineSetting("fsapi", c.setting, "0");

    LoadAccessLibraryOnce();
    EXPECT_EQ(GetLastError(), c.error);
    CFSAPIHelper& helper = CFSAPIHelper::Instance();
    EXPECT_EQ(helper.State(), c.state);
    if (c.state == kFsapiFailed) {
      EXPECT_EQ(helper.Module(), nullptr);
      EXPECT_EQ(FsapiGetFunction(kFsapiReadFile), nullptr);
    } else {
      EXPECT_NE(FsapiGetFunction(kFsapiReadFile), nullptr);
      // Among the cases that end bound, only the one without QueryFileLockEx hides an entry, so
      // slot 78 must be null there and filled in the other.
      EXPECT_EQ(FsapiGetFunction(78) == nullptr, c.hidden != nullptr);
    }
  }
}

TEST_F(BindingTest, AFailedBindingIsNeverRetried) {
  ASSERT_FALSE(InstallFsapi().empty());
  winsim::test::SetMachineSetting("fsapi", "install", "0");
  LoadAccessLibraryOnce();
  CFSAPIHelper& helper = CFSAPIHelper::Instance();
  ASSERT_EQ(helper.State(), kFsapiFailed);
  // The switch is turned back on so that a retry would succeed; the state and the Install count
  // below can then only hold if no retry is made.
  winsim::test::SetMachineSetting("fsapi", "install", "1");
  ResetCalls();
  EXPECT_EQ(helper.Bind(path_.c_str()), 0u);
  LoadAccessLibraryOnce();
  EXPECT_EQ(helper.State(), kFsapiFailed);
  EXPECT_EQ(Calls("Install"), 0u);
  EXPECT_EQ(FsapiPathFileExists(u"C:\\Windows"), TRUE) << "wrappers fall back to the system calls";
}

TEST_F(BindingTest, TwoThreadsRacingBindOnce) {
  ASSERT_FALSE(InstallFsapi().empty());
  ResetCalls();
  std::vector<std::thread> threads;
  // Either thread may get to bind; the joins make sure both are done before the state is read.
  for (int i = 0; i < 2; ++i) threads.emplace_back([] { LoadAccessLibraryOnce(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFSAPIHelper::Instance().State(), kFsapiBound);
  EXPECT_EQ(Calls("Install"), 1u);
  EXPECT_EQ(Calls("InitRegEngine"), 1u);

  // Bind itself: the loser of the race waits for the winner's outcome.
  pellan3::testing::ResetAccessLayer();
  ResetCalls();
  // Each thread writes its own element, so the array needs no lock, and it is read only after all
  // joins.
  DWORD results[4] = {};
  threads.clear();
  for (DWORD& result : results)
    threads.emplace_back([this, &result] { result = CFSAPIHelper::Instance().Bind(path_.c_str()); });
  for (auto& t : threads) t.join();
  // Bind answers nonzero for success, so a thread that returned before the binding was complete
  // would show up as 0 here.
  for (DWORD result : results) EXPECT_NE(result, 0u);
  EXPECT_EQ(Calls("Install"), 1u);
}

TEST_F(BindingTest, AnUntrustedLibraryIsNeverLoaded) {
  ASSERT_FALSE(InstallFsapi().empty());
  winsim::test::SetSelfProtectionKnowsCurrentProcess(false);
  LoadAccessLibraryOnce();
  // The state is unbound and not failed, because the refusal comes before Bind is tried at all.
  EXPECT_EQ(CFSAPIHelper::Instance().State(), kFsapiUnbound);
  EXPECT_FALSE(CFSAPIHelperExtend::Instance().Loaded());
  // Calls and ResetCalls would load the library through the fixture's own reference, so they must
  // not be used before this check.
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
  // The decision is made once: later calls do nothing even when the device would now vouch.
  winsim::test::SetSelfProtectionKnowsCurrentProcess(true);
  LoadAccessLibraryOnce();
  EXPECT_EQ(CFSAPIHelper::Instance().State(), kFsapiUnbound);
}

TEST_F(BindingTest, WithoutItsDeviceTheExtendedBindingIsDropped) {
  ASSERT_FALSE(InstallFsapi().empty());
  winsim::test::SetMachineSetting("fsapi", "device", "0");
  LoadAccessLibraryOnce();
  // The device matters to the extended binding alone: the main one stays bound and the last error
  // stays 0.
  EXPECT_EQ(CFSAPIHelper::Instance().State(), kFsapiBound);
  EXPECT_EQ(GetLastError(), 0u);
  CFSAPIHelperExtend& extend = CFSAPIHelperExtend::Instance();
  EXPECT_FALSE(extend.Loaded());
  EXPECT_EQ(extend.TurnOffRedirection(), nullptr);
  EXPECT_EQ(extend.SetWorkingMode(), nullptr);
}

TEST_F(BindingTest, TheDeviceOpensThroughCreateFileUnderWow64) {
  ASSERT_FALSE(InstallFsapi().empty());
  // The library is loaded directly instead of being bound, so OpenFsapiDevice is tested apart from
  // the binding.
  HMODULE standin = LoadLibraryW(path_.c_str());
  ASSERT_NE(standin, nullptr);
  // The counters are cleared after the load, so the one CreateFileW counted below belongs to the
  // device.
  winsim::test::ResetCallCounts();
  HANDLE device = OpenFsapiDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(winsim::test::CallCount("CreateFileW"), 1u);
  CloseHandle(device);
  winsim::test::SetMachineSetting("fsapi", "device", "0");
  EXPECT_EQ(OpenFsapiDevice(), INVALID_HANDLE_VALUE);
  FreeLibrary(standin);
}

}  // namespace
}  // namespace pellan3::testing
