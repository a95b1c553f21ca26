// The host's direct hand-over of items to the smart-decision engine (engine 256): the state it
// leaves and message 10003 that reports it, a stop during the hand-over, and the last batch's
// disk-full flag, read from the removal engine's status when the batch failed.
#include <gtest/gtest.h>

#include "scan/scan_run_fixture.h"
#include "support/item_doubles.h"
#include "suite/deepscan/deepscan_control.h"

namespace pellan3::testing {
namespace {

constexpr DWORD kBatchThroughRemover = 1;
// Items of this threat are repaired only where the host says so (message 10002 asks it; a host
// that does not answer keeps them, and the batch ends as cancelled without a removal).
constexpr DWORD kThreatAskHost = 2027;

class DirectUseTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    ASSERT_NO_FATAL_FAILURE(ScanThroughTheDecisionEngine());
  }
  void TearDown() override {
    for (IDSScanResultItem* item : items_) item->Release();
    ScanRunTest::TearDown();
  }
  // A detected file item, finished by the engines.
  IDSScanResultItem* Detected(const std::string& relative, const std::u16string& path, DWORD threatId = 0) {
    WriteHostFile(relative, "MZ");
    auto* enumItem = new FakeEnumItem;
    enumItems_.emplace_back(enumItem);
    enumItem->path = path;
    IDSScanResultItem* item = FinishedItem(*enumItem);
    if (item == nullptr) return nullptr;
    item->SetThreatLevel(80);
    item->SetThreatName(u"Test.Trojan.Marker");
    item->SetThreatId(threatId);
    items_.push_back(item);
    return item;
  }
  // The messages 10003 so far: their wparams.
  std::vector<DWORD> DirectDone() {
    std::vector<DWORD> states;
    for (const HostMessage& m : host_.Messages()) {
      if (m.message == ENGLIB_MSG_DIRECT_DONE) {
        EXPECT_EQ(m.lparam, 0);
        states.push_back(m.wparam);
      }
    }
    return states;
  }

  std::vector<IDSScanResultItem*> items_;
  std::vector<std::unique_ptr<FakeEnumItem>> enumItems_;
};

TEST_F(DirectUseTest, AHandOverEndsInState100AndSaysSoWithMessage10003) {
  IDSScanResultItem* items[] = {Detected("drive_c/work/a.exe", u"C:\\work\\a.exe")};
  ASSERT_NE(items[0], nullptr);
  controller_->UseEngineDirect(items, 1, 0, 0);
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  EXPECT_EQ(DirectDone(), std::vector<DWORD>{100});
  // Keeping the state: no message, the state as it was.
  controller_->UseEngineDirect(items, 1, 0, 1);
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  EXPECT_EQ(DirectDone(), std::vector<DWORD>{100});
}

TEST_F(DirectUseTest, AStopDuringTheHandOverIsWhatMessage10003Carries) {
  IDSScanResultItem* items[] = {Detected("drive_c/work/a.exe", u"C:\\work\\a.exe", kThreatAskHost)};
  ASSERT_NE(items[0], nullptr);
  // The host stops the controller when the hand-over asks it about the removal.
  bool asked = false;
  host_.onMessage = [&](DWORD message) {
    if (message != ENGLIB_MSG_EVENT_10002) return;
    asked = true;
    controller_->Stop();
  };
  controller_->UseEngineDirect(items, 1, 0, 0);
  host_.onMessage = nullptr;
  ASSERT_TRUE(asked);
  EXPECT_EQ(controller_->State(), kCtrlStateStopping);
  EXPECT_EQ(DirectDone(), std::vector<DWORD>{41});
}

TEST_F(DirectUseTest, TheDiskFullFlagFollowsAFailedBatchsStatus) {
  // One hand-over after the other, each starting from the flag the one before left.
  struct Step {
    const char* name;
    const char* commitStatus;  // what the removal engine's Commit answers and reports
    DWORD threatId;            // kThreatAskHost: the batch ends without a removal (not failed)
    DWORD flag;
  };
  const Step steps[] = {
      {"the store's disk is full", "1009", 0, 1},
      {"a batch that does not fail leaves the flag set", "0", kThreatAskHost, 1},
      {"another failure clears it", "5", 0, 0},
      {"a batch that does not fail leaves it clear", "1009", kThreatAskHost, 0},
      {"full again", "1009", 0, 1},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    winsim::test::SetMachineSetting("deepscan", "commitstatus", step.commitStatus);
    const std::string name = "f" + std::to_string(++n) + ".exe";
    IDSScanResultItem* items[] = {
        Detected("drive_c/work/" + name, u"C:\\work\\" + winsim::Utf8ToUtf16(name), step.threatId)};
    ASSERT_NE(items[0], nullptr);
    controller_->UseEngineDirect(items, 1, kBatchThroughRemover, 0);
    EXPECT_EQ(controller_->LastSectionDiskFull(), step.flag);
    // The host reads it through its option.
    DWORD read = 7;
    DWORD size = sizeof read;
    EXPECT_EQ(controller_->QueryOption(u"ds.engineOption.get.MainControler.m_bLastSectionDiskFull",
                                       reinterpret_cast<LPWSTR>(&read), &size),
              S_OK);
    EXPECT_EQ(read, step.flag);
  }
}

}  // namespace
}  // namespace pellan3::testing
