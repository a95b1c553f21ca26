// pellan3.dll driven as a host drives it, with the host's checker library loaded: a scan over
// targets asks the checker for its emp stage, an emp scan's end reaches the checker's scan log as
// operation 2, and a black emp file whose rule hits ends the scan before enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <string>

#include "host_scan_fixture.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "suite/deepscan/deepscan_control.h"
#include "suite/testengine/testengine_package.h"
#include "support/checker_standin.h"
#include "winsim/filectl.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Message 40 of a scan that ran to its end.
constexpr uint32_t kScanFinished = 100;

// The host side: waits for message 40 and gives finished items back.
struct ScanEnd {
  std::mutex lock;
  ScanEndSignal end;
  // What the host answers the emp rule step (message 300), and the messages it counted.
  uint32_t empRulesAnswer = 0;
  std::map<uint32_t, unsigned> counts;

  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<ScanEnd*>(context);
    {
      std::lock_guard<std::mutex> hold(self->lock);
      ++self->counts[message];
    }
    if (message == 300 && lparam != 0) *reinterpret_cast<uint32_t*>(lparam) = self->empRulesAnswer;
    if (message == ENGLIB_MSG_ITEM_FINISH) reinterpret_cast<IDSScanResultItem*>(lparam)->Release();
    if (message == ENGLIB_MSG_SCAN_FINISHED) self->end.Finished(wparam);
    return 0;
  }
};

class HostScanCheckerTest : public HostScanTest {
 protected:
  void SetUp() override {
    HostScanTest::SetUp();
    if (HasFatalFailure()) return;
    InstallScanSuite("");
    if (HasFatalFailure()) return;

    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);

    table_ = InitTable();
  }
  void TearDown() override {
    if (controller_ != nullptr) Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller_);
    if (checker_ != nullptr) FreeLibrary(checker_);
    HostScanTest::TearDown();
  }
  // A controller made and initialised through the table, given `options` (key, value pairs),
  // one scan of the test list enumerator over two paths to its end, and the controller destroyed
  // (which waits for the scan thread): the scan's end state.
  uint32_t ScanToTheEnd(std::initializer_list<std::pair<const char16_t*, const char16_t*>> options) {
    EXPECT_EQ(MakeController(table_, &ScanEnd::Callback, reinterpret_cast<uintptr_t>(&end_), u"scanrun.sign", &controller_), 0);
    if (controller_ == nullptr) return 0;
    if (afterInit_) afterInit_();
    for (const auto& [key, value] : options)
      Slot<EngLibSetOptionFn>(table_, ENGLIB_SLOT_SET_OPTION)(controller_, key, value);
    const std::u16string content = u"C:\\a.exe|C:\\b.exe";
    EXPECT_EQ(StartScanOver(table_, controller_, content, kEnumeratorId, kRuleRoute), 0);
    EXPECT_TRUE(end_.end.Wait(std::chrono::seconds(60)));
    Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller_);
    controller_ = nullptr;
    return end_.end.EndState();
  }

  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
  EngLibFunctionTable table_{};
  EngLibController* controller_ = nullptr;
  ScanEnd end_;
  std::function<void()> afterInit_;  // runs once the controller is initialised (the base library bound)
  // The statistics reporter as a host switches it on, once the base library is bound.
  void ReportStatistics() {
    const DWORD on = 1;
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on, 4),
              ERROR_SUCCESS);
    afterInit_ = [this] {
      std::vector<uint8_t> hostBlock(ENGLIB_HOST_BLOCK_SIZE, 0);
      const uint32_t size = ENGLIB_HOST_BLOCK_SIZE;  // the block's size word
      std::memcpy(hostBlock.data(), &size, sizeof size);
      Slot<EngLibSetOptionBlockFn>(table_, ENGLIB_SLOT_SET_OPTION_BLOCK)(ENGLIB_OPTION_HOST_BLOCK, hostBlock.data());
    };
  }
  std::vector<std::u16string> StatRecords() {
    auto count = reinterpret_cast<StandinStatRecordCountFn>(GetProcAddress(BaseStandin(), "StandinStatRecordCount"));
    auto record = reinterpret_cast<StandinStatRecordFn>(GetProcAddress(BaseStandin(), "StandinStatRecord"));
    std::vector<std::u16string> out;
    for (int i = 0; count != nullptr && i < count(); ++i) {
      char16_t text[400] = {};
      record(i, text, 400);
      out.emplace_back(text);
    }
    return out;
  }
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

