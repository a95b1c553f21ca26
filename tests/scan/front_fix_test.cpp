// The front fix's repairs, step by step, against a seeded registry, network model and IPsec
// filters: what each step removes and what it leaves.
#include "scan/FrontFix.h"

#include <gtest/gtest.h>

#include "config/BlackWhiteRuleTypes.h"
#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "front_fix_support.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/iphlpapi.h"
#include "winsim/processctl.h"
#include "winsim/regctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kZones[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones";
constexpr char16_t kRoutes[] = u"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes";
constexpr char16_t kCertificates[] = u"Software\\Microsoft\\SystemCertificates\\Root\\Certificates";

class FrontFixTest : public MachineTest {
 protected:
  // The rule lists are process-wide, so each test seeds the one listed server address,
  // 203.0.113.7. Clearing the started processes makes Commands return only what the test itself
  // set off.
  void SetUp() override {
    MachineTest::SetUp();
    Rules().qupipsAddresses = {inet_addr("203.0.113.7")};
    winsim::test::ClearStartedProcesses();
  }
  // Lists, network model and filters outlive a test and are emptied by hand. The base library is
  // unloaded while the machine it was loaded from still stands, hence before the base TearDown.
  void TearDown() override {
    Rules().qupipsAddresses.clear();
    Rules().extraNames.clear();
    winsim::test::SetNetworkModel({});
    winsim::test::SetTransportFilters({});
    BaseLibraryUnload();
    MachineTest::TearDown();
  }
  static CBlackWhiteRuleTypes& Rules() { return CBlackWhiteRuleTypes::Instance(); }
  static std::vector<std::u16string> Commands() {
    std::vector<std::u16string> lines;
    for (const auto& started : winsim::test::StartedProcesses()) lines.push_back(started.commandLine);
    return lines;
  }
  // The library file in both system folders (a 32-bit process reads System32 as SysWOW64).
  void InstallIpsecLibrary(const std::string& image) const {
    WriteHostFile("drive_c/Windows/System32/winipsec.dll", image);
    WriteHostFile("drive_c/Windows/SysWOW64/winipsec.dll", image);
  }
};

TEST_F(FrontFixTest, ZonesNamedBelowTheDigitZeroAreDeleted) {
  // The name's first character decides. The space (0x20), '!' (0x21) and '#' (0x23) come before
  // '0' (0x30), so "#7" goes in spite of its digit. 'Z' (0x5A) comes after it, so Zeta stays
  // although it is no number.
  for (const char16_t* zone : {u"0", u"1", u"2", u"3", u"4", u" hidden", u"#7", u"Zeta", u"!x"})
    ASSERT_TRUE(CreateKey(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\" + zone));
  FrontFix_CleanIeZones();
  for (const char16_t* kept : {u"0", u"1", u"2", u"3", u"4", u"Zeta"})
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\" + kept)) << "";
  for (const char16_t* gone : {u" hidden", u"#7", u"!x"})
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::u16string(kZones) + u"\\" + gone)) ;
}

TEST_F(FrontFixTest, RouteValueNames) {
  // A name is read as destination, mask and rest. The second comma must be there, but the rest
  // after it may be empty, as in the second case.
  struct Case {
    const char16_t* name;
    bool ok;
    const char* destination;
    const char* mask;
  } cases[] = {
      {u"203.0.113.7,255.255.255.255,10.0.0.1,1", true, "203.0.113.7", "255.255.255.255"},
      {u"10.0.0.0,255.0.0.0,", true, "10.0.0.0", "255.0.0.0"},
      {u"203.0.113.7,255.255.255.255", false, nullptr, nullptr},  // no second comma
      {u",255.255.255.255,x", false, nullptr, nullptr},           // destination empty
      {u"10.0.0.0,,x", false, nullptr, nullptr},                  // mask empty
  };
  for (const Case& c : cases) {
    ULONG destination = 0, mask = 0;
    ASSERT_EQ(ParseRouteValueName(c.name, &destination, &mask), c.ok);
    // The two outputs are compared only after a successful parse; a refused name promises nothing
    // about them.
    if (!c.ok) continue;
    EXPECT_EQ(destination, inet_addr(c.destination));
    EXPECT_EQ(mask, inet_addr(c.mask));
  }
}

