// Host messages: the progress throttle across a tick wrap, the per-message switches, the FindItem
// fast path while paused (and the gate holding every other delivery), the strong-mode stop flag,
// and the events engines raise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "scan/controller_doubles.h"
#include "support/enumerator_double.h"
#include "winsim/timectl.h"

namespace pellan3::testing {
namespace {

class HostMessagesTest : public ControllerTest {
 protected:
  void TearDown() override {
    winsim::test::ResetClock();
    ControllerTest::TearDown();
  }
};

TEST_F(HostMessagesTest, ProgressIsThrottledAcrossATickWrap) {
  HostRecorder host;
  Record(host);
  // 64 ms before the 32-bit tick count wraps.
  winsim::test::SetTickCount(0xFFFFFFC0ull);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_PROGRESS, 0, 1, TRUE), host.answer);
  winsim::test::AdvanceTickCount(50);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_PROGRESS, 0, 2, TRUE), 1u);  // 50 ms: throttled
  winsim::test::AdvanceTickCount(50);  // the count wrapped; 100 ms since the last delivery
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_PROGRESS, 0, 3, TRUE), host.answer);
  ASSERT_EQ(host.Count(), 2u);
  EXPECT_EQ(host.messages[0].lparam, 1);
  EXPECT_EQ(host.messages[1].lparam, 3);
}

struct SwitchCase {
  const char16_t* enable;  // "generic.cbmsg.enable" value, null: the defaults
  DWORD message;
  DWORD expected;  // 1 when switched off, else the host's answer (7)
};

TEST_F(HostMessagesTest, MessageSwitches) {
  HostRecorder host;
  Record(host);
  const SwitchCase cases[] = {
      {nullptr, ENGLIB_MSG_ONE_ENGINE_FINISH, 1},  // OneEngFinish 0
      {nullptr, ENGLIB_MSG_ITEM_FINISH, 7},        // ItemFinish 1
      {nullptr, ENGLIB_MSG_QUERY_NOTICE, 1},       // message-160 switch 0
      {nullptr, ENGLIB_MSG_FIND_ITEM, 1},          // FindItem 0: delivered, answer 1
      {nullptr, ENGLIB_MSG_STAGE, 7},              // never switched
      {u"30|0", ENGLIB_MSG_ITEM_FINISH, 1},
      {u"5|1", ENGLIB_MSG_ONE_ENGINE_FINISH, 7},
      {u"160|1", ENGLIB_MSG_QUERY_NOTICE, 7},
      {u"2|1", ENGLIB_MSG_FIND_ITEM, 7},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.enable != nullptr) controller_->SetOption(u"generic.cbmsg.enable", c.enable);
    const std::size_t before = host.Count();
    EXPECT_EQ(controller_->PostHostMessage(c.message, 1, 2, TRUE), c.expected);
    const bool delivered = c.expected != 1 || c.message == ENGLIB_MSG_FIND_ITEM;
    EXPECT_EQ(host.Count(), before + (delivered ? 1 : 0));
  }
  // Without a callback: 0 for a delivery, 1 when switched off; nothing fails.
  controller_->SetCallback(nullptr, 0);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_STAGE, 0, 0, TRUE), 0u);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_ITEM_FINISH, 0, 0, TRUE), 1u);
}

TEST_F(HostMessagesTest, StrongModeStopSuppressesMessage305) {
  HostRecorder host;
  Record(host);
  CMainController::SetStrongModeStop(true);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_STRONG_MODE_DONE, 0, 0, TRUE), 1u);
  EXPECT_EQ(host.Count(), 0u);
  CMainController::SetStrongModeStop(false);
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_STRONG_MODE_DONE, 0, 0, TRUE), 7u);
}

