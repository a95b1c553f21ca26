// Running a piece of a test as an unprivileged user: in a child process that, when the tests run
// as root (as CI does), first becomes nobody, so that file permissions hold. The parent waits for
// the child up to a time limit and kills it when it does not end (a hang is then told apart).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pellan3::testing {

inline constexpr uid_t kNobodyId = 65534;
// RunUnprivileged's answers besides the body's own exit status.
inline constexpr int kChildCannotDropPrivileges = 125;
inline constexpr int kChildHung = -1;

// Runs `body` in a child process as nobody (when this process is root) and answers its return
// value as the child's exit status (0-255), kChildCannotDropPrivileges when the child could not
// become nobody, a value above 128 when a signal ended it, or kChildHung after `limit`.
inline int RunUnprivileged(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t child = ::fork();
  if (child < 0) return kChildCannotDropPrivileges;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0))
      ::_exit(kChildCannotDropPrivileges);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pellan3::testing
