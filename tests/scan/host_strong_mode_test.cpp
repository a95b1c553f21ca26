// pellan3.dll driven as a host drives it, with the strong-mode check on: a scan over targets
// starts the real checker, which runs the test package over the machine's loaded drivers, asks the
// stand-in cloud, posts message 304 with its verdict and records the flagged driver's image file
// for LTDWS_HQD. Without the host's checker library no check runs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "SettingsPack.h"
#include "host_scan_fixture.h"
#include "pebuilder/PeBuilder.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/StrongModeHost.h"
#include "repair/driver_list_writer.h"
#include "suite/testengine/testengine_package.h"
#include "support/checker_standin.h"
#include "support/strong_package.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"
#include "winsim/versionres.h"

namespace pellan3::testing {
namespace {

// The Win32 form of the path that SetUp lists for the driver as
// "\SystemRoot\system32\drivers\evil.sys"; the first test expects the record in this form.
constexpr char16_t kEvilImage[] = u"C:\\Windows\\system32\\drivers\\evil.sys";
constexpr char16_t kEvilServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\evil";

// What the callback collects for the tests. `lock` guards `verdicts` and `polls`, while `end` has
// its own mutex. The tests read both fields without the lock, which relies on ScanToTheEnd having
// destroyed the controller first.
struct StrongModeHostSide {
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::u16string>> verdicts;
  unsigned polls = 0;
  ScanEndSignal end;

  // `context` is the address of the fixture's `host_`, so that object must outlive the controller.
  // Finished items are released here, and the end is signalled before `lock` is taken, so the two
  // mutexes are never held together.
  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<StrongModeHostSide*>(context);
    if (message == ENGLIB_MSG_ITEM_FINISH) reinterpret_cast<IDSScanResultItem*>(lparam)->Release();
    if (message == ENGLIB_MSG_SCAN_FINISHED) self->end.Finished(wparam);
    std::lock_guard<std::mutex> hold(self->lock);
    if (message == kHostMessageStrongModeVerdict)
      self->verdicts.emplace_back(wparam, lparam != 0 ? reinterpret_cast<const char16_t*>(lparam) : u"");
    if (message == kHostMessageStrongModePoll) ++self->polls;
    return 0;
  }
};

class HostStrongModeTest : public HostScanTest {
 protected:
  void SetUp() override {
    HostScanTest::SetUp();
    if (HasFatalFailure()) return;
    // This Windows (10.0.19041.150) supports the check ("ats") and its clean-up ("tdws").
    winsim::VersionFacts facts;
    // Each half packs two 16-bit numbers, high word first: 10.0 gives 0x000A0000 and 19041.150
    // gives 0x4A610096.
    facts.fileVersionMS = (DWORD{10} << 16) | 0;
    facts.fileVersionLS = (DWORD{19041} << 16) | 150;
    pe::PeBuilder kernel;
    kernel.AddSection(".text", pe::Bytes(32, 0xC3));
    // Resource type 16 is RT_VERSION and id 1 its usual single entry, in language 0x0409 (US
    // English), which is where Windows looks for a file's version.
    kernel.AddResource(pe::ResourceName::Id(16), pe::ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(facts));
    const pe::Bytes image = kernel.Build();
    for (const char* folder : {"drive_c/Windows/System32", "drive_c/Windows/SysWOW64"})
      WriteHostFile(std::string(folder) + "/ntoskrnl.exe", std::string(image.begin(), image.end()));
    // Gives four blocks, "ats" and "tdws" each for x64os and x86os. All name 10, 0 and 19041 as
    // the kernel image does, and its revision 150 lies below the maximum of 200. It must be
    // complete before InstallScanSuite, which writes it into dscon.dat.
    std::string driverConfig;
    for (const char* component : {"ats", "tdws"})
      for (const char* os : {"x64os", "x86os"})
        driverConfig += std::string("<") + component + "><" + os +
                        "><configitem><ntmainver>10</ntmainver><ntsubver>0</ntsubver><ntbuildnumber>19041</ntbuildnumber>"
                        "<maxntrevision>200</maxntrevision></configitem></" + os + "></" + component + ">";
    InstallScanSuite("<driverconfig>" + driverConfig + "</driverconfig>");
    // A failed ASSERT inside InstallScanSuite returns only from that function, so SetUp has to
    // stop by itself.
    if (HasFatalFailure()) return;
    std::string error;
    const std::string strong = BuildStrongModeTestPackage(&error);
    ASSERT_FALSE(strong.empty()) << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/strong.sign", strong);

    // The scan driver lists one driver the package flags; the cloud judges it level 70, kind 2.
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/zrz64.sys", "MZ");
    winsim::test::SetMachineSetting("scandriver", "service", "ZireRIZ");
    winsim::test::SetMachineSetting("scandriver", "device", "\\\\.\\ZireRIZ");
    // The two lists are the files written below under drive_c; the first stays empty, so the
    // driver appears in the second alone.
    winsim::test::SetMachineSetting("scandriver", "list1", "C:\\list1.bin");
    winsim::test::SetMachineSetting("scandriver", "list2", "C:\\list2.bin");
    DriverListWriter list2(true);
    WireDriver evil;
    evil.service = u"evil";
    evil.loadPosition = 1;
    evil.base = 0x5000;
    evil.lengthA = 0x1000;
    evil.text1 = u"\\SystemRoot\\system32\\drivers\\evil.sys";
    evil.text3 = evil.text1;
    list2.Driver(evil);
    WriteHostFile("drive_c/list1.bin", "");
    WriteHostFile("drive_c/list2.bin", std::string(list2.bytes().begin(), list2.bytes().end()));
    // The line is keyed by the service name in upper case. Its or_value 5 comes back as the text
    // that the first test expects with the verdict.
    WriteHostFile("drive_c/skycomm2_verdicts.txt",
                  "~|SVC=EVIL| 70 0 <judgement_kind>2</judgement_kind><rec_image>1</rec_image><or_value>5</or_value>\n");
    HKEY key = nullptr;
    // The key is created without subkeys, so SubKeys() starts at 0 and a count of 1 after the scan
    // comes from the run.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kEvilServiceKey, &key), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    // Stays null in the test that loads no checker.
    if (checker_ != nullptr) FreeLibrary(checker_);
    HostScanTest::TearDown();
  }

