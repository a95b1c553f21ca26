// The controller's side of the kill-failure statistics and of the uploader's notifications:
// repair events 1 and 2 reach the statistics (a fix result of 0 is a failure), host command 101
// writes them out, and the uploader's notification entry becomes host message 110.
#include <gtest/gtest.h>

#include "report/report_items.h"
#include "scan/controller_doubles.h"
#include "winsim/file.h"

namespace pellan3::testing {
namespace {

// Adds an autorun entry whose data names the same file as the report items in the tests, giving a
// failed removal something to be recorded against.
class ControllerStatisticsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    entry_.position = 3;
    entry_.valueName = u"Run";
    entry_.valueData = u"C:\\bad\\bad.exe";
    entry_.name = u"bad";
    entry_.logText = u"<rid=1>";
  }
  // Sends the pair of events one repair produces, start first. The fix result travels only with
  // the second, and the item goes as a bare pointer, so it must stay alive throughout both calls.
  void Removal(IDSScanResultItem* item, DWORD fixResult) {
    EXPECT_EQ(controller_->NotifyEvent(kEventRepairStarts, 0, reinterpret_cast<LONG_PTR>(item)), S_OK);
    EXPECT_EQ(controller_->NotifyEvent(kEventRepairEnded, fixResult, reinterpret_cast<LONG_PTR>(item)), S_OK);
  }
  // A member, so it outlives the report items that point to it.
  FakeAutorunItem entry_;
};

TEST_F(ControllerStatisticsTest, AFixResultOfZeroIsAFailureAndCommand101WritesItOut) {
  controller_->SetOption(u"generic.log.kill.fail", u"1");  // routed on to the engines as well
  EXPECT_TRUE(controller_->KillFailStats().Enabled());
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  Removal(item.item(), 1);  // repaired
  EXPECT_TRUE(controller_->KillFailStats().RunFailures().empty());
  Removal(item.item(), 0);  // failed
  EXPECT_EQ(controller_->KillFailStats().RunFailures().size(), 1u);
  const std::u16string path = controller_->KillFailStats().GetFilePath();
  // Failures are held in memory at first: one is recorded by now, yet the file does not exist
  // until command 101.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(controller_->HostCommand(101), S_OK);
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(controller_->HostCommand(100), E_NOTIMPL);
}

TEST_F(ControllerStatisticsTest, WithTheOptionOffRepairEventsRecordNothing) {
  ReportItem item(1, u"C:\\bad\\bad.exe", &entry_);
  Removal(item.item(), 0);
  EXPECT_TRUE(controller_->KillFailStats().RunFailures().empty());
  // The command still succeeds with nothing recorded, but leaves no file behind.
  EXPECT_EQ(controller_->HostCommand(101), S_OK);
  EXPECT_EQ(GetFileAttributesW(controller_->KillFailStats().GetFilePath().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ControllerStatisticsTest, TheUploadersNotificationsBecomeMessage110) {
  HostRecorder host;
  Record(host);
  EngLibUploadNotifyBlock block{};
  // The last argument is the context through which the callback finds its controller, and the
  // host's own answer comes back as the result.
  EXPECT_EQ(UploadNotifyCallback(ENGLIB_UPLOAD_ENDED, reinterpret_cast<LONG_PTR>(&block), controller_), host.answer);
  EXPECT_EQ(UploadNotifyCallback(ENGLIB_UPLOAD_ENDED, 0, nullptr), 0u);
  // Still one message, so the call without a controller returned 0 and did not reach the host.
  ASSERT_EQ(host.Count(), 1u);
  EXPECT_EQ(host.messages[0].message, static_cast<uint32_t>(ENGLIB_MSG_CONTROLLER_OPERATION));
  EXPECT_EQ(host.messages[0].wparam, static_cast<uint32_t>(ENGLIB_UPLOAD_ENDED));
  // The block's address is passed on as it is, so the host sees the uploader's own block and not a
  // copy.
  EXPECT_EQ(host.messages[0].lparam, reinterpret_cast<intptr_t>(&block));
}

}  // namespace
}  // namespace pellan3::testing
