// A second process on the same simulated machine, for the named-mutex tests. It prints one line
// per step and flushes, so the test can follow it through a pipe.
//
//   named_mutex_peer <machine root> exists <name>          "created" or "existed"
//   named_mutex_peer <machine root> hold <name> <ms>       owns it ("owned <wait result>"), keeps it
//                                                         for <ms>, releases ("released")
//   named_mutex_peer <machine root> die <name> <ms>        owns it ("owned <wait result>"), then ends
//                                                         after <ms> without releasing
//   named_mutex_peer <machine root> wait <name> <ms>       opens it and waits up to <ms>: prints the
//                                                         wait result, or "error <code>"
//
// Exit status 0 on success, 1 when a call failed, 2 for bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/sync.h"
#include "winsim/thread.h"
#include "winsim/utf.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Fail() {
  Say("error " + std::to_string(GetLastError()));
  return 1;
}

// Creates the mutex and owns it; answers the handle (null on failure).
HANDLE Own(const std::u16string& name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return nullptr;
  DWORD result = WAIT_OBJECT_0;
  if (GetLastError() == ERROR_ALREADY_EXISTS) result = WaitForSingleObject(mutex, INFINITE);
  Say("owned " + std::to_string(result));
  return mutex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !winsim::UseMachine(argv[1])) return 2;
  const std::string command = argv[2];
  const std::u16string name = winsim::Utf8ToUtf16(argv[3]);
  const DWORD ms = argc > 4 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 0;
  if (command == "exists") {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return Fail();
    Say(GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created");
    CloseHandle(mutex);
    return 0;
  }
  if (command == "hold" && argc == 5) {
    HANDLE mutex = Own(name);
    if (mutex == nullptr) return Fail();
    Sleep(ms);
    if (!ReleaseMutex(mutex)) return Fail();
    Say("released");
    CloseHandle(mutex);
    return 0;
  }
  if (command == "die" && argc == 5) {
    if (Own(name) == nullptr) return Fail();
    Sleep(ms);
    _exit(0);  // ends owning it
  }
  if (command == "wait" && argc == 5) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (mutex == nullptr) return Fail();
    const DWORD result = WaitForSingleObject(mutex, ms);
    Say(std::to_string(result));
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
  }
  return 2;
}
