// pellan3.dll driven as a host drives it, with the host's checker library loaded: a scan over
// targets asks the checker for its emp stage, and an emp scan's end reaches the checker's scan
// log as operation 2.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "SettingsPack.h"
#include "library_host.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "suite/testengine/testengine_package.h"
#include "support/checker_standin.h"
#include "winsim/filectl.h"

namespace pellan3::testing {
namespace {

// Message 40 of a scan that ran to its end.
constexpr uint32_t kScanFinished = 100;

// The host side: waits for message 40 and gives finished items back.
struct ScanEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  uint32_t endState = 0;

  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<ScanEnd*>(context);
    if (message == ENGLIB_MSG_ITEM_FINISH) reinterpret_cast<IDSScanResultItem*>(lparam)->Release();
    if (message == ENGLIB_MSG_SCAN_FINISHED) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->finished = true;
      self->endState = wparam;
      self->changed.notify_all();
    }
    return 0;
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock);
    const bool ended = changed.wait_for(hold, std::chrono::seconds(60), [this] { return finished; });
    finished = false;
    return ended;
  }
};

class HostScanCheckerTest : public LibraryHostTest {
 protected:
  void SetUp() override {
    LibraryHostTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "TestEngine.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    std::string error;
    ASSERT_TRUE(settingspack::WriteSettingsFile(
        HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/dscon.dat"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig></dsconfig>\n", {}, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/netconf.dat", "[MAIN]\r\n");
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini",
                  "[Msg]\r\nItemFinish=1\r\n[Main]\r\nHighThreadCount=1\r\nLowThreadCount=2\r\n");
    std::string package;
    ASSERT_TRUE(BuildTestScanPackage(&package, &error)) << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/scanrun.sign", package);
    ArmTestScanModules();

    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);

    table_ = InitTable();
  }
  void TearDown() override {
    if (controller_ != nullptr) Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller_);
    if (checker_ != nullptr) FreeLibrary(checker_);
    LibraryHostTest::TearDown();
  }
  // A controller made and initialised through the table, given `options` (key, value pairs),
  // one scan of the test list enumerator over two paths to its end, and the controller destroyed
  // (which waits for the scan thread): the scan's end state.
  uint32_t ScanToTheEnd(std::initializer_list<std::pair<const char16_t*, const char16_t*>> options) {
    EXPECT_EQ(Slot<EngLibCreateMainControllerFn>(table_, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(&controller_), 0);
    if (controller_ == nullptr) return 0;
    Slot<EngLibSetCallbackFn>(table_, ENGLIB_SLOT_SET_CALLBACK)(controller_, &ScanEnd::Callback,
                                                                reinterpret_cast<uintptr_t>(&end_));
    const std::u16string packagePath = std::u16string(kDeepscanFolder) + u"\\scanrun.sign";
    const EngLibInitRecord record{0, packagePath.c_str()};
    EXPECT_EQ(Slot<EngLibInitControllerFn>(table_, ENGLIB_SLOT_INIT_CONTROLLER)(controller_, &record), 0);
    for (const auto& [key, value] : options)
      Slot<EngLibSetOptionFn>(table_, ENGLIB_SLOT_SET_OPTION)(controller_, key, value);
    const std::u16string content = u"C:\\a.exe|C:\\b.exe";
    EXPECT_EQ(StartScanOver(table_, controller_, content, kEnumeratorId, kRuleRoute), 0);
    EXPECT_TRUE(end_.Wait());
    Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller_);
    controller_ = nullptr;
    return end_.endState;
  }

  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
  EngLibFunctionTable table_{};
  EngLibController* controller_ = nullptr;
  ScanEnd end_;
};

TEST_F(HostScanCheckerTest, TheScanRunAsksTheLoadedCheckerForItsEmpStage) {
  for (DWORD stage : {3u, 0u}) {
    SCOPED_TRACE(stage);
    checkerState_->empStage = stage;
    checkerState_->empStageCalls = 0;
    EXPECT_EQ(ScanToTheEnd({{u"ds.engineOptions.scantype", u"0"}}), kScanFinished);
    EXPECT_GE(checkerState_->empStageCalls, 1u);
  }
}

TEST_F(HostScanCheckerTest, AnEmpScanThatGoesOnEndsTheCheckersScanLogBlock) {
  EXPECT_EQ(ScanToTheEnd({{u"generic.scan_emp", u"1"}}), kScanFinished);
  ASSERT_GE(checkerState_->scanLogCalls, 1u);
  const zorsafechecker::ScanLogCall& last = checkerState_->scanLog[checkerState_->scanLogCalls - 1];
  EXPECT_EQ(last.op, 2u);
  EXPECT_TRUE(last.textNull);
  EXPECT_EQ(checkerState_->commandCalls, 0u);
}

}  // namespace
}  // namespace pellan3::testing
