/*
 * Checks a simulated gethostbyname together with the address text and entry layout that go with
 * it. A test scripts an answer for a host name (addresses, an error, a delay), makes the look-up,
 * and compares the returned entry or the sockets error. Scripts are shared by the threads of the
 * process, while returned entries, address text and error codes belong to the calling thread, so
 * they are read where the call was made. Tests with a sleeping look-up wait until it is pending
 * before they disturb it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/resolverctl.h"
#include "winsim/testctl.h"
#include "winsim/winsock.h"

namespace {

using Clock = std::chrono::steady_clock;

class ResolverTest : public pellan3::testing::MachineTest {
 protected:
  void TearDown() override {
    // Clearing the answers wakes look-ups that still sleep and keeps a script from reaching the
    // next test. It runs before the base class tears down.
    winsim::test::ClearHostAnswers();
    MachineTest::TearDown();
  }
};

// The addresses of a host entry as 32-bit values in network byte order.
std::vector<ULONG> Addresses(const hostent* entry) {
  std::vector<ULONG> out;
  for (char** p = entry->h_addr_list; *p != nullptr; ++p) {
    ULONG value;
    // Copied because the char pointers promise no alignment for a ULONG. Four bytes are taken
    // whatever h_length says, so this suits IPv4 entries.
    std::memcpy(&value, *p, 4);
    out.push_back(value);
  }
  return out;
}

// Waits (bounded) until `count` look-ups sleep in the resolver.
bool WaitForPending(std::size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Waits for the exact number: a higher count keeps it waiting too, until the five seconds are
  // over and it returns false.
  while (winsim::test::PendingHostLookups() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// On Windows the address type and length are 16-bit fields. With 8-byte pointers the offsets are
// 0, 8, 16, 18 and 24, the last after padding; with 4-byte pointers they are 0, 4, 8, 10 and 12.
TEST(HostEntry, HasTheWindowsFieldOrder) {
  EXPECT_EQ(offsetof(hostent, h_name), 0u);
  EXPECT_EQ(offsetof(hostent, h_aliases), sizeof(char*));
  EXPECT_EQ(offsetof(hostent, h_addrtype), 2 * sizeof(char*));
  EXPECT_EQ(offsetof(hostent, h_length), 2 * sizeof(char*) + 2);
  EXPECT_EQ(offsetof(hostent, h_addr_list), 3 * sizeof(char*));
  EXPECT_EQ(sizeof(hostent().h_addrtype), 2u);
  EXPECT_EQ(sizeof(hostent().h_length), 2u);
}

TEST(InetNtoa, WritesDottedTextOfTheNetworkBytes) {
  struct Case {
    const char* text;
  } cases[] = {{"1.2.3.4"}, {"0.0.0.0"}, {"255.255.255.255"}, {"10.200.0.7"}};
  for (const auto& c : cases) {
    in_addr address{};
    address.s_addr = c.text == std::string("255.255.255.255") ? INADDR_NONE : inet_addr(c.text);
    EXPECT_STREQ(inet_ntoa(address), c.text);
  }
}

TEST(InetNtoa, EachThreadHasItsOwnBuffer) {
  in_addr a{};
  a.s_addr = inet_addr("1.1.1.1");
  char* mine = inet_ntoa(a);
  std::thread other([] {
    in_addr b{};
    b.s_addr = inet_addr("9.9.9.9");
    EXPECT_STREQ(inet_ntoa(b), "9.9.9.9");
  });
  // Joined before the check, so the other thread has written its text by the time mine is read
  // again.
  other.join();
  EXPECT_STREQ(mine, "1.1.1.1");
}

TEST_F(ResolverTest, AnswersTheScriptedAddressesInOrder) {
  // The addresses are out of numeric order on purpose, which would reveal sorting, and the zero
  // address would reveal a list cut short at zero.
  const std::vector<ULONG> scripted = {inet_addr("10.0.0.2"), inet_addr("10.0.0.1"), inet_addr("0.0.0.0")};
  winsim::test::SetHostAnswer("Update.Example.Test", scripted);
  winsim::test::ResetCallCounts();
  // The case differs from the scripted name. The look-up ignores that, and h_name keeps the
  // scripted spelling.
  hostent* entry = gethostbyname("update.EXAMPLE.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->h_name, "Update.Example.Test");
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  EXPECT_EQ(entry->h_aliases[0], nullptr);
  EXPECT_EQ(Addresses(entry), scripted);
  EXPECT_EQ(entry->h_addr, entry->h_addr_list[0]);
  EXPECT_EQ(winsim::test::CallCount("gethostbyname"), 1u);
}

// Three ways to fail: a name without a script, a script that carries an error, and a script with
// no addresses, which gives WSANO_DATA.
TEST_F(ResolverTest, FailuresSetTheSocketsError) {
  winsim::test::HostAnswer failing;
  failing.error = WSATRY_AGAIN;
  winsim::test::SetHostAnswer("flaky.test", failing);
  winsim::test::SetHostAnswer("empty.test", std::vector<ULONG>{});
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"unknown.test", WSAHOST_NOT_FOUND}, {"flaky.test", WSATRY_AGAIN}, {"empty.test", WSANO_DATA}};
  for (const auto& c : cases) {
    // Reset on each pass so that the error of the last case cannot satisfy this one.
    WSASetLastError(0);
    EXPECT_EQ(gethostbyname(c.name), nullptr) << c.name;
    EXPECT_EQ(WSAGetLastError(), c.error) << c.name;
  }
}

// A dotted address is answered with itself, and null with the machine's own name and the loopback
// address.
TEST_F(ResolverTest, AddressTextAndNullNeedNoScript) {
  hostent* literal = gethostbyname("192.0.2.5");
  ASSERT_NE(literal, nullptr);
  EXPECT_EQ(Addresses(literal), std::vector<ULONG>{inet_addr("192.0.2.5")});
  hostent* local = gethostbyname(nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->h_name, "PELLAN-PC");
  EXPECT_EQ(Addresses(local), std::vector<ULONG>{inet_addr("127.0.0.1")});
}

TEST_F(ResolverTest, OtherFamiliesAndAliasesAreReported) {
  winsim::test::HostAnswer answer;
  answer.addresses = {inet_addr("1.2.3.4")};
  answer.addressType = AF_INET6;
  answer.aliases = {"alias.test"};
  winsim::test::SetHostAnswer("six.test", answer);
  hostent* entry = gethostbyname("six.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET6);
  EXPECT_EQ(entry->h_length, 16);
  EXPECT_STREQ(entry->h_aliases[0], "alias.test");
  EXPECT_EQ(entry->h_aliases[1], nullptr);
  // The other twelve bytes are zero: the four scripted bytes come first and the rest of a 16-byte
  // address is filled up.
  const unsigned char expected[16] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(entry->h_addr_list[0], expected, 16), 0);
}

TEST_F(ResolverTest, InjectedFaultFailsTheLookUp) {
  winsim::test::SetHostAnswer("host.test", {inet_addr("1.2.3.4")});
  // The fault goes before the scripted answer and is used up by one call, so the second look-up
  // succeeds.
  winsim::test::InjectFault("gethostbyname", WSANO_RECOVERY);
  EXPECT_EQ(gethostbyname("host.test"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_RECOVERY);
  EXPECT_NE(gethostbyname("host.test"), nullptr);
}

TEST_F(ResolverTest, EntriesLiveInTheCallingThread) {
  winsim::test::SetHostAnswer("one.test", {inet_addr("1.1.1.1")});
  winsim::test::SetHostAnswer("two.test", {inet_addr("2.2.2.2")});
  hostent* mine = gethostbyname("one.test");
  ASSERT_NE(mine, nullptr);
  // A second look-up in another thread must not overwrite the entry that mine points to.
  std::thread other([] { EXPECT_NE(gethostbyname("two.test"), nullptr); });
  other.join();
  EXPECT_STREQ(mine->h_name, "one.test");
  EXPECT_EQ(Addresses(mine), std::vector<ULONG>{inet_addr("1.1.1.1")});
}

TEST_F(ResolverTest, DelayIsHonoured) {
  winsim::test::SetHostAnswer("slow.test", {inet_addr("5.6.7.8")}, 150);
  const auto start = Clock::now();
  hostent* entry = gethostbyname("slow.test");
  const auto elapsed = Clock::now() - start;
  ASSERT_NE(entry, nullptr);
  // Only the lower bound is checked, as a busy host may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_EQ(Addresses(entry), std::vector<ULONG>{inet_addr("5.6.7.8")});
  EXPECT_EQ(winsim::test::PendingHostLookups(), 0u);
}

TEST_F(ResolverTest, ClearingWakesWaitingLookUps) {
  winsim::test::SetHostAnswer("stuck.test", {inet_addr("5.6.7.8")}, 60000);
  // Starts as a pointer that is not null, so the null checked at the end must come from the call.
  hostent* result = reinterpret_cast<hostent*>(1);
  int error = 0;
  std::thread worker([&] {
    result = gethostbyname("stuck.test");
    // The error is kept per thread and has to be fetched inside the worker.
    error = WSAGetLastError();
  });
  // Without this wait the answers might be cleared before the look-up begins, and it would fail
  // without having slept.
  ASSERT_TRUE(WaitForPending(1));
  const auto start = Clock::now();
  winsim::test::ClearHostAnswers();
  worker.join();
  // Far below the scripted 60 seconds, so the worker was woken and did not sleep to the end.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(error, WSAHOST_NOT_FOUND);
  EXPECT_EQ(winsim::test::PendingHostLookups(), 0u);
}

TEST_F(ResolverTest, AnotherMachineForgetsTheScriptAndWakesWaiters) {
  winsim::test::SetHostAnswer("stuck.test", {inet_addr("5.6.7.8")}, 60000);
  hostent* result = reinterpret_cast<hostent*>(1);
  std::thread worker([&] { result = gethostbyname("stuck.test"); });
  ASSERT_TRUE(WaitForPending(1));
  pellan3::testing::TempDir other;
  // Creating a machine drops the scripts of the last one. The sleeping look-up returns null, and a
  // new one for the same name finds nothing.
  ASSERT_TRUE(winsim::test::CreateMachine(other.path()));
  worker.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(gethostbyname("stuck.test"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

}  // namespace
