// Host look-up with a bounded wait, the server and domain look-ups built on it, the trusted
// address lists (configured addresses, the listing rule with masks) and the block handed to the
// self-protection device.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/BuiltInServerHosts.h"
#include "config/HostLookup.h"
#include "config/UrlHost.h"
#include "config/ServerUrls.h"
#include "config/network_test_support.h"
#include "winsim/resolverctl.h"
#include "winsim/selfprotect.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"
#include "winsim/winsock.h"

namespace pellan3::testing {
namespace {

ULONG Address(const char* text) { return inet_addr(text); }

class AddressListTest : public NetworkConfigTest {
 protected:
  void SetUp() override {
    NetworkConfigTest::SetUp();
    winsim::test::ClearSelfProtectionAddressBlocks();
  }
  void TearDown() override {
    winsim::test::SetSelfProtectionPresent(true);
    winsim::test::SetSelfProtectionRefuses(false);
    NetworkConfigTest::TearDown();
  }
  // The address block's 20 words as sent.
  static std::vector<ULONG> Words(const std::vector<BYTE>& block) {
    std::vector<ULONG> words(block.size() / sizeof(ULONG));
    std::memcpy(words.data(), block.data(), words.size() * sizeof(ULONG));
    return words;
  }
  CBlackWhiteRuleTypes config_;
};

TEST_F(AddressListTest, QupipsTextsBecomeAddresses) {
  config_.qupipsTexts = {u"10.1.2.3", u"10.1.2.3", u"192.168.0.1", u"not an address"};
  config_.qupipsAddresses = {Address("1.1.1.1")};  // rebuilt, not added to
  config_.LoadQupipsAddresses();
  // An invalid text inserts what inet_addr answers for it.
  EXPECT_EQ(config_.qupipsAddresses, (std::set<ULONG>{Address("10.1.2.3"), Address("192.168.0.1"), INADDR_NONE}));
}

struct ListedCase {
  const char* address;
  const char* mask;
  int expected;
};

TEST_F(AddressListTest, ListingRuleWithMasks) {
  config_.resolvedServerAddresses = {Address("203.0.113.7")};
  config_.qupipsAddresses = {Address("0.0.0.0"), Address("198.51.100.20")};
  const ListedCase cases[] = {
      {"203.0.113.7", "255.255.255.255", 1},
      {"203.0.113.8", "255.255.255.255", 0},
      {"203.0.113.0", "255.255.255.0", 1},   // a route to the server's network
      {"198.51.100.0", "255.255.255.0", 1},  // the configured list counts too
      {"198.51.101.0", "255.255.255.0", 0},
      {"203.0.113.7", "0.0.0.0", 0},         // mask 0 never lists
      // The half-space routes are never listed, even with 0.0.0.0 configured.
      {"0.0.0.0", "128.0.0.0", 0},
      {"128.0.0.0", "128.0.0.0", 0},
      {"0.0.0.0", "192.0.0.0", 1},  // a quarter of the space is another matter
  };
  for (const ListedCase& c : cases)
    EXPECT_EQ(config_.IsAddressListed(Address(c.address), Address(c.mask)), c.expected) << c.address << "/" << c.mask;
}

TEST_F(AddressListTest, IpTextListing) {
  config_.qupipsAddresses = {Address("198.51.100.20")};
  EXPECT_EQ(config_.IsIpListed(u"198.51.100.20"), 1);
  EXPECT_EQ(config_.IsIpListed(u"198.51.100.21"), 0);
  EXPECT_EQ(config_.IsIpListed(nullptr), 0);
}

TEST_F(AddressListTest, SelfProtectionGetsServersThenConfiguredAddresses) {
  config_.resolvedServerAddresses = {Address("203.0.113.9"), Address("203.0.113.7")};
  config_.qupipsAddresses = {Address("198.51.100.20")};
  config_.QuerySelfProtectionDevice();
  std::vector<std::vector<BYTE>> blocks = winsim::test::SelfProtectionAddressBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].size(), 80u);
  std::vector<ULONG> expected(20, 0);
  // Each set in its own order (ascending 32-bit values as stored).
  std::set<ULONG> servers = config_.resolvedServerAddresses;
  std::copy(servers.begin(), servers.end(), expected.begin());
  expected[2] = Address("198.51.100.20");
  EXPECT_EQ(Words(blocks[0]), expected);
}