  // One scan over two targets with the strong-mode options, to its end.
  void ScanToTheEnd() {
    const EngLibFunctionTable table = InitTable();
    EngLibController* controller = nullptr;
    ASSERT_EQ(MakeController(table, &StrongModeHostSide::Callback, reinterpret_cast<uintptr_t>(&host_),
                             u"scanrun.sign", &controller),
              0);
    // std::pair deduces plain pointers from the literals, so entries of different lengths share
    // one type and can form a single list. The options go in after initialisation and before the
    // start.
    for (const auto& [k, v] : {std::pair{u"ds.engineOptions.scantype", u"0"},
                               std::pair{u"ds.engineOptions.m_bScanDifference", u"1"},
                               std::pair{u"ds.engineOptions.OnFinish_WaitDriverScanFinish", u"1"}})
      Slot<EngLibSetOptionFn>(table, ENGLIB_SLOT_SET_OPTION)(controller, k, v);
    const std::u16string content = u"C:\\a.exe|C:\\b.exe";
    EXPECT_EQ(StartScanOver(table, controller, content, kEnumeratorId, kRuleRoute), 0);
    EXPECT_TRUE(host_.end.Wait(std::chrono::seconds(60)));
    // Runs even when the wait timed out, since that is only an EXPECT. Destroying the controller
    // waits for the scan thread, so no callback touches `host_` afterwards.
    Slot<EngLibDestroyControllerFn>(table, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller);
  }
  // Direct subkeys of the driver's service key; a key that cannot be opened also counts as 0.
  static DWORD SubKeys() {
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kEvilServiceKey, &key) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return count;
  }
  std::u16string Recorded() {
    // Zero-filled, so the result is an empty string when nothing is written to it.
    char16_t text[512] = {};
    ltdwsHqd_(text, 512);
    return text;
  }

  HMODULE checker_ = nullptr;
  StrongModeHostSide host_;
};

TEST_F(HostStrongModeTest, AFlaggedDriverGivesVerdictTwoAndItsImageFile) {
  // The checker has to be loaded before the scan starts, since the scan works with the one it
  // finds in the process.
  ASSERT_NE(LoadCheckerStandin(CheckerStandinFolder(), &checker_), nullptr);
  ScanToTheEnd();
  ASSERT_EQ(host_.verdicts.size(), 1u);
  EXPECT_EQ(host_.verdicts[0].first, 2u);
  EXPECT_EQ(host_.verdicts[0].second, u"5");
  // The record is a list in which a ";" follows the path, even when there is just one.
  EXPECT_EQ(Recorded(), std::u16string(kEvilImage) + u";");
  EXPECT_EQ(SubKeys(), 1u);
}

// SetUp has prepared the same flagged driver, cloud line and options as for the first test. The
// missing checker is the only difference, so the empty results come from that.
TEST_F(HostStrongModeTest, WithoutTheCheckerLibraryNoCheckRuns) {
  ScanToTheEnd();
  EXPECT_TRUE(host_.verdicts.empty());
  EXPECT_EQ(host_.polls, 0u) << "the package never ran";
  EXPECT_EQ(Recorded(), u"");
  EXPECT_EQ(SubKeys(), 0u);
}

}  // namespace
}  // namespace pellan3::testing
