// The scan run with the host's checker library loaded (the stand-in in "<suite>\\Utils"): its emp
// stage 3 leaves out the prescan stage of the fix data; a prescan stage that hits sends its
// kill-list records and then the checker's report block; the emp scan's block of scan-log lines
// ends with operation 2, and an emp scan whose rules hit ends the scan with the checker's main
// command or message 306.
#include <atomic>

#include "DataFileWriter.h"
#include "core/CheckerLibrary.h"
#include "core/StatReporter.h"
#include "core/Wow64Helper.h"
#include "scan/scan_run_fixture.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/checker_standin.h"
#include "winsim/registry.h"

namespace pellan3::testing {
namespace {

constexpr DWORD kMessageEmpEnded = 306;

// The emp scan's answer and out values for the next run.
std::atomic<DWORD> g_empAnswer{0};
std::atomic<DWORD> g_empEnded{0};
std::atomic<DWORD> g_empHandled{0};
std::atomic<int> g_empRuns{0};
DWORD SteeredEmpScan(IMainController*, DWORD* ended, DWORD* handled) {
  ++g_empRuns;
  *ended = g_empEnded.load();
  *handled = g_empHandled.load();
  return g_empAnswer.load();
}

class ScanRunCheckerTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    if (HasFatalFailure()) return;
    g_empRuns = 0;
    g_empAnswer = 0;
    g_empEnded = 0;
    g_empHandled = 0;
    CMainController::SetEmpScanOverride(&SteeredEmpScan);
    CMainController::ForgetPrescanDone();
    ForgetCheckerScanLogBinding();
    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);
    // The check object's record: every prescan run sets its two options.
    deepscan_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
    ASSERT_NE(deepscan_, nullptr);
    fixRecord_ = reinterpret_cast<DeepscanFixCheckFunction>(GetProcAddress(deepscan_, kDeepscanFixCheck))();
    reinterpret_cast<DeepscanFixCheckResetFunction>(GetProcAddress(deepscan_, kDeepscanFixCheckReset))();
    // A prescan entry that does not hit: the stage runs without succeeding, so every scan runs it.
    WriteFixData(u"<c answer=\"0\"/><a type=\"tdws\" param=\"1\"/>");
  }
  void WriteFixData(const std::u16string& entryBody) {
    const std::u16string xml = u"<fchk><DataSet><dataId entryId=\"77\" stage=\"prescan\">" + entryBody +
                               u"</dataId></DataSet></fchk>";
    const std::vector<std::uint8_t> image = droz::BuildFixDataFile(xml, 65001);
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/fchk.dat", std::string(image.begin(), image.end()));
  }
  int PrescanRuns() const { return static_cast<int>(fixRecord_->options / 2); }
  void TearDown() override {
    if (controller_ != nullptr) controller_->StopAndJoinScan();
    CMainController::SetEmpScanOverride(nullptr);
    CMainController::ForgetPrescanDone();
    ForgetCheckerScanLogBinding();  // the bound entry goes with the library
    if (checker_ != nullptr) FreeLibrary(checker_);
    if (deepscan_ != nullptr) FreeLibrary(deepscan_);
    ScanRunTest::TearDown();
  }
  // Every condition of the prescan stage holds but the checker's emp stage.
  void ArmPrescanConditions() {
    controller_->SetOption(u"ds.engineOptions.scanFrontScript", u"1");
    controller_->SetOption(u"ds.engineOptions.scantype", u"0");
    CBlackWhiteRuleTypes::Instance().tdwsSupported = 1;
  }
  void RunToTheEnd(const std::u16string& paths) {
    host_.finished = false;
    ASSERT_EQ(Start(paths), S_OK);
    ASSERT_TRUE(host_.WaitFinished());
    controller_->StopAndJoinScan();
  }

  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
  HMODULE deepscan_ = nullptr;
  DeepscanFixCheckRecord* fixRecord_ = nullptr;
};

TEST_F(ScanRunCheckerTest, EmpStageThreeLeavesOutThePrescanStage) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_NO_FATAL_FAILURE(ArmPrescanConditions());
  const struct {
    DWORD stage;
    int prescanRuns;
  } cases[] = {{0, 1}, {3, 0}, {7, 1}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    checkerState_->empStage = c.stage;
    checkerState_->empStageCalls = 0;
    const int before = PrescanRuns();
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
    EXPECT_EQ(PrescanRuns() - before, c.prescanRuns);
    // The stage came from the checker itself.
    EXPECT_GE(checkerState_->empStageCalls, 1u);
  }
}

TEST_F(ScanRunCheckerTest, WithoutTheCheckerTheFixDataStaysInactive) {
  ASSERT_TRUE(FreeLibrary(checker_));
  checker_ = nullptr;
  checkerState_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_NO_FATAL_FAILURE(ArmPrescanConditions());
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  EXPECT_EQ(fixRecord_->created, 0u);
  EXPECT_EQ(PrescanRuns(), 0);
  EXPECT_TRUE(controller_->FixCheck().Entries().empty());
}

