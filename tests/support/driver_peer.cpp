// A second process on the test's machine that uses the kernel-driver manager, for the tests that
// share the driver between processes. It reads one command per line from standard input and
// answers each with one line:
//   load <image path>   the answer of CDriverLock::LoadDriver
//   unload              the answer of CDriverLock::UnloadDriver
//   exit                ends (without unloading)
//
//   driver_peer <machine root> <Windows path of the installed engine module>
// Before reading commands it loads the engine module as its own and binds the base library (the
// driver image must pass the file trust), then prints "ready".
#include <cstdio>
#include <iostream>
#include <string>

#include "core/BaseLibrary.h"
#include "core/DriverManager.h"
#include "core/SelfModule.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/utf.h"

int main(int argc, char** argv) {
  if (argc != 3 || !winsim::UseMachine(argv[1])) return 2;
  const std::u16string self = winsim::Utf8ToUtf16(argv[2]);
  pellan3::SetSelfModule(LoadLibraryW(self.c_str()));
  if (pellan3::BaseLibraryLoad() != 1) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  pellan3::CDriverLock* lock = pellan3::GetDriverProcSafeMgr();
  for (std::string line; std::getline(std::cin, line);) {
    int answer = -100;
    if (line.rfind("load ", 0) == 0) answer = lock->LoadDriver(winsim::Utf8ToUtf16(line.substr(5)));
    if (line == "unload") answer = lock->UnloadDriver();
    if (line == "exit") break;
    std::printf("%d\n", answer);
    std::fflush(stdout);
  }
  return 0;
}