TEST_F(FrontFixTest, ListedPersistentRoutesAreDeletedThroughRouteExe) {
  // The whole name is 12 + 16 + 9 + 90 = 127 characters long, so it has to be read again with a
  // larger buffer. Cut at 64 characters it would not match the value to delete.
  const std::string longRest(90, '9');  // a name longer than the first 64-character buffer
  ASSERT_TRUE(winsim::test::ImportRegistry(
      "[HKLM\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes]\n"
      "\"198.51.100.1,255.255.255.255,10.0.0.1,1\"=\"\"\n"
      "\"203.0.113.7,255.255.255.255,10.0.0.1," + longRest + "\"=\"\"\n"
      "\"203.0.113.0,255.255.255.0,10.0.0.1,1\"=\"\"\n"
      "\"203.0.113.7,255.255.255.255\"=\"\"\n"));
  FrontFix_CleanPersistentRoutes();
  EXPECT_EQ(Commands(), (std::vector<std::u16string>{u"C:\\Windows\\system32\\route.exe DELETE 203.0.113.7",
                                                     u"C:\\Windows\\system32\\route.exe DELETE 203.0.113.0"}));
  // The values are gone from the registry as well. The last one stays although its destination is
  // listed, because without a second comma its name does not parse.
  EXPECT_EQ(winsim::test::ExportRegistry("HKLM\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes"),
            "[HKLM\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\PersistentRoutes]\n"
            "\"198.51.100.1,255.255.255.255,10.0.0.1,1\"=\"\"\n"
            "\"203.0.113.7,255.255.255.255\"=\"\"\n\n");
}

