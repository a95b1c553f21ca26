// pellan3.dll driven as a host drives it, scanning with the upload flag 0x80 set through the
// entry-point table: a file the cloud asks for goes out once with its blocks and extension text,
// the upload log and counter follow, a second scan the same day sends nothing, and an uncertain
// file is held until its re-query before it is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host_scan_fixture.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/timectl.h"

namespace pellan3::testing {
namespace {

// Runs whole scans of one sample file and compares what the host was told with what was sent.
// SetVerdict() writes the cloud's answer, Scan() drives a controller to its end, and
// HostLog::Callback records the messages on the way. Afterwards the tests read the uploads
// recorded by skycomm2.dll, the size of the upload log and the registry counter. The verdict must
// be written before Scan(), as the scan looks it up.
constexpr uint32_t kScanFinished = 100;
// The standard antivirus test file and its MD5.
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The key of the verdict line. It must stay the MD5 of kEicar, or the sample would no longer match
// its verdict.
constexpr char kEicarMd5[] = "44d88612fea8a8f36de82e1278abb02f";
const std::u16string kSample = u"C:\\data\\sample.exe";

// The host side: what the scan reported, in order.
struct HostLog {
  // Guards `events` only; the upload hook and the end signal are used without it.
  std::mutex lock;
  ScanEndSignal end;
  std::vector<std::string> events;  // "110:<upload message>" and "30:<level>"
  // Called from inside the callback, so it must be set before the scan starts.
  std::function<void(uint32_t)> onUpload;

