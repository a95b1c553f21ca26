// The dial-up connections' DNS servers through the remote access pseudo-module: which
// connections are read, what a write changes and what it refuses.
#include "dnsprotect/RasConn.h"

#include <gtest/gtest.h>

#include "support/machine_fixture.h"
#include "winsim/modulectl.h"
#include "winsim/ras.h"

namespace pellan3::testing {
namespace {

using winsim::test::DialUpConnection;

// The last argument defaults to connected, so a test names only its idle entries. With options 0
// an entry has no servers of its own, even when dns is filled in.
DialUpConnection Connection(const char16_t* name, const char16_t* address, DWORD options, RASIPADDR dns,
                            RASIPADDR dnsAlt, bool connected = true) {
  DialUpConnection c;
  c.entryName = name;
  c.ipAddress = address;
  c.options = options;
  c.dns = dns;
  c.dnsAlt = dnsAlt;
  c.connected = connected;
  return c;
}

class RasConnTest : public MachineTest {
 protected:
  // The connection list and the hidden module entries live in winsim, not in the fixture. Left in
  // place they would reach the next test, where a hidden RAS entry makes the binding fail.
  void TearDown() override {
    winsim::test::SetDialUpConnections({});
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
};

TEST_F(RasConnTest, ReadsConnectedEntriesWithTheirOwnServers) {
  winsim::test::SetDialUpConnections({
      Connection(u"adsl", u"10.64.1.2", RASEO_SpecificNameServers, {6, 6, 6, 6}, {8, 8, 4, 4}),
      Connection(u"idle", u"10.64.1.3", RASEO_SpecificNameServers, {1, 1, 1, 1}, {}, false),
      Connection(u"zeros", u"10.64.1.4", RASEO_SpecificNameServers, {}, {}),
      Connection(u"provider", u"10.64.1.5", 0, {9, 9, 9, 9}, {}),
  });
  CRasConn ras;
  // The count includes the idle entry, so indexes 0 to 3 follow the list above and index 4, tried
  // at the end, is the first one out of range.
  ASSERT_EQ(ras.RefreshConnections(), 4);

  // One record serves all the reads, so the later checks also show that old values do not linger:
  // connected was true after index 0 and has to be false after the skipped index 1.
  DialUpDnsRecord record;
  ASSERT_TRUE(ras.GetDnsServers(0, &record));
  EXPECT_TRUE(record.connected);
  EXPECT_TRUE(record.hasServers);
  EXPECT_EQ(record.connectionAddress, u"10.64.1.2");
  EXPECT_EQ(record.firstServer, u"6.6.6.6");
  EXPECT_EQ(record.secondServer, u"8.8.4.4");

  EXPECT_FALSE(ras.GetDnsServers(1, &record)) << "a connection not in the connected state is skipped";
  EXPECT_FALSE(record.connected);

  ASSERT_TRUE(ras.GetDnsServers(2, &record));
  EXPECT_FALSE(record.hasServers) << "both servers 0.0.0.0";

  ASSERT_TRUE(ras.GetDnsServers(3, &record)) << "an entry without servers of its own still reads";
  EXPECT_FALSE(record.hasServers);
  EXPECT_TRUE(record.firstServer.empty());

  EXPECT_TRUE(ras.IsConnectedAddress(u"10.64.1.2"));
  EXPECT_FALSE(ras.IsConnectedAddress(u"10.64.1.3"));
  EXPECT_FALSE(ras.GetDnsServers(4, &record));
}

TEST_F(RasConnTest, GrowsTheEnumerationBufferForManyConnections) {
  std::vector<DialUpConnection> many;
  for (int i = 0; i < 5; ++i) many.push_back(Connection(u"line", u"10.0.0.1", 0, {}, {}));
  // The names run from linea to linee, so the five entries stay distinct although they share one
  // address.
  for (int i = 0; i < 5; ++i) many[i].entryName += static_cast<char16_t>(u'a' + i);
  winsim::test::SetDialUpConnections(many);
  CRasConn ras;
  EXPECT_EQ(ras.RefreshConnections(), 5);
}

TEST_F(RasConnTest, BindingNeedsAllFiveEntries) {
  // The hidden entry is needed only for writing, yet reading fails too: the binding is all or
  // nothing, and RefreshConnections answers -1 instead of a count.
  winsim::test::SetModuleEntryHidden("RASAPI32.DLL", "RasSetEntryPropertiesW", true);
  CRasConn ras;
  EXPECT_EQ(ras.RefreshConnections(), -1);
  EXPECT_FALSE(ras.SetDnsServers(u"10.0.0.1", u"1.2.3.4", u""));
}

TEST_F(RasConnTest, WriteKeepsPasswordOptionsAndChangesOnlyTheServers) {
  const DWORD passwordOptions = RASEO_RequireEncryptedPw | RASEO_RequireMsEncryptedPw;
  // Both entries have the same address and the idle one comes first, so a write that matched on
  // the address alone would land in the wrong entry.
  winsim::test::SetDialUpConnections({
      Connection(u"idle", u"10.64.1.2", passwordOptions, {5, 5, 5, 5}, {}, false),
      Connection(u"adsl", u"10.64.1.2", passwordOptions, {6, 6, 6, 6}, {7, 7, 7, 7}),
  });
  CRasConn ras;
  ASSERT_EQ(ras.RefreshConnections(), 2);
  ASSERT_TRUE(ras.SetDnsServers(u"10.64.1.2", u"223.5.5.5", u""));
  const auto after = winsim::test::DialUpConnections();
  EXPECT_EQ(after[0].dns.a, 5) << "the disconnected entry is never written";
  EXPECT_EQ(after[1].options, passwordOptions | RASEO_SpecificNameServers);
  EXPECT_EQ((after[1].dns.a << 24) | (after[1].dns.b << 16) | (after[1].dns.c << 8) | after[1].dns.d,
            (223u << 24) | (5u << 16) | (5u << 8) | 5u);
  EXPECT_EQ(after[1].dnsAlt.a, 7) << "an empty second server leaves the second address";
}

TEST_F(RasConnTest, WriteRefusesWhatItCannotPlace) {
  winsim::test::SetDialUpConnections({Connection(u"adsl", u"10.64.1.2", 0, {6, 6, 6, 6}, {})});
  CRasConn ras;
  ASSERT_EQ(ras.RefreshConnections(), 1);
  struct Case {
    const char16_t* address;
    const char16_t* first;
    const char16_t* second;
  } cases[] = {
      {u"10.64.9.9", u"1.2.3.4", u""},   // no connected connection has that address
      {u"", u"1.2.3.4", u""},            // no connection address
      {u"10.64.1.2", u"1.2.3.300", u""}, // a number above 255 is never cut to its low byte
      {u"10.64.1.2", u"1.2.3", u""},
      {u"10.64.1.2", u"1.2.3.4", u"dns.example"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ras.SetDnsServers(c.address, c.first, c.second)) << std::string(c.first, c.first + 1);
  }
  // This covers all five cases together. The last one has a usable first server, so its bad second
  // server has to be found before the entry is touched.
  EXPECT_EQ(winsim::test::DialUpEntryWrites(), 0u);
  EXPECT_EQ(winsim::test::DialUpConnections()[0].dns.a, 6);
}

// The text has to match exactly: a leading space is not trimmed, and 1.2.3.0004 is refused
// although its last number is only 4, so the number of digits counts as well as the value.
TEST(DottedAddressTest, AcceptsOnlyFourNumbersUpTo255) {
  struct Case {
    const char16_t* text;
    bool ok;
    RASIPADDR address;
  } cases[] = {
      {u"0.0.0.0", true, {0, 0, 0, 0}},       {u"255.254.1.10", true, {255, 254, 1, 10}},
      {u"256.1.1.1", false, {}},              {u"1.2.3", false, {}},
      {u"1.2.3.4.5", false, {}},              {u" 1.2.3.4", false, {}},
      {u"1..3.4", false, {}},                 {u"1.2.3.0004", false, {}},
      {u"a.b.c.d", false, {}},                {u"", false, {}},
  };
  for (const Case& c : cases) {
    RASIPADDR address{};
    ASSERT_EQ(ParseDottedAddress(c.text, &address), c.ok);
    // Refused texts are checked for the result alone; what the parser leaves in the address then
    // is not laid down here.
    if (c.ok) {
      EXPECT_EQ(address.a, c.address.a);
      EXPECT_EQ(address.b, c.address.b);
      EXPECT_EQ(address.c, c.address.c);
      EXPECT_EQ(address.d, c.address.d);
    }
  }
}

}  // namespace
}  // namespace pellan3::testing
