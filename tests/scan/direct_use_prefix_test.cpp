// The prefix stage of the pre-scan fix data: the first direct hand-over to the smart-decision
// engine of a controller runs it (when the front script is on, the system has driver support, the
// call is not from the checker and the scan type is 0 or 1); later hand-overs do not.
#include <gtest/gtest.h>

#include "DataFileWriter.h"
#include "config/BlackWhiteRuleTypes.h"
#include "scan/scan_run_fixture.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/checker_standin.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

// Each test starts from a controller that has completed one scan, with a fix-data file on disk,
// and then hands over one finished item. SetUp loads the checker and deepscan libraries and keeps
// a pointer to the state each of them exposes. The tests take those counters just before the
// hand-over and compare the difference, so what the preparing scan did does not matter. HandOver
// makes its item on first use and reuses it, so a second call in one test differs from the first
// only in coming later.
class DirectUsePrefixTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);
    deepscan_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
    ASSERT_NE(deepscan_, nullptr);
    fixRecord_ = reinterpret_cast<DeepscanFixCheckFunction>(GetProcAddress(deepscan_, kDeepscanFixCheck))();
    reinterpret_cast<DeepscanFixCheckResetFunction>(GetProcAddress(deepscan_, kDeepscanFixCheckReset))();
    // The single entry belongs to the prefix stage, and its param 2 is the value the first test
    // finds again at byte 20 of the notify block. 65001 is the UTF-8 code page.
    const std::vector<std::uint8_t> image = droz::BuildFixDataFile(
        u"<fchk><DataSet><dataId entryId=\"5\" stage=\"prefix\"><c answer=\"1\"/><a type=\"tdws\" param=\"2\"/>"
        u"</dataId></DataSet></fchk>",
        65001);
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/fchk.dat", std::string(image.begin(), image.end()));
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    ASSERT_NO_FATAL_FAILURE(ScanThroughTheDecisionEngine());
    // These are set after the preparing scan, so they are in place for the hand-over that the test
    // itself makes.
    CBlackWhiteRuleTypes::Instance().tdwsSupported = 1;
    controller_->SetOption(u"ds.engineOptions.scanFrontScript", u"1");
    controller_->SetOption(u"ds.engineOptions.scantype", u"1");
  }
  void TearDown() override {
    // The item goes first and the scan is joined before the base tears down. The libraries are
    // freed last because checkerState_ and fixRecord_ were obtained from them.
    if (item_ != nullptr) item_->Release();
    if (controller_ != nullptr) controller_->StopAndJoinScan();
    ScanRunTest::TearDown();
    if (checker_ != nullptr) FreeLibrary(checker_);
    if (deepscan_ != nullptr) FreeLibrary(deepscan_);
  }
  void HandOver() {
    if (item_ == nullptr) {
      WriteHostFile("drive_c/work/a.exe", "MZ");
      item_ = FinishedItem(enumItem_);
      ASSERT_NE(item_, nullptr);
    }
    IDSScanResultItem* items[] = {item_};
    // The last argument, 1, makes the hand-over keep the controller's state and send no message
    // 10003.
    controller_->UseEngineDirect(items, 1, 0, 1);
  }

  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
  HMODULE deepscan_ = nullptr;
  DeepscanFixCheckRecord* fixRecord_ = nullptr;
  FakeEnumItem enumItem_;
  IDSScanResultItem* item_ = nullptr;
};

TEST_F(DirectUsePrefixTest, TheFirstHandOverRunsThePrefixStageOnce) {
  const DWORD before = checkerState_->notifyCalls;
  const unsigned optionsBefore = fixRecord_->options;
  ASSERT_NO_FATAL_FAILURE(HandOver());
  EXPECT_EQ(fixRecord_->options - optionsBefore, 2u);
  ASSERT_EQ(checkerState_->notifyCalls, before + 1);
  // The count before the call is also the index of the new block: with 0 calls before, it is
  // notifyBlocks[0].
  const BYTE* block = checkerState_->notifyBlocks[before];
  EXPECT_EQ(block[8], 1);   // the report call
  EXPECT_EQ(block[20], 2);  // the entry's param
  EXPECT_EQ(block[24], 0);  // not the prescan stage
  ASSERT_NO_FATAL_FAILURE(HandOver());
  EXPECT_EQ(fixRecord_->options - optionsBefore, 2u) << "once per controller";
  EXPECT_EQ(checkerState_->notifyCalls, before + 1);
}

TEST_F(DirectUsePrefixTest, AHandOverFromTheCheckerLeavesItOut) {
  // Everything else is as in the test above, so this option alone accounts for the unchanged
  // record.
  controller_->SetOption(u"ds.engineOptions.g_bFromFck", u"1");
  const unsigned optionsBefore = fixRecord_->options;
  ASSERT_NO_FATAL_FAILURE(HandOver());
  EXPECT_EQ(fixRecord_->options, optionsBefore);
}

}  // namespace
}  // namespace pellan3::testing