TEST_F(HostScanCheckerTest, ABlackEmpFileWhoseRuleHitsEndsTheScanBeforeEnumeration) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  // One emp file on volume 1 (drive C:), black in the cloud's verdict table; the rule hits.
  const std::string md5(32, '1');
  winsim::test::SetMachineSetting("deepscan", "emp",
                                  "0," + md5 + "," + std::string(40, '2') + ",,\\Device\\HarddiskVolume1\\work\\black.exe");
  WriteHostFile("drive_c/skycomm2_verdicts.txt", md5 + " 80 0\n");
  end_.empRulesAnswer = 1;
  const struct {
    bool byCallback;
    unsigned commands;
    unsigned message306;
  } cases[] = {{false, 1, 0}, {true, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byCallback);
    end_.counts.clear();
    EXPECT_EQ(ScanToTheEnd({{u"generic.scan_emp", u"1"},
                            {u"ds.engineOptions.m_bSendUIStopScanByScanCallback", c.byCallback ? u"1" : u"0"}}),
              kScanFinished);
    EXPECT_EQ(end_.counts[300], 1u);
    EXPECT_EQ(end_.counts[306], c.message306);
    EXPECT_EQ(checkerState_->commandCalls, c.commands);
    EXPECT_EQ(end_.counts[ENGLIB_MSG_FIND_ITEM], 0u) << "the scan ended before enumeration";
  }
  EXPECT_EQ(checkerState_->lastCommand, 0x824u);
  // The scan log of the last run: its start, the count of black files, then each with its values.
  ASSERT_GE(checkerState_->scanLogCalls, 3u);
  const auto line = [this](DWORD index) { return std::u16string(checkerState_->scanLog[index].text); };
  const DWORD first = checkerState_->scanLogCalls / 2;  // both runs wrote the same lines
  EXPECT_EQ(line(first), u"emp scan: start");
  EXPECT_EQ(line(first + 1), u"emp scan: black files 1");
  EXPECT_EQ(line(first + 2), u"0 11111111111111111111111111111111 <sha1>" + std::u16string(40, u'2') +
                                 u"</sha1> 80 0 00000000000000000000000000000000 C:\\work\\black.exe");
  const std::vector<std::u16string> records = StatRecords();
  ASSERT_EQ(records.size(), 2u) << "one per scan";
  EXPECT_EQ(records[1], records[0]);
  EXPECT_EQ(records[0], u"<tp=kill_list><f=\\Device\\HarddiskVolume1\\work\\black.exe|C:\\work\\black.exe|0>"
                                  u"<type=disa_1><rid=2000><md5=11111111111111111111111111111111><dst=9995><l=80>"
                                  u"<cmdl=><x64=1>");
}

TEST_F(HostScanCheckerTest, AGrayEmpFileIsLoggedAndReportedAtTheScansEnd) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  const std::string md5(32, '3');
  const std::string sha1(40, '4');
  winsim::test::SetMachineSetting("deepscan", "emp", "0," + md5 + "," + sha1 + ",,\\??\\C:\\work\\gray.dll");
  WriteHostFile("drive_c/skycomm2_verdicts.txt", md5 + " 40 1\n");
  EXPECT_EQ(ScanToTheEnd({{u"generic.scan_emp", u"1"}}), kScanFinished);
  EXPECT_EQ(end_.counts[300], 0u);
  EXPECT_EQ(checkerState_->commandCalls, 0u);
  std::vector<std::u16string> gray;
  for (const std::u16string& text : StatRecords()) {
    if (text.rfind(u"<tp=emp_gray>", 0) == 0) gray.push_back(text);
  }
  // No item of the scan met it: reported once at the end.
  EXPECT_EQ(gray, (std::vector<std::u16string>{u"<tp=emp_gray><md5=33333333333333333333333333333333><sha1=" +
                                               std::u16string(40, u'4') +
                                               u"><path=C:\\work\\gray.dll><krnpath=\\??\\C:\\work\\gray.dll><level=40>"}));
}

TEST_F(HostScanCheckerTest, ATrustedBlackEmpFileMeetsTheRulesOnlyWhenTheUserRemovesItsTrust) {
  const std::string md5(32, '5');
  winsim::test::SetMachineSetting("deepscan", "emp",
                                  "1," + md5 + "," + std::string(40, '6') + ",000102030405060708090a0b0c0d0e0f,\\??\\C:\\work\\kept.exe");
  WriteHostFile("drive_c/skycomm2_verdicts.txt", md5 + " 60 0\n");
  winsim::test::SetMachineSetting("skycomm2", "xdfiles", "C:\\work\\kept.exe");
  end_.empRulesAnswer = 0;  // the host does not want action: the scan goes on
  const struct {
    const char* name;
    DWORD msgBoxAnswer;
    const char16_t* ignoreTrust;
    unsigned questions;
    bool ruleAsked;
  } cases[] = {
      {"kept trust", 7, u"0", 1, false},
      {"trust removed", 6, u"0", 1, true},
      {"trust ignored", 7, u"1", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkerState_->msgBoxAnswer = c.msgBoxAnswer;
    checkerState_->msgBoxCalls = 0;
    end_.counts.clear();
    EXPECT_EQ(ScanToTheEnd({{u"generic.scan_emp", u"1"}, {u"ds.engineOptions.ScanEmpIgnoreTrust", c.ignoreTrust}}),
              kScanFinished);
    HMODULE deepscan = GetModuleHandleW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
    ASSERT_NE(deepscan, nullptr);
    auto call = reinterpret_cast<DeepscanEmpRuleCallFunction>(GetProcAddress(deepscan, kDeepscanEmpRuleCall));
    auto reset = reinterpret_cast<DeepscanEmpResetFunction>(GetProcAddress(deepscan, kDeepscanEmpReset));
    EXPECT_EQ(checkerState_->msgBoxCalls, c.questions);
    char16_t text[300] = {};
    const int length = call(0, text, 300);
    EXPECT_EQ(length >= 0, c.ruleAsked);
    if (c.ruleAsked) {
      // Rule kind 2 for a kind other than 0, with the extra value.
      EXPECT_EQ(std::u16string(text), u"2|55555555555555555555555555555555|" + std::u16string(40, u'6') +
                                          u"|000102030405060708090a0b0c0d0e0f|\\??\\C:\\work\\kept.exe");
      EXPECT_EQ(end_.counts[300], 1u);
    } else {
      EXPECT_EQ(end_.counts[300], 0u);
    }
    EXPECT_EQ(end_.counts[ENGLIB_MSG_FIND_ITEM], 2u) << "the scan went on";
    reset();
  }
}

}  // namespace
}  // namespace pellan3::testing