TEST_F(AddressListTest, SelfProtectionBlockHoldsTwentyAddressesAtMost) {
  for (ULONG i = 1; i <= 15; ++i) config_.resolvedServerAddresses.insert(htonl(0x0A000000u + i));
  for (ULONG i = 1; i <= 15; ++i) config_.qupipsAddresses.insert(htonl(0xC0A80000u + i));
  config_.QuerySelfProtectionDevice();
  std::vector<std::vector<BYTE>> blocks = winsim::test::SelfProtectionAddressBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  std::vector<ULONG> words = Words(blocks[0]);
  ASSERT_EQ(words.size(), 20u);
  EXPECT_EQ(words[14], htonl(0x0A00000Fu));
  EXPECT_EQ(words[15], *config_.qupipsAddresses.begin());
  EXPECT_EQ(words[19], *std::next(config_.qupipsAddresses.begin(), 4));
}

TEST_F(AddressListTest, AbsentDeviceIsSilent) {
  config_.qupipsAddresses = {Address("198.51.100.20")};
  winsim::test::SetSelfProtectionPresent(false);
  config_.QuerySelfProtectionDevice();
  EXPECT_TRUE(winsim::test::SelfProtectionAddressBlocks().empty());
}

using Clock = std::chrono::steady_clock;

class HostLookupTest : public NetworkConfigTest {
 protected:
  void SetUp() override {
    NetworkConfigTest::SetUp();
    CServerUrls::ResetForTesting();
    pellan3::testing::ResetHostLookupPin();
  }
  void TearDown() override {
    // Wake any worker still waiting in the resolver and let it finish with its context.
    winsim::test::ClearHostAnswers();
    WaitForIdleResolver();
    CServerUrls::ResetForTesting();
    NetworkConfigTest::TearDown();
  }
  static void WaitForIdleResolver() {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (winsim::test::PendingHostLookups() != 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker's last steps
  }
  // The localisation and utility libraries in the suite folder, and a "dsurls.dat" whose only
  // URL is "conf1" = `conf1Url`: the URL table's flag is then set.
  void InstallUrlTable(const std::string& conf1Url) const {
    winsim::test::SetMachineSetting("i18n", "language", "1033");
    ASSERT_FALSE(InstallSuiteFile("i18n.dll", kSuiteFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("Zorutil.dll", kSuiteFolder).empty());
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/i18n/1033/deepscan/dsurls.dat",
                  "<URLs><deepscan><conf1>" + conf1Url + "</conf1></deepscan></URLs>");
  }
  static long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  CBlackWhiteRuleTypes config_;
};

TEST_F(HostLookupTest, AnswersAddDistinctNonZeroAddresses) {
  winsim::test::SetHostAnswer("a.test", {Address("10.0.0.1"), Address("0.0.0.0"), Address("10.0.0.2"),
                                         Address("10.0.0.1")});
  std::set<ULONG> found = {Address("10.9.9.9")};
  EXPECT_EQ(ResolveHostWithTimeout("a.test", &found), 1);
  EXPECT_EQ(found, (std::set<ULONG>{Address("10.0.0.1"), Address("10.0.0.2"), Address("10.9.9.9")}));
}

TEST_F(HostLookupTest, FailedLookupsAnswerZeroAndAddNothing) {
  winsim::test::SetHostAnswer("zero.test", {Address("0.0.0.0")});
  winsim::test::HostAnswer v6;
  v6.addresses = {Address("10.0.0.1")};
  v6.addressType = AF_INET6;
  winsim::test::SetHostAnswer("v6.test", v6);
  winsim::test::HostAnswer failing;
  failing.error = WSATRY_AGAIN;
  winsim::test::SetHostAnswer("again.test", failing);
  for (const char* name : {"unknown.test", "zero.test", "v6.test", "again.test"}) {
    std::set<ULONG> found;
    EXPECT_EQ(ResolveHostWithTimeout(name, &found), 0) << name;
    EXPECT_TRUE(found.empty()) << name;
  }
  std::set<ULONG> found;
  EXPECT_EQ(ResolveHostWithTimeout(nullptr, &found), 0);
}

TEST_F(HostLookupTest, SlowAnswerWithinTheWaitCounts) {
  winsim::test::SetHostAnswer("slow.test", {Address("10.0.0.5")}, 300);
  std::set<ULONG> found;
  EXPECT_EQ(ResolveHostWithTimeout("slow.test", &found), 1);
  EXPECT_EQ(found, (std::set<ULONG>{Address("10.0.0.5")}));
}

TEST_F(HostLookupTest, TimeOutAnswersZeroAndLeavesTheWorkerRunning) {
  winsim::test::SetHostAnswer("late.test", {Address("10.0.0.7")}, 2600);
  winsim::test::ResetCallCounts();
  std::set<ULONG> found;
  const auto start = Clock::now();
  EXPECT_EQ(ResolveHostWithTimeout("late.test", &found), 0);
  const long long waited = MillisecondsSince(start);
  EXPECT_GE(waited, 1900);
  EXPECT_LT(waited, 2500);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(winsim::test::PendingHostLookups(), 1u);
  // The first time-out keeps the library mapped by loading it once more; later ones do not.
  EXPECT_EQ(winsim::test::CallCount("LoadLibraryW"), 1u);
  // The worker answers after the caller gave up: nothing reaches the caller's set.
  WaitForIdleResolver();
  EXPECT_TRUE(found.empty());
  winsim::test::SetHostAnswer("late.test", {Address("10.0.0.7")}, 2300);
  EXPECT_EQ(ResolveHostWithTimeout("late.test", &found), 0);
  EXPECT_EQ(winsim::test::CallCount("LoadLibraryW"), 1u);
}

TEST_F(HostLookupTest, ServerHostsResolveUntilTheFirstFailure) {
  winsim::test::SetHostAnswer("s1.test", {Address("10.0.1.1"), Address("10.0.1.2")});
  winsim::test::SetHostAnswer("s2.test", {Address("10.0.1.2"), Address("10.0.1.3")});
  winsim::test::SetHostAnswer("s3.test", {Address("10.0.1.9")});
  config_.serverHostNames = {u"s1.test", u"s2.test", u"missing.test", u"s3.test"};
  config_.resolvedServerAddresses = {Address("1.2.3.4")};  // emptied first
  EXPECT_EQ(config_.CheckServerHostResolution(), 3);
  EXPECT_EQ(config_.resolvedServerAddresses,
            (std::set<ULONG>{Address("10.0.1.1"), Address("10.0.1.2"), Address("10.0.1.3")}));
  EXPECT_EQ(config_.serverHostNames.size(), 4u);  // a configured list is kept
}

TEST_F(HostLookupTest, BuiltInServerHostsWithoutTheUrlTable) {
  // No localisation library: the URL table's flag is 0.
  ASSERT_EQ(CServerUrls::Instance().GetFlag(), 0);
  ULONG next = 0x0A000200u;  // 10.0.2.0 upward
  for (const char16_t* host : kBuiltInServerHosts)
    winsim::test::SetHostAnswer(winsim::Utf16ToUtf8(host), {htonl(next++)});
  EXPECT_EQ(config_.CheckServerHostResolution(), 5);
  EXPECT_EQ(config_.serverHostNames,
            std::vector<std::u16string>(std::begin(kBuiltInServerHosts), std::end(kBuiltInServerHosts)));
  EXPECT_EQ(config_.IsIpListed(u"10.0.2.4"), 1);
}

// With the localisation library the URL table's flag is set: the host of its "conf1" URL is
// resolved (twice) in place of the built-in hosts.
TEST_F(HostLookupTest, ServerHostFromTheUrlTable) {
  InstallUrlTable("https://conf1.urls.test/getconf.php");
  ASSERT_NE(CServerUrls::Instance().GetFlag(), 0);
  winsim::test::SetHostAnswer("conf1.urls.test", {Address("10.0.3.1"), Address("10.0.3.2")});
  EXPECT_EQ(config_.CheckServerHostResolution(), 2);
  EXPECT_EQ(config_.serverHostNames, (std::vector<std::u16string>{u"conf1.urls.test", u"conf1.urls.test"}));
}

TEST_F(HostLookupTest, UrlTableWithoutAServerUrlGivesNoHosts) {
  InstallUrlTable("");
  ASSERT_NE(CServerUrls::Instance().GetFlag(), 0);
  EXPECT_EQ(config_.CheckServerHostResolution(), 0);
  EXPECT_TRUE(config_.serverHostNames.empty());
}

TEST_F(HostLookupTest, DomainsToAddressTexts) {
  std::vector<std::u16string> names = {u"kept"};
  std::vector<std::u16string> texts = {u"kept"};
  EXPECT_EQ(config_.ResolveHostListToText(&names, &texts), 0);  // no domains: lists untouched
  EXPECT_EQ(names.size(), 1u);

  // Stored values in ascending order: 9.0.0.1 is 0x01000009, 1.0.0.3 is 0x03000001.
  winsim::test::SetHostAnswer("two.test", {Address("1.0.0.3"), Address("9.0.0.1")});
  winsim::test::SetHostAnswer("late.test", {Address("10.0.0.7")}, 2500);
  config_.cdomainNames = {u"two.test", u"nowhere.test", u"late.test"};
  EXPECT_EQ(config_.ResolveHostListToText(&names, &texts), 4);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"two.test", u"nowhere.test", u"late.test"}));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"kept", u"9.0.0.1,1.0.0.3", u"0.0.0.0", u"0.0.0.0"}));
}

}  // namespace
}  // namespace pellan3::testing
