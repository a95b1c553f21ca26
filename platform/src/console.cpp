// Console control events over SIGINT and SIGTERM: the signal handler only writes the signal's
// number into a pipe (all it may safely do); a listening thread reads it and calls the routines.
#include "winsim/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "winsim/error.h"

namespace {

struct Listeners {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> routines;  // in the order they were added
  bool listening = false;
  int pipe[2] = {-1, -1};
};

Listeners& State() {
  static Listeners* state = new Listeners;  // never freed: the listening thread outlives exit handlers
  return *state;
}

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(State().pipe[1], &number, 1);
  errno = saved;
}

DWORD EventOf(int signal) { return signal == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT; }

void Listen() {
  Listeners& state = State();
  for (;;) {
    unsigned char number = 0;
    const ssize_t got = ::read(state.pipe[0], &number, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    std::vector<PHANDLER_ROUTINE> routines;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      routines = state.routines;
    }
    const bool handled = std::any_of(routines.rbegin(), routines.rend(),
                                     [&](PHANDLER_ROUTINE routine) { return routine(EventOf(number)) != FALSE; });
    if (!handled) {
      ::signal(number, SIG_DFL);
      ::raise(number);
    }
  }
}

// Called with the lock held, once.
bool StartListening(Listeners& state) {
  if (::pipe2(state.pipe, O_CLOEXEC) != 0) return false;
  std::thread(Listen).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Listeners& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!add) {
    const auto found = std::find(state.routines.rbegin(), state.routines.rend(), handler);
    if (found == state.routines.rend()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    state.routines.erase(std::next(found).base());
    return TRUE;
  }
  if (!state.listening) {
    if (!StartListening(state)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    state.listening = true;
  }
  state.routines.push_back(handler);
  return TRUE;
}