TEST_F(HostMessagesTest, FindItemFastPathPassesThePauseGate) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  ASSERT_EQ(InitWith(kPackage), S_OK);
  HostRecorder host;
  Record(host);
  // Direct use puts the controller in state 20 (no decision engine answers here), so it can pause.
  IDSScanResultItem* items[] = {nullptr};
  controller_->UseEngineDirect(items, 1, 0, 0);
  ASSERT_EQ(controller_->State(), kCtrlStateDirect);
  controller_->Pause();
  ASSERT_EQ(controller_->State(), kCtrlStatePaused);

  // FindItem 0: reaches the host at once, and the sender gets 1.
  EXPECT_EQ(controller_->PostHostMessage(ENGLIB_MSG_FIND_ITEM, 0, 42, TRUE), 1u);
  ASSERT_EQ(host.Count(), 1u);
  EXPECT_EQ(host.messages[0].lparam, 42);

  // Any other message waits at the gate until the resume.
  std::atomic<DWORD> answer{0};
  std::thread sender([&] { answer = controller_->PostHostMessage(ENGLIB_MSG_ENUMERATOR, 0, 43, TRUE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.Count(), 1u);
  EXPECT_EQ(answer.load(), 0u);
  controller_->Resume();
  sender.join();
  EXPECT_EQ(controller_->State(), kCtrlStateDirect);
  EXPECT_EQ(answer.load(), 7u);
  ASSERT_EQ(host.Count(), 2u);
  EXPECT_EQ(host.messages[1].lparam, 43);

  // FindItem 1: message 2 waits at the gate like the others.
  controller_->SetOption(u"generic.cbmsg.enable", u"2|1");
  controller_->Pause();
  std::thread finder([&] { answer = controller_->PostHostMessage(ENGLIB_MSG_FIND_ITEM, 0, 44, TRUE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.Count(), 2u);
  // A stop opens the gate for waiting senders.
  controller_->Stop();
  finder.join();
  EXPECT_EQ(host.Count(), 3u);
  EXPECT_EQ(controller_->State(), kCtrlStateStopping);
}

TEST_F(HostMessagesTest, EventsBecomeStatisticsOrMessages) {
  HostRecorder host;
  Record(host);
  EXPECT_EQ(controller_->NotifyEvent(kEventBatchTiming, 20, 7), S_OK);
  EXPECT_EQ(controller_->NotifyEvent(kEventBatchTiming, 20, 7), S_OK);
  DWORD first = 0, count = 0, second = 0;
  controller_->EventTotals(&first, &count, &second);
  EXPECT_EQ(first, 40u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(second, 14u);
  EXPECT_EQ(host.Count(), 0u);

  struct EventCase {
    DWORD code;
    DWORD message;
  } cases[] = {{kEventRemovalInfo, ENGLIB_MSG_EVENT_10002}, {10, 10}, {53, 53}, {54, 54},
               {kEventRepairNotice, ENGLIB_MSG_EVENT_10006}, {12, ENGLIB_MSG_EVENT_302}};
  for (const EventCase& c : cases) {
    EXPECT_EQ(controller_->NotifyEvent(c.code, 3, 4), S_OK) << c.code;
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back().message, c.message) << c.code;
    EXPECT_EQ(host.messages.back().wparam, 3u);
  }
  const std::size_t before = host.Count();
  EXPECT_EQ(controller_->NotifyEvent(kEventQueryNotice, 0, 0), S_OK);  // switched off by default
  EXPECT_EQ(host.Count(), before);
  EXPECT_EQ(controller_->NotifyEvent(5, 0, 0), E_NOTIMPL);
}

// What a host sees of pass messages: each message with, for message 1, whether its record was
// all zero (read during the call: the record lives only that long).
struct PassHost {
  std::vector<std::pair<DWORD, bool>> seen;
  static uint32_t Callback(uint32_t message, uint32_t, intptr_t lparam, uintptr_t context) {
    bool zero = false;
    if (message == ENGLIB_MSG_PROGRESS && lparam != 0) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(lparam);
      zero = std::all_of(bytes, bytes + sizeof(ProgressRecord), [](unsigned char b) { return b == 0; });
    }
    reinterpret_cast<PassHost*>(context)->seen.emplace_back(message, zero);
    return 0;
  }
};

TEST_F(HostMessagesTest, PassMessagesFollowAProgressRecordEvenWithoutOne) {
  PassHost host;
  controller_->SetCallback(&PassHost::Callback, reinterpret_cast<uintptr_t>(&host));
  PackagePassProgress package{};
  LargeFilePassProgress largeFile{};
  struct PassCase {
    DWORD message;
    LONG_PTR record;
  } cases[] = {
      {121, 0},  // the plain scan's package pass end
      {120, 0},
      {122, reinterpret_cast<LONG_PTR>(&package)},
      {151, 0},
      {152, reinterpret_cast<LONG_PTR>(&largeFile)},
  };
  for (const PassCase& c : cases) {
    host.seen.clear();
    winsim::test::AdvanceTickCount(1000);  // past the progress throttle
    EXPECT_EQ(controller_->OnEnumMessage(c.message, 0, c.record), 0u);
    const std::vector<std::pair<DWORD, bool>> expected{{ENGLIB_MSG_PROGRESS, true}, {c.message, false}};
    EXPECT_EQ(host.seen, expected) << c.message;
  }
}

TEST_F(HostMessagesTest, EnumeratorProgressRecordsMustHaveTheirNativeSize) {
  PassHost host;
  controller_->SetCallback(&PassHost::Callback, reinterpret_cast<uintptr_t>(&host));
  WeightedEnumerator enumerator(4, 100);
  controller_->Progress().AddEnumerator(&enumerator);
  struct SizeCase {
    DWORD size;
    bool posted;
  } cases[] = {
      {20, false},  // the record's size with 32-bit pointers: the path pointer would lie beyond it
      {static_cast<DWORD>(sizeof(EnumProgressRecord)) - 1, false},
      {static_cast<DWORD>(sizeof(EnumProgressRecord)), true},
      {static_cast<DWORD>(sizeof(EnumProgressRecord)) + 8, true},
  };
  for (const SizeCase& c : cases) {
    host.seen.clear();
    winsim::test::AdvanceTickCount(1000);  // past the progress throttle
    const EnumProgressRecord record{c.size, 4, 0, 0, u"C:\\p"};
    EXPECT_EQ(controller_->OnEnumMessage(140, 0, reinterpret_cast<LONG_PTR>(&record)), 0u);
    EXPECT_EQ(host.seen.size(), c.posted ? 1u : 0u) << c.size;
  }
}

}  // namespace
}  // namespace pellan3::testing
