// The local notification client through pellan3.dll's slot 42, against a test server on the
// service's endpoint: no server, an answer of 0 or 1, a server slower than the 3000 ms wait, the
// null text, and two callers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scan/RpcNotifyClient.h"
#include "scan/library_host.h"
#include "winsim/rpc.h"

namespace pellan3::testing {
namespace {

using Clock = std::chrono::steady_clock;

class RpcNotifyTest : public LibraryHostTest {
 protected:
  void SetUp() override {
    LibraryHostTest::SetUp();
    table_ = InitTable();
    notify_ = Slot<EngLibRpcNotifyFn>(table_, ENGLIB_SLOT_RPC_NOTIFY);
    ASSERT_NE(notify_, nullptr);
  }
  static long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  EngLibFunctionTable table_{};
  EngLibRpcNotifyFn notify_ = nullptr;
};

TEST_F(RpcNotifyTest, NoServerAnswersZeroAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(notify_(1, 2, u"x"), 0u);
  EXPECT_LT(MillisecondsSince(start), 1000);
}

TEST_F(RpcNotifyTest, TheServiceAcceptsWithZeroAndTheCallCarriesItsArguments) {
  struct Case {
    int32_t answer;
    uint32_t expected;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
    winsim::test::RpcTestServer server(kRpcNotifyEndpoint, c.answer, 0);
    ASSERT_TRUE(server.Listening());
    EXPECT_EQ(notify_(7, 0xFFFFFFFFu, u"hello"), c.expected) << c.answer;
    const auto received = server.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].interfaceId, kRpcNotifyInterface);
    EXPECT_EQ(received[0].operation, 2);
    EXPECT_EQ(received[0].value1, 7);
    EXPECT_EQ(received[0].value2, -1);
    EXPECT_EQ(received[0].text, u"hello");
  }
}

TEST_F(RpcNotifyTest, ANullTextArrivesAsDs) {
  winsim::test::RpcTestServer server(kRpcNotifyEndpoint, 0, 0);
  EXPECT_EQ(notify_(0, 0, nullptr), 1u);
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(server.Received()[0].text, u"ds");
}

TEST_F(RpcNotifyTest, AServiceSlowerThanTheWaitIsCancelledAfterAboutThreeSeconds) {
  winsim::test::RpcTestServer server(kRpcNotifyEndpoint, 0, 5000);
  const auto start = Clock::now();
  EXPECT_EQ(notify_(1, 1, u"slow"), 0u);
  const long long took = MillisecondsSince(start);
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 4500);  // the cancel ends the call locally, not at the server's answer
}

TEST_F(RpcNotifyTest, TwoCallersAreSerialised) {
  winsim::test::RpcTestServer server(kRpcNotifyEndpoint, 0, 300);
  uint32_t first = 9;
  uint32_t second = 9;
  std::thread a([&] { first = notify_(1, 0, u"a"); });
  std::thread b([&] { second = notify_(2, 0, u"b"); });
  a.join();
  b.join();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(server.Received().size(), 2u);
  EXPECT_EQ(server.MostAtOnce(), 1);  // the second call began only after the first ended
}

}  // namespace
}  // namespace pellan3::testing
