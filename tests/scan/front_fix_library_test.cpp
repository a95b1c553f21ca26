// The front fix as a host runs it through pellan3.dll's "EngFrontFix": the listed routes, zones
// and IPsec filters are cleaned once per process, and a second caller waits for the first run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "front_fix_support.h"
#include "scan/library_host.h"
#include "winsim/iphlpapi.h"
#include "winsim/processctl.h"
#include "winsim/regctl.h"
#include "winsim/resolverctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kZones[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones";
constexpr char kRoutesKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes";
constexpr char kServer[] = "203.0.113.7";

class FrontFixLibraryTest : public LibraryHostTest {
 protected:
  void SetUp() override {
    LibraryHostTest::SetUp();
    // The suite's server hosts resolve to one address.
    for (const char* host : {"cloud1.pellan3.example", "cloud2.pellan3.example", "query.pellan3.example",
                             "update.pellan3.example", "report.pellan3.example"})
      winsim::test::SetHostAnswer(host, {inet_addr(kServer)});
    ASSERT_TRUE(CreateKey(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\0"));
    ASSERT_TRUE(CreateKey(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\ hidden"));
    ASSERT_TRUE(winsim::test::ImportRegistry(std::string("[") + kRoutesKey + "]\n\"" + kServer +
                                             ",255.255.255.255,10.0.0.1,1\"=\"\"\n\"198.51.100.1,255.255.255.255,10.0.0.1,1\"=\"\"\n"));
    winsim::test::NetworkModel model;
    model.routes = {{kServer, "255.255.255.255", "192.168.1.1", 1}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 1}};
    model.addresses = {{"192.168.1.10", "255.255.255.0", 1}};
    model.adapters = {{"{LAN}", 1, {{"192.168.1.10", "255.255.255.0", 6}, {kServer, "255.255.255.255", 7}}}};
    winsim::test::SetNetworkModel(model);
    winsim::test::SetTransportFilters({Filter(0, kServer, "192.168.1.10"), Filter(0, "198.51.100.1", "192.168.1.10")});
    const std::string ipsec = VersionedLibrary(5, 2, 3790, 0);
    WriteHostFile("drive_c/Windows/System32/winipsec.dll", ipsec);
    WriteHostFile("drive_c/Windows/SysWOW64/winipsec.dll", ipsec);
    winsim::test::ClearStartedProcesses();
  }
  void TearDown() override {
    winsim::test::SetProgramBehaviour(u"route.exe", 0, 0);
    winsim::test::SetNetworkModel({});
    winsim::test::SetTransportFilters({});
    winsim::test::ClearHostAnswers();
    LibraryHostTest::TearDown();
  }
  static std::size_t RouteRuns() {
    std::size_t runs = 0;
    for (const auto& started : winsim::test::StartedProcesses())
      runs += started.commandLine == u"C:\\Windows\\system32\\route.exe DELETE 203.0.113.7" ? 1 : 0;
    return runs;
  }
};

TEST_F(FrontFixLibraryTest, RunsOnceAndASecondCallerWaitsForTheFirstRun) {
  Load();
  // route.exe takes a while, so the second caller comes while the first run is in it.
  winsim::test::SetProgramBehaviour(u"route.exe", 400, 0);
  std::thread first([&] { engFrontFix_(); });
  while (winsim::test::StartedProcesses().empty()) std::this_thread::yield();
  engFrontFix_();
  // The second call returned: the first run has ended.
  EXPECT_EQ(winsim::test::ExportRegistry(kRoutesKey),
            std::string("[") + kRoutesKey + "]\n\"198.51.100.1,255.255.255.255,10.0.0.1,1\"=\"\"\n\n");
  first.join();

  EXPECT_EQ(RouteRuns(), 1u);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\0"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\ hidden"));
  const winsim::test::NetworkModel after = winsim::test::CurrentNetworkModel();
  ASSERT_EQ(after.routes.size(), 1u);
  EXPECT_EQ(after.routes[0].destination, "0.0.0.0");
  ASSERT_EQ(after.adapters.size(), 1u);
  ASSERT_EQ(after.adapters[0].addresses.size(), 1u);
  EXPECT_EQ(after.adapters[0].addresses[0].context, 6u);
  const auto filters = winsim::test::TransportFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].destAddress, inet_addr("198.51.100.1"));

  // Later calls in the same process repair nothing again.
  winsim::test::SetTransportFilters({Filter(0, kServer, "192.168.1.10")});
  engFrontFix_();
  EXPECT_EQ(RouteRuns(), 1u);
  EXPECT_EQ(winsim::test::TransportFilters().size(), 1u);
}

// Windows XP with service pack 1: the IPsec step is left out, the others run.
class FrontFixOnXpSp1Test : public FrontFixLibraryTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "os.major", "5"}, {"machine", "os.minor", "1"}, {"machine", "os.build", "2600"},
            {"machine", "os.spmajor", "1"}, {"machine", "os.csdversion", "Service Pack 1"}};
  }
};

TEST_F(FrontFixOnXpSp1Test, NoIpsecFilterIsTouched) {
  Load();
  engFrontFix_();
  EXPECT_EQ(RouteRuns(), 1u);
  EXPECT_EQ(winsim::test::TransportFilters().size(), 2u);
  EXPECT_TRUE(winsim::test::TransportFilterLevels().empty());
}

}  // namespace
}  // namespace pellan3::testing
