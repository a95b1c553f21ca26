// The test side of tests/support/driver_peer.cpp: a second process on the test's machine that
// uses the kernel-driver manager, driven line by line through its standard input and output; and
// the two witnesses of a load: the driver's service key and the kernel's module list.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "winsim/kernel.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace pellan3::testing {

// The peer process: commands go to its standard input, answers come back one line each.
class DriverPeer {
 public:
  DriverPeer(const std::string& root, const std::u16string& self) {
    int toPeer[2], fromPeer[2];
    if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toPeer[0], 0);
      dup2(fromPeer[1], 1);
      close(toPeer[1]);
      close(fromPeer[0]);
      const std::string selfPath = winsim::Utf16ToUtf8(self);
      execl(PELLAN3_DRIVER_PEER, PELLAN3_DRIVER_PEER, root.c_str(), selfPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    in_ = fdopen(toPeer[1], "w");
    out_ = fdopen(fromPeer[0], "r");
  }
  ~DriverPeer() {
    Say("exit");
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  DriverPeer(const DriverPeer&) = delete;
  DriverPeer& operator=(const DriverPeer&) = delete;

  void Say(const std::string& command) {
    if (in_ == nullptr) return;
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
  }
  std::string Line() {
    char buffer[256];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string line = buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string Ask(const std::string& command) {
    Say(command);
    return Line();
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

inline constexpr char16_t kDriverServiceKey[] = u"System\\CurrentControlSet\\Services\\ZireRIZ";

inline bool DriverServiceKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

inline std::size_t LoadedKernelModules() { return winsim::test::KernelModules().size(); }

}  // namespace pellan3::testing
