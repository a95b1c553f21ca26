// The self-protection device, registered when the platform loads. Its behaviour is read from the
// machine's [selfprotect] settings on every open and control, so each machine has its own.
#include "winsim/selfprotect.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "winsim/device.h"
#include "winsim/machine.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace winsim {
namespace {

// What this process has sent to the device. It is held in memory, unlike the settings, so the test
// functions below see the calls of their own process.
struct Record {
  std::mutex lock;
  std::vector<std::vector<BYTE>> addressBlocks;
  std::size_t queries = 0;
};

Record& Recorded() {
  // Not deleted, so the record stays usable while other statics are torn down at exit.
  static auto* r = new Record;
  return *r;
}

bool Knows(DWORD processId) {
  // The setting is "current", "none" or process ids with commas between them, such as "100,200".
  const std::string knows = MachineSettingOr("selfprotect", "knows", "current");
  if (knows == "current") return processId == GetCurrentProcessId();
  if (knows == "none") return false;
  std::stringstream list(knows);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(item.c_str(), &end, 10);
    // An item without digits leaves end at its start; without that test it would parse as 0 and
    // match process id 0.
    if (end != item.c_str() && pid == processId) return true;
  }
  return false;
}

DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  // Comes before the count, so a refused query is not counted, while one with a bad buffer is.
  if (MachineSettingInt("selfprotect", "refuse", 0) != 0) return ERROR_ACCESS_DENIED;
  Record& r = Recorded();
  switch (code) {
    case kSelfProtectionQueryProcess: {
      {
        std::lock_guard<std::mutex> guard(r.lock);
        ++r.queries;
      }
      if (in == nullptr || out == nullptr || inSize < 4 || outSize < 4) return ERROR_INVALID_PARAMETER;
      DWORD processId = 0;
      std::memcpy(&processId, in, 4);
      const DWORD answer = Knows(processId) ? 1 : 0;
      std::memcpy(out, &answer, 4);
      *returned = 4;
      return 0;
    }
    case kSelfProtectionTrustedAddresses: {
      const BYTE* bytes = static_cast<const BYTE*>(in);
      std::lock_guard<std::mutex> guard(r.lock);
      // One block is added for each call; a null input is kept as an empty block.
      r.addressBlocks.emplace_back(bytes, bytes + (bytes == nullptr ? 0 : inSize));
      return 0;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// The value does not matter: its initialiser registers the device. The order of initialisation
// between source files is not fixed, so RegisterDevice must not rely on another file's globals
// being ready.
const bool g_registered = [] {
  DeviceHandler handler;
  handler.open = [](DWORD, DWORD) -> DWORD {
    return MachineSettingInt("selfprotect", "present", 1) != 0 ? DWORD{0} : DWORD{ERROR_FILE_NOT_FOUND};
  };
  handler.control = &Control;
  RegisterDevice(u"ZorSelfProtection", std::move(handler));
  return true;
}();

}  // namespace
}  // namespace winsim

namespace winsim::test {

void SetSelfProtectionPresent(bool present) { SetMachineSetting("selfprotect", "present", present ? "1" : "0"); }

void SetSelfProtectionRefuses(bool refuse) { SetMachineSetting("selfprotect", "refuse", refuse ? "1" : "0"); }

// With "current", Knows compares against the process it runs in. Either value replaces a list of
// process ids set before.
void SetSelfProtectionKnowsCurrentProcess(bool knows) {
  SetMachineSetting("selfprotect", "knows", knows ? "current" : "none");
}

std::vector<std::vector<BYTE>> SelfProtectionAddressBlocks() {
  Record& r = Recorded();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.addressBlocks;
}

void ClearSelfProtectionAddressBlocks() {
  Record& r = Recorded();
  std::lock_guard<std::mutex> guard(r.lock);
  r.addressBlocks.clear();
}

std::size_t SelfProtectionQueryCount() {
  Record& r = Recorded();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.queries;
}

void ClearSelfProtectionQueryCount() {
  Record& r = Recorded();
  std::lock_guard<std::mutex> guard(r.lock);
  r.queries = 0;
}

}  // namespace winsim::test
