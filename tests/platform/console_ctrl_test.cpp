// Console control events: SIGINT and SIGTERM reach the routines on their own thread as
// CTRL_C_EVENT and CTRL_CLOSE_EVENT, the routine added last first, until one handles it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "winsim/console.h"
#include "winsim/error.h"

namespace {

std::atomic<int> g_firstCalls{0};
std::atomic<int> g_lastCalls{0};
std::atomic<DWORD> g_lastEvent{0xFFFFFFFFu};
std::atomic<bool> g_lastHandles{true};

BOOL First(DWORD) {
  ++g_firstCalls;
  return TRUE;
}
BOOL Last(DWORD event) {
  g_lastEvent = event;
  ++g_lastCalls;
  return g_lastHandles.load() ? TRUE : FALSE;
}

// Waits (at most ten seconds) until `calls` reaches `count`.
bool WaitFor(const std::atomic<int>& calls, int count) {
  for (int i = 0; i < 1000 && calls.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return calls.load() >= count;
}

TEST(ConsoleCtrl, SignalsReachTheRoutinesLastAddedFirst) {
  ASSERT_TRUE(SetConsoleCtrlHandler(&First, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(&Last, TRUE));
  g_lastHandles = true;
  std::raise(SIGINT);
  ASSERT_TRUE(WaitFor(g_lastCalls, 1));
  EXPECT_EQ(g_lastEvent.load(), CTRL_C_EVENT);
  std::raise(SIGTERM);
  ASSERT_TRUE(WaitFor(g_lastCalls, 2));
  EXPECT_EQ(g_lastEvent.load(), CTRL_CLOSE_EVENT);
  EXPECT_EQ(g_firstCalls.load(), 0) << "a handled event went on to the next routine";
  // Not handled by the last routine: the one before hears it.
  g_lastHandles = false;
  std::raise(SIGINT);
  ASSERT_TRUE(WaitFor(g_firstCalls, 1));
  EXPECT_EQ(g_lastCalls.load(), 3);
  EXPECT_TRUE(SetConsoleCtrlHandler(&Last, FALSE));
  EXPECT_TRUE(SetConsoleCtrlHandler(&First, FALSE));
}

TEST(ConsoleCtrl, BadRoutinesAreRefused) {
  SetLastError(0);
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetConsoleCtrlHandler(&First, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

}  // namespace
