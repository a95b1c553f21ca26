/*
 * Checks named mutexes within one process and between processes: how names resolve, who owns the
 * mutex, and what a waiter learns when the owner releases it or ends. The test plays one side
 * through the winsim calls and starts a helper program on the same machine root as the other side.
 * The helper reports its results as printed lines, which the test reads through a pipe. Those
 * lines also keep the two sides in step, so a test reads the peer's first line before it relies on
 * a mutex the peer should hold.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/sync.h"
#include "winsim/thread.h"

namespace {

// A peer process on the test's machine whose output lines the test reads one by one.
class Peer {
 public:
  // popen hands the command to a shell. The root is quoted here, but the arguments go in as they
  // are, so tests quote names with a backslash themselves: an unquoted Global\Shared would arrive
  // as GlobalShared.
  Peer(const std::string& root, const std::string& arguments) {
    const std::string command = std::string(PELLAN3_NAMED_MUTEX_PEER) + " '" + root + "' " + arguments;
    pipe_ = popen(command.c_str(), "r");
  }
  ~Peer() { Finish(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line without its line end; empty at the end of the output.
  std::string Line() {
    // A line longer than 255 characters would come back in pieces over several calls.
    char buffer[256];
    if (pipe_ == nullptr || std::fgets(buffer, sizeof buffer, pipe_) == nullptr) return {};
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // Waits for the peer to end; its exit status.
  int Finish() {
    // Clearing pipe_ lets the destructor call this again after a test has done so: the second call
    // returns -1 and does not close the pipe twice. A peer that did not exit normally gives -1 as
    // well.
    if (pipe_ == nullptr) return -1;
    const int status = pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* pipe_ = nullptr;
};

class NamedMutexTest : public pellan3::testing::MachineTest {
 protected:
  // Takes just the first line, then waits for the peer to end, so on return the peer's own handles
  // are gone and cannot keep a name alive for the next check.
  std::string PeerSays(const std::string& arguments, int status = 0) {
    Peer peer(root_, arguments);
    std::string line = peer.Line();
    EXPECT_EQ(peer.Finish(), status) << arguments;
    return line;
  }
};

TEST_F(NamedMutexTest, NamesInOneProcess) {
  HANDLE first = CreateMutexW(nullptr, FALSE, u"Alpha");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  struct Case {
    const char16_t* name;
    DWORD error;  // last error after CreateMutexW
  };
  const Case cases[] = {
      {u"Alpha", ERROR_ALREADY_EXISTS},
      {u"Local\\Alpha", ERROR_ALREADY_EXISTS},  // the session's own name space
      {u"Global\\Alpha", ERROR_SUCCESS},
      {u"alpha", ERROR_SUCCESS},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    HANDLE h = CreateMutexW(nullptr, FALSE, c.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), c.error) << "case " << (&c - cases);
    // Ends the objects made by the Global\Alpha and alpha cases; Alpha itself lives on through
    // first.
    CloseHandle(h);
  }
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\Alpha");
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(first);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Alpha"), nullptr);  // gone with its last handle
}

TEST_F(NamedMutexTest, ExistenceIsSeenByAnotherProcess) {
  HANDLE global = CreateMutexW(nullptr, FALSE, u"Global\\Shared");
  HANDLE local = CreateMutexW(nullptr, FALSE, u"Session");
  ASSERT_NE(global, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(PeerSays("exists 'Global\\Shared'"), "existed");
  EXPECT_EQ(PeerSays("exists 'Local\\Session'"), "existed");
  EXPECT_EQ(PeerSays("exists 'session'"), "created");
  EXPECT_EQ(PeerSays("exists 'Shared'"), "created");  // not the global one
  // Waiting on a name that does not exist gives 2, ERROR_FILE_NOT_FOUND, and exit status 1.
  EXPECT_EQ(PeerSays("wait Nowhere 0", 1), "error 2");
  CloseHandle(global);
  CloseHandle(local);
  EXPECT_EQ(PeerSays("exists 'Global\\Shared'"), "created");
}

TEST_F(NamedMutexTest, WaitsForAnOwnerInAnotherProcess) {
  Peer peer(root_, "hold Held 700");
  // Once this line is read the peer owns the mutex; without it the calls below would race with the
  // peer's start.
  ASSERT_EQ(peer.Line(), "owned 0");
  HANDLE h = CreateMutexW(nullptr, TRUE, u"Held");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // initial ownership ignored
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  // The zero timeout probes without blocking and shows the mutex is still held. The next wait
  // sleeps until the peer releases it, with ten seconds as the limit.
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(peer.Line(), "released");
  EXPECT_EQ(peer.Finish(), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // recursive for the owner
  // Two successful waits by this thread need two releases; the third finds no ownership left.
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  CloseHandle(h);
}

TEST_F(NamedMutexTest, AnotherProcessWaitsForThisOne) {
  HANDLE h = CreateMutexW(nullptr, TRUE, u"Global\\Mine");
  ASSERT_NE(h, nullptr);
  // The peer prints the wait result in decimal: 258 is WAIT_TIMEOUT, and the 0 below is
  // WAIT_OBJECT_0.
  EXPECT_EQ(PeerSays("wait 'Global\\Mine' 0"), "258");
  ASSERT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(PeerSays("wait 'Global\\Mine' 5000"), "0");
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // the peer let go cleanly
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST_F(NamedMutexTest, AProcessThatEndsOwningLeavesItAbandoned) {
  HANDLE h = CreateMutexW(nullptr, FALSE, u"Dying");
  ASSERT_NE(h, nullptr);
  Peer peer(root_, "die Dying 300");
  ASSERT_EQ(peer.Line(), "owned 0");
  // WAIT_ABANDONED still hands over ownership, which is why the release below succeeds.
  EXPECT_EQ(WaitForSingleObject(h, 10000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_EQ(peer.Finish(), 0);
  // Now owned by this thread; the abandoned mark is not seen twice.
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST_F(NamedMutexTest, AThreadThatEndsOwningAbandonsItForOtherProcesses) {
  HANDLE h = CreateMutexW(nullptr, FALSE, u"Global\\ThreadOwned");
  ASSERT_NE(h, nullptr);
  // The thread takes the mutex, returns the wait result as its exit code and ends without a
  // release.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }, h, 0,
      nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  // Starts at 1 so that a failed GetExitCodeThread cannot pass for WAIT_OBJECT_0, which is 0.
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  CloseHandle(thread);
  // 128 is WAIT_ABANDONED: the owning thread has ended, although its process still runs and holds
  // a handle.
  EXPECT_EQ(PeerSays("wait 'Global\\ThreadOwned' 5000"), "128");
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // the peer released it cleanly
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

}  // namespace