TEST_F(ScanRunCheckerTest, APrescanHitSendsItsRecordThenTheReportBlockOncePerProcess) {
  const DWORD on = 1;
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on, 4),
            ERROR_SUCCESS);
  WriteFixData(u"<c answer=\"1\"/><a type=\"tdws\" param=\"6\" rbfixtdwspar=\"3\"/>");
  winsim::test::SetMachineSetting("machine", "wow64", "1");
  CWow64Helper::Instance().Refresh();
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(StatReporterEnsure(nullptr), 1);
  ASSERT_NO_FATAL_FAILURE(ArmPrescanConditions());
  controller_->SetOption(u"ds.engineOption.active.ark", u"1");
  EXPECT_EQ(controller_->FixCheck().Entries().size(), 1u);
  ASSERT_EQ(checkerState_->notifyCalls, 1u) << "the opening call of initialisation";
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  auto count = reinterpret_cast<StandinStatRecordCountFn>(GetProcAddress(GetBaseLibrary().baseModule, "StandinStatRecordCount"));
  auto record = reinterpret_cast<StandinStatRecordFn>(GetProcAddress(GetBaseLibrary().baseModule, "StandinStatRecord"));
  ASSERT_EQ(count(), 1);
  char16_t text[200] = {};
  record(0, text, 200);
  EXPECT_EQ(std::u16string(text), u"<tp=kill_list><f=><type=disa_1><rid=2000><md5=><dst=77><l=70><cmdl=><x64=1><tgr=ark>");
  ASSERT_EQ(checkerState_->notifyCalls, 2u);
  const BYTE* block = checkerState_->notifyBlocks[1];
  const auto word = [block](std::size_t offset) { return static_cast<DWORD>(block[offset] | block[offset + 1] << 8); };
  EXPECT_EQ(word(0), 232u);
  EXPECT_EQ(word(8), 1u);
  EXPECT_EQ(word(20), 6u);
  EXPECT_EQ(word(24), 1u);
  EXPECT_EQ(word(228), 3u);
  // Succeeded once: later scans of the process leave the stage out.
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  EXPECT_EQ(PrescanRuns(), 1);
  EXPECT_EQ(checkerState_->notifyCalls, 2u);
}

TEST_F(ScanRunCheckerTest, AnEmpScanThatDoesNotEndTheScanClosesItsScanLogBlock) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  controller_->SetOption(u"generic.scan_emp", u"1");
  // Ran without reaching its rules; reached them without the host wanting action; and a rule hit
  // the host wants acted on, but the run did not reach its classification.
  const struct {
    DWORD answer, ended, handled;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  DWORD logCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answer << c.ended << c.handled);
    g_empAnswer = c.answer;
    g_empEnded = c.ended;
    g_empHandled = c.handled;
    const std::size_t foundBefore = host_.Count(ENGLIB_MSG_FIND_ITEM);
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe|C:\\b.exe"));
    ASSERT_EQ(checkerState_->scanLogCalls, ++logCalls);
    EXPECT_EQ(checkerState_->scanLog[logCalls - 1].op, 2u);
    EXPECT_TRUE(checkerState_->scanLog[logCalls - 1].textNull);
    EXPECT_EQ(checkerState_->commandCalls, 0u);
    // The scan went on over its targets.
    EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), foundBefore + 2);
    EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  }
  EXPECT_EQ(g_empRuns.load(), 4);
  EXPECT_EQ(host_.Count(kMessageEmpEnded), 0u);
}

TEST_F(ScanRunCheckerTest, AnEmpScanWhoseRulesHitEndsTheScanAndTellsTheHost) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  controller_->SetOption(u"generic.scan_emp", u"1");
  g_empAnswer = 1;
  g_empEnded = 1;
  g_empHandled = 1;
  // By the checker's main command.
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe|C:\\b.exe"));
  EXPECT_EQ(checkerState_->commandCalls, 1u);
  EXPECT_EQ(checkerState_->lastCommand, kCheckerMainCommand);
  EXPECT_EQ(checkerState_->lastWparam, 0u);
  EXPECT_EQ(checkerState_->lastLparam, 0u);
  EXPECT_EQ(host_.Count(kMessageEmpEnded), 0u);
  // No target became an enumerator, and the scan log block stays open.
  EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), 0u);
  EXPECT_EQ(checkerState_->scanLogCalls, 0u);
  EXPECT_EQ(host_.Messages().back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  // By message 306 when the host asked for the stop by callback.
  controller_->SetOption(u"ds.engineOptions.m_bSendUIStopScanByScanCallback", u"1");
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  EXPECT_EQ(checkerState_->commandCalls, 1u);
  EXPECT_EQ(host_.Count(kMessageEmpEnded), 1u);
  EXPECT_EQ(checkerState_->scanLogCalls, 0u);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), 0u);
}

TEST_F(ScanRunCheckerTest, EachScanStartsWithoutTheGrayListOfTheLast) {
  CEmpCloudLog::ForgetReported();
  FileRecord gray;
  gray.path = SysAllocString(u"C:\\g.dll");
  gray.taggedDigests = SysAllocString(u"<sha1>0123456789abcdef0123456789abcdef01234567</sha1>");
  gray.securityLevel = 40;
  EmpRecord emp;
  emp.kernelPath = u"\\k\\g.dll";
  CEmpCloudLog::Write({&gray}, {&emp});
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // Emp stage 3: the scan loads the log and uses it.
  checkerState_->empStage = 3;
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  EXPECT_TRUE(controller_->EmpLogOn());
  EXPECT_EQ(controller_->EmpLog().Snapshot().size(), 1u);
  // The next scan does not load it: nothing of the last scan's list or flag is left.
  checkerState_->empStage = 0;
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd(u"C:\\a.exe"));
  EXPECT_FALSE(controller_->EmpLogOn());
  EXPECT_TRUE(controller_->EmpLog().Snapshot().empty());
  CEmpCloudLog::ForgetReported();
}

}  // namespace
}  // namespace pellan3::testing
