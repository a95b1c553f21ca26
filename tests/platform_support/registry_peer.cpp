// A second process on the same simulated machine, for the registry persistence tests.
//
//   registry_peer <machine root> set <HKLM subkey> <value name> <number>   writes a REG_DWORD
//   registry_peer <machine root> get <HKLM subkey> <value name>            prints the number or
//                                                                          "error <code>"
//   registry_peer <machine root> fill <HKLM subkey> <prefix> <count>       writes <prefix>0 ...
//   registry_peer <machine root> delete <HKLM subkey>                      deletes the key
//
// Exit status 0 when the registry call succeeded, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace {

int Report(LSTATUS rc) {
  if (rc != ERROR_SUCCESS) std::printf("error %d\n", static_cast<int>(rc));
  return rc == ERROR_SUCCESS ? 0 : 1;
}

LSTATUS SetNumber(const std::u16string& key, const std::u16string& name, DWORD number) {
  return SHSetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), REG_DWORD, &number, sizeof number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !winsim::UseMachine(argv[1])) return 2;
  const std::string command = argv[2];
  const std::u16string key = winsim::Utf8ToUtf16(argv[3]);
  if (command == "set" && argc == 6) {
    return Report(SetNumber(key, winsim::Utf8ToUtf16(argv[4]), static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10))));
  }
  if (command == "get" && argc == 5) {
    DWORD number = 0, size = sizeof number;
    const LSTATUS rc = SHGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), winsim::Utf8ToUtf16(argv[4]).c_str(),
                                   nullptr, &number, &size);
    if (rc == ERROR_SUCCESS) std::printf("%u\n", static_cast<unsigned>(number));
    return Report(rc);
  }
  if (command == "fill" && argc == 6) {
    const int count = std::atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
      const std::u16string name = winsim::Utf8ToUtf16(std::string(argv[4]) + std::to_string(i));
      if (LSTATUS rc = SetNumber(key, name, static_cast<DWORD>(i))) return Report(rc);
    }
    return 0;
  }
  if (command == "delete" && argc == 4) return Report(RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()));
  return 2;
}