  // The table takes a plain function, so the HostLog travels as the context number and must
  // outlive the controller.
  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<HostLog*>(context);
    std::string event;
    if (message == ENGLIB_MSG_CONTROLLER_OPERATION) {
      event = "110:" + std::to_string(wparam);
      // Only the ended message is read as carrying a block; its success flag becomes the suffix,
      // so a successful end reads "110:3+".
      if (wparam == ENGLIB_UPLOAD_ENDED && lparam != 0) {
        event += reinterpret_cast<const EngLibUploadNotifyBlock*>(lparam)->succeeded != 0 ? "+" : "-";
      }
      if (self->onUpload) self->onUpload(wparam);
    } else if (message == ENGLIB_MSG_ITEM_FINISH) {
      auto* item = reinterpret_cast<IDSScanResultItem*>(lparam);
      // -2 marks an item without file information. The level is read before Release(), after which
      // the item may be gone.
      event = "30:" + std::to_string(item->GetFileInfo() != nullptr ? item->GetFileInfo()->GetSecLevel() : -2);
      item->Release();
    }
    if (!event.empty()) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->events.push_back(event);
    }
    // Signalled after the events are stored, so a test woken by it finds them in the log.
    if (message == ENGLIB_MSG_SCAN_FINISHED) self->end.Finished(wparam);
    return 0;
  }
  // Swapping empties the log as well, so a later call returns only newer events.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

class HostUploadTest : public HostScanTest {
 protected:
  void SetUp() override {
    HostScanTest::SetUp();
    // A failed ASSERT in the base SetUp() only leaves that function, so it has to be checked here.
    if (HasFatalFailure()) return;
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "fsapi.dll", "nagscan.dll",
                             "ZorQuarant.dll", "sysrepairS.dll", "csp.sign"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    std::error_code ec;
    std::filesystem::create_directories(HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/RHO"), ec);
    ASSERT_FALSE(InstallSuiteFile("RHOI.dll", std::u16string(kDeepscanFolder) + u"\\RHO").empty());
    ASSERT_NO_FATAL_FAILURE(WriteHostSettings("[Msg]\r\nItemFinish=1\r\n"));
    WriteHostFile("drive_c/data/sample.exe", kEicar);
    table_ = InitTable();
    // The test's own reference keeps the DLL and its record of uploads loaded after Scan() has
    // destroyed the controller.
    sky_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\skycomm2.dll").c_str());
    ASSERT_NE(sky_, nullptr);
    Sky<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
  }
  // Puts back the clock that one test moves forward. SetUp() may have stopped before the DLL was
  // loaded, hence the null check.
  void TearDown() override {
    winsim::test::ResetClock();
    if (sky_ != nullptr) FreeLibrary(sky_);
    HostScanTest::TearDown();
  }
  template <typename Function>
  Function Sky(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(sky_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // `levelField` goes in as it stands: "70/65537" gives the line "<md5> 70/65537 1
  // EICAR-Test-File".
  void SetVerdict(const std::string& levelField) {
    WriteHostFile("drive_c/skycomm2_verdicts.txt", std::string(kEicarMd5) + " " + levelField + " 1 EICAR-Test-File\n");
  }
  // One scan of C:\data with the scan flags `flags`, to its end.
  void Scan(const std::u16string& flags) {
    // A new controller for each scan, so nothing held in an earlier one can explain what a second
    // scan does.
    EngLibController* controller = nullptr;
    ASSERT_EQ(MakeController(table_, &HostLog::Callback, reinterpret_cast<uintptr_t>(&host_), u"csp.sign", &controller), 0);
    // The flags are decimal text, "128" being 0x80, and are set before the scan starts.
    Slot<EngLibSetOptionFn>(table_, ENGLIB_SLOT_SET_OPTION)(controller, u"generic.scanitemflag", flags.c_str());
    const std::u16string content = u"C:\\data\\,1";
    EXPECT_EQ(StartScanOver(table_, controller, content, kFilePathEnumeratorId, kDispatchIdFolderScan), 0);
    // Not an ASSERT, so the controller is destroyed even when the wait times out.
    EXPECT_TRUE(host_.end.Wait(std::chrono::seconds(120)));
    Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller);
  }
  std::vector<Skycomm2StandinUpload> Uploads() {
    std::vector<Skycomm2StandinUpload> out;
    auto at = Sky<Skycomm2StandinUploadAtFunction>(kSkycomm2StandinUploadAt);
    Skycomm2StandinUpload seen{};
    // Asks for index 0, 1, 2 and so on until the DLL reports that there is no such upload.
    for (DWORD i = 0; at != nullptr && at(i, &seen); ++i) out.push_back(seen);
    return out;
  }
  static DWORD UploadCount() {
    DWORD value = 0;
    DWORD size = sizeof value;
    // A missing value counts as 0, so a machine that has never uploaded needs no special case.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"UploadCount", RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
      return 0;
    }
    return value;
  }
  std::uintmax_t LogSize() const {
    std::error_code ec;
    const std::uintmax_t size =
        std::filesystem::file_size(HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/uploadlog.dat"), ec);
    // On an error file_size returns the largest value, not 0, so a missing log has to be mapped
    // here.
    return ec ? 0 : size;
  }

  EngLibFunctionTable table_{};
  HMODULE sky_ = nullptr;
  HostLog host_;
};

TEST_F(HostUploadTest, AFileTheCloudAsksForIsUploadedOnceADay) {
  SetVerdict("70/65537");
  ASSERT_NO_FATAL_FAILURE(Scan(u"128"));
  std::vector<Skycomm2StandinUpload> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const Skycomm2StandinUpload& sent = uploads[0];
  EXPECT_EQ(sent.block.size, 4716u);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&sent.block);
  // The path is 18 characters, so with its terminator 38 bytes are compared at offset 592.
  EXPECT_EQ(0, std::memcmp(bytes + 592, kSample.c_str(), (kSample.size() + 1) * 2));
  EXPECT_EQ(std::u16string(sent.extension),
            u"<ext><deepscan><pid><![CDATA[]]></pid><uid>1</uid><regpath><![CDATA[]]></regpath><regvalue><![CDATA["
            u"]]></regvalue></deepscan><upflag>1</upflag></ext>");
  pellan3::UploadSessionBlock session{};
  ASSERT_TRUE(Sky<Skycomm2StandinLastSessionFunction>(kSkycomm2StandinLastSession)(&session));
  EXPECT_EQ(session.size, 2084u);
  EXPECT_EQ(LogSize(), 4u + 692u);
  EXPECT_EQ(UploadCount(), 1u);
  const std::vector<std::string> events = host_.Take();
  EXPECT_NE(std::find(events.begin(), events.end(), "110:1"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "110:3+"), events.end());

  // The same file the same day: nothing more is sent.
  ASSERT_NO_FATAL_FAILURE(Scan(u"128"));
  // The DLL's record was not reset between the scans, so another upload would make this 2, and
  // another 692 bytes would bring the log to 1388.
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(LogSize(), 4u + 692u);
  EXPECT_EQ(UploadCount(), 1u);
}

TEST_F(HostUploadTest, WithoutTheUploadFlagNothingIsSent) {
  // The same verdict as in the test above, so the scan flag alone accounts for the difference.
  SetVerdict("70/65537");
  ASSERT_NO_FATAL_FAILURE(Scan(u"0"));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(LogSize(), 0u);
}

TEST_F(HostUploadTest, AnUncertainFileIsHeldAndAskedAgainBeforeItIsReported) {
  SetVerdict("45/65537");
  // When the upload has ended, the cloud has analysed the file (level 20) and a minute has passed.
  host_.onUpload = [this](uint32_t message) {
    if (message != ENGLIB_UPLOAD_ENDED) return;
    // The new verdict is in place before the clock moves, so a re-query released by the passing
    // minute reads level 20. 61000 ms is just over 60 seconds.
    SetVerdict("20");
    Sky<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
    winsim::test::AdvanceTickCount(61000);
  };
  ASSERT_NO_FATAL_FAILURE(Scan(u"128"));
  const std::vector<std::string> events = host_.Take();
  const auto ended = std::find(events.begin(), events.end(), "110:3+");
  ASSERT_NE(ended, events.end());
  const auto reported = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("30:", 0) == 0; });
  ASSERT_NE(reported, events.end());
  EXPECT_LT(ended - events.begin(), reported - events.begin());
  EXPECT_EQ(*reported, "30:20");  // the re-query's answer
  // Exactly one report: the first answer, level 45, must not reach the host as a result of its
  // own.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("30:", 0) == 0; }), 1);
}

}  // namespace
}  // namespace pellan3::testing