TEST_F(FrontFixTest, ForwardTable) {
  using winsim::test::NetworkRoute;
  // A route goes when it leads to a listed server or over an interface that has no address. With
  // an address on interface 1 only, the second and third routes go for these two reasons; with no
  // address at all, none of the four stays.
  const std::vector<NetworkRoute> routes = {
      {"0.0.0.0", "0.0.0.0", "192.168.1.1", 1},           // default route on an interface with an address
      {"203.0.113.7", "255.255.255.255", "10.9.9.9", 1},  // to a listed server
      {"10.0.0.0", "255.0.0.0", "10.9.9.9", 2},           // over an interface without an address
      {"198.51.100.0", "255.255.255.0", "192.168.1.1", 1},
  };
  struct Case {
    const char* what;
    std::vector<winsim::test::NetworkAddress> addresses;
    std::vector<std::string> kept;
  } cases[] = {
      {"no IPv4 address at all", {}, {}},
      {"a normal table", {{"192.168.1.10", "255.255.255.0", 1}}, {"0.0.0.0", "198.51.100.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cleaning changes the table, so each case starts from a freshly seeded model.
    winsim::test::NetworkModel model;
    model.routes = routes;
    model.addresses = c.addresses;
    winsim::test::SetNetworkModel(model);
    FrontFix_CleanIpForwardTable();
    std::vector<std::string> kept;
    for (const NetworkRoute& r : winsim::test::CurrentNetworkModel().routes) kept.push_back(r.destination);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(FrontFixTest, ListedAdapterAddressesAreDeletedAfterTheWalk) {
  winsim::test::NetworkModel model;
  // The last number of an address is the context by which it is deleted. The listed address stands
  // on two adapters under 7 and 9, and both must go, which leaves {WAN} with no address; 6 and 11
  // remain.
  model.adapters = {
      {"{LAN}", 1, {{"192.168.1.10", "255.255.255.0", 6}, {"203.0.113.7", "255.255.255.255", 7}}},
      {"{WAN}", 2, {{"203.0.113.7", "255.255.255.255", 9}}},
      {"{WIFI}", 3, {{"10.1.1.1", "255.0.0.0", 11}}},
  };
  winsim::test::SetNetworkModel(model);
  FrontFix_CleanAdapterAddresses();
  std::vector<DWORD> contexts;
  for (const auto& adapter : winsim::test::CurrentNetworkModel().adapters)
    for (const auto& address : adapter.addresses) contexts.push_back(address.context);
  EXPECT_EQ(contexts, (std::vector<DWORD>{6, 11}));
}

TEST_F(FrontFixTest, ListedRootCertificatesOfFortyCharactersAreDeleted) {
  const std::u16string listed1 = u"A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
  const std::u16string listed2 = u"A1B2C3D4E5F60718293A4B5C6D7E8F9012345679";
  // This name is on the list and still stays: a key must be listed and be forty characters long.
  // The two full names differ only in their last digit, so a comparison that stopped early could
  // not tell them apart.
  const std::u16string short39 = listed1.substr(0, 39);
  ASSERT_EQ(listed1.size(), 40u);
  Rules().extraNames = {listed1, listed2, short39};
  const std::u16string other = u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // Two listed keys side by side: collecting before deleting reaches both.
    for (const std::u16string& name : {listed1, listed2, short39, other})
      ASSERT_TRUE(CreateKey(root, std::u16string(kCertificates) + u"\\" + name));
  }
  FrontFix_CleanRootCertificates();
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_FALSE(KeyExists(root, std::u16string(kCertificates) + u"\\" + listed1));
    EXPECT_FALSE(KeyExists(root, std::u16string(kCertificates) + u"\\" + listed2));
    EXPECT_TRUE(KeyExists(root, std::u16string(kCertificates) + u"\\" + short39)) << "39 characters stay";
    EXPECT_TRUE(KeyExists(root, std::u16string(kCertificates) + u"\\" + other));
  }
}

TEST_F(FrontFixTest, IpsecFilters) {
  // Anything loaded earlier is dropped first, so that the load below takes the libraries just
  // installed on this test's machine. The self module and both files must be in place before
  // BaseLibraryLoad.
  BaseLibraryUnload();
  ASSERT_NE(InstallSelfModule(), nullptr);
  ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
  ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
  ASSERT_EQ(BaseLibraryLoad(), 1);
  const std::vector<TRANSPORT_FILTER> filters = {
      Filter(0, "203.0.113.7", "192.168.1.10"),        // destination listed: removed
      Filter(2, "198.51.100.1", "203.0.113.7"),        // dial-up, source listed: removed
      Filter(1, "203.0.113.7", "192.168.1.10"),        // LAN interface only: kept
      Filter(0, "203.0.113.7", "192.168.1.10", 9, 1),  // destination of address type 9: kept
      Filter(0, "198.51.100.1", "192.168.1.10"),       // nothing listed: kept
  };
  // This filter has a listed destination like the first one but lets traffic through both ways, so
  // it is kept.
  TRANSPORT_FILTER passing = Filter(0, "203.0.113.7", "192.168.1.10");
  passing.inboundAction = 1;
  passing.outboundAction = 1;
  // On 5.1.2600 the step runs from revision 2180 on and not at 2179, while 5.2 passes with
  // revision 0. An older library or a missing file leaves the filters alone.
  struct Case {
    const char* what;
    std::string image;  // empty: no library file
    bool cleaned;
  } cases[] = {
      {"5.2", VersionedLibrary(5, 2, 3790, 0), true},
      {"5.1.2600.2180", VersionedLibrary(5, 1, 2600, 2180), true},
      {"5.1.2600.2179", VersionedLibrary(5, 1, 2600, 2179), false},
      {"no file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TRANSPORT_FILTER> seeded = filters;
    seeded.push_back(passing);
    winsim::test::SetTransportFilters(seeded);
    // The cases before this one wrote the library, so it has to be removed from both system
    // folders.
    if (c.image.empty()) {
      for (const char* folder : {"System32", "SysWOW64"})
        std::remove(HostPath(std::string("drive_c/Windows/") + folder + "/winipsec.dll").c_str());
    } else {
      InstallIpsecLibrary(c.image);
    }
    // Each case binds anew, because the decision rests on the library file in place at that
    // moment.
    WinIpsecBinding binding;
    binding.Init();
    FrontFix_CleanIpsecFilters(binding);
    binding.Free();
    const auto left = winsim::test::TransportFilters();
    // Six filters are seeded, the five of the table and the passing one. Two are removed, which
    // leaves 4; without a usable library all 6 remain.
    EXPECT_EQ(left.size(), c.cleaned ? 4u : 6u);
    // A cleaning run asks for the filters at level 1 and then at level 4. When the library is
    // refused, the list is not asked for at all.
    EXPECT_EQ(winsim::test::TransportFilterLevels(), c.cleaned ? (std::vector<DWORD>{1, 4}) : std::vector<DWORD>{});
    if (c.cleaned) {
      for (const TRANSPORT_FILTER& f : left) EXPECT_FALSE(IsFilterToRemove(f));
    }
  }
  SetSelfModule(nullptr);
}

}  // namespace
}  // namespace pellan3::testing
