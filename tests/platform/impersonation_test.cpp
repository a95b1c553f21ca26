// Impersonation as per-thread state: ImpersonateLoggedOnUser with a user's token, RevertToSelf,
// and the test queries by thread.
#include <gtest/gtest.h>

#include <thread>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/process.h"
#include "winsim/processctl.h"
#include "winsim/security.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace {

// Checks impersonation as state of the calling thread: a token taken from a seeded user process is
// applied with ImpersonateLoggedOnUser, and the test queries then report which process the thread
// acts as, 0 meaning none. The fixture seeds that process and reverts after each test. The tests
// follow one thread through replacing and ending an identity, compare it with a second thread, and
// then go through the tokens and handles that are refused without changing the thread.
constexpr DWORD kExplorerId = 4242;

class Impersonation : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::test::SeedProcess(kExplorerId, u"C:\\Windows\\explorer.exe", winsim::test::Identity::User);
  }
  // The revert comes first, on the thread that ran the test: a failed ASSERT leaves a test early,
  // and the identity would otherwise stay on this thread for the next one.
  void TearDown() override {
    RevertToSelf();
    MachineTest::TearDown();
  }

  // The logged-on user's token, as the controller takes it from the shell's process.
  static HANDLE UserToken(DWORD access) {
    // The process handle is needed only to open the token and is closed here; the token stays
    // usable without it. The caller owns the token and closes it.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, kExplorerId);
    EXPECT_NE(process, nullptr);
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(process, access, &token));
    CloseHandle(process);
    return token;
  }
};

TEST_F(Impersonation, TheThreadActsAsTheTokensProcessUntilItReverts) {
  HANDLE token = UserToken(TOKEN_QUERY | TOKEN_DUPLICATE);
  // Compared as a difference, so the test doesn't depend on the counter starting at zero.
  const unsigned long long before = winsim::test::ImpersonationCount();
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), kExplorerId);
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThread(GetCurrentThreadId()), kExplorerId);
  EXPECT_EQ(winsim::test::ImpersonationCount(), before + 1);
  // Impersonating again replaces the earlier identity; one revert ends it.
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_IMPERSONATE, &own));
  ASSERT_TRUE(ImpersonateLoggedOnUser(own));
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), GetCurrentProcessId());
  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
  EXPECT_TRUE(RevertToSelf());  // reverting when not impersonating is no error
  CloseHandle(own);
  CloseHandle(token);
}

TEST_F(Impersonation, OtherThreadsAreNotAffected) {
  HANDLE token = UserToken(TOKEN_ALL_ACCESS);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  // Starts at 1 so that the expected 0 can only come from the other thread's own query.
  DWORD seenByOther = 1;
  DWORD otherId = 0;
  std::thread other([&] {
    otherId = GetCurrentThreadId();
    seenByOther = winsim::test::ImpersonatedProcessOfThisThread();
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));  // ends with the thread, without a revert
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  // Asked by id after the join: the ended thread's identity is gone, while this thread still has
  // its own.
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThread(otherId), 0u);
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), kExplorerId);
  CloseHandle(token);
}

TEST_F(Impersonation, RefusedTokens) {
  struct Case {
    const char* name;
    DWORD access;
    DWORD error;
  } cases[] = {
      {"query only", TOKEN_QUERY, ERROR_ACCESS_DENIED},
      {"duplicate only", TOKEN_DUPLICATE, ERROR_ACCESS_DENIED},
      {"adjust privileges", TOKEN_ADJUST_PRIVILEGES, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE token = UserToken(c.access);
    EXPECT_FALSE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
    CloseHandle(token);
  }
  // Handles that are no tokens.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
    EXPECT_FALSE(ImpersonateLoggedOnUser(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  CloseHandle(event);
  // The calls take injected faults.
  HANDLE token = UserToken(TOKEN_QUERY | TOKEN_DUPLICATE);
  // The token has the same rights as the one accepted in the first test, so the refusal can only
  // come from the injected fault.
  winsim::test::InjectFault("ImpersonateLoggedOnUser", ERROR_CANNOT_IMPERSONATE);
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
  CloseHandle(token);
}

}  // namespace
