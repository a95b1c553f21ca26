// The scriptable host-name resolver behind gethostbyname: answers come from the test script of the
// selected machine, each after its delay, and never from the network.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "machine_state.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/resolverctl.h"
#include "winsim/winsock.h"
#include "winsock_internal.h"

namespace {

using winsim::test::HostAnswer;

// A sleeping look-up re-checks whether the machine was changed this often: selecting a machine
// does not signal the resolver, so sleepers notice it by polling.
constexpr std::chrono::milliseconds kMachineCheckSlice{50};

struct ScriptedHost {
  std::string name;  // as scripted: the answer's h_name
  HostAnswer answer;
};

struct Resolver {
  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t selection = 0;  // machine selection the script belongs to
  std::uint64_t epoch = 0;      // increases whenever the script is dropped
  std::size_t pending = 0;
  std::map<std::string, ScriptedHost> hosts;  // by lower-cased name
};

Resolver& Store() {
  static auto* r = new Resolver;  // never destroyed: detached workers may still wait in it
  return *r;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void DropScriptLocked(Resolver& r) {
  r.hosts.clear();
  ++r.epoch;
  r.wake.notify_all();
}

// Forgets a script left from an earlier machine; call with the lock held.
void FollowMachineLocked(Resolver& r) {
  const std::uint64_t selection = winsim::internal::MachineSelection();
  if (r.selection != selection) {
    r.selection = selection;
    DropScriptLocked(r);
  }
}

// The calling thread's host entry and the storage it points into.
struct HostEntryBuffer {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<char*> aliasPointers;
  std::vector<std::array<char, 16>> addresses;
  std::vector<char*> addressPointers;
  hostent entry{};
};

hostent* FillEntry(const std::string& name, const HostAnswer& answer) {
  thread_local HostEntryBuffer buffer;
  const bool ipv4 = answer.addressType == AF_INET;
  const SHORT length = ipv4 ? 4 : 16;
  buffer.name = name;
  buffer.aliases = answer.aliases;
  buffer.aliasPointers.clear();
  for (auto& alias : buffer.aliases) buffer.aliasPointers.push_back(alias.data());
  buffer.aliasPointers.push_back(nullptr);
  buffer.addresses.assign(answer.addresses.size(), {});
  buffer.addressPointers.clear();
  for (std::size_t i = 0; i < answer.addresses.size(); ++i) {
    std::memcpy(buffer.addresses[i].data(), &answer.addresses[i], 4);
    buffer.addressPointers.push_back(buffer.addresses[i].data());
  }
  buffer.addressPointers.push_back(nullptr);
  buffer.entry.h_name = buffer.name.data();
  buffer.entry.h_aliases = buffer.aliasPointers.data();
  buffer.entry.h_addrtype = answer.addressType;
  buffer.entry.h_length = length;
  buffer.entry.h_addr_list = buffer.addressPointers.data();
  return &buffer.entry;
}

hostent* Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Waits out the delay of a scripted answer. False when the script was dropped (cleared or another
// machine selected) meanwhile.
bool WaitDelay(Resolver& r, std::unique_lock<std::mutex>& lock, DWORD delayMs) {
  const std::uint64_t epoch = r.epoch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  ++r.pending;
  bool kept = true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    r.wake.wait_until(lock, std::min(deadline, now + kMachineCheckSlice));
    FollowMachineLocked(r);
    if (r.epoch != epoch) {
      kept = false;
      break;
    }
  }
  --r.pending;
  return kept;
}

}  // namespace

hostent* gethostbyname(const char* name) {
  if (auto e = winsim::internal::TakeFault("gethostbyname")) return Fail(*e);
  if (name == nullptr) {
    HostAnswer local;
    local.addresses = {htonl(0x7F000001u)};
    return FillEntry(winsim::MachineSettingOr("machine", "computername", "PELLAN-PC"), local);
  }
  if (auto address = winsim::internal::ParseIpv4Text(name)) {
    HostAnswer literal;
    literal.addresses = {*address};
    return FillEntry(name, literal);
  }
  auto& r = Store();
  std::unique_lock<std::mutex> lock(r.lock);
  FollowMachineLocked(r);
  auto it = r.hosts.find(LowerAscii(name));
  if (it == r.hosts.end()) return Fail(WSAHOST_NOT_FOUND);
  const ScriptedHost host = it->second;  // the script may change while the look-up waits
  if (host.answer.delayMs > 0 && !WaitDelay(r, lock, host.answer.delayMs)) return Fail(WSAHOST_NOT_FOUND);
  lock.unlock();
  if (host.answer.error != 0) return Fail(host.answer.error);
  if (host.answer.addresses.empty()) return Fail(WSANO_DATA);
  return FillEntry(host.name, host.answer);
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

namespace winsim::test {

void SetHostAnswer(std::string_view name, HostAnswer answer) {
  auto& r = Store();
  std::lock_guard<std::mutex> guard(r.lock);
  FollowMachineLocked(r);
  r.hosts[LowerAscii(name)] = ScriptedHost{std::string(name), std::move(answer)};
}

void SetHostAnswer(std::string_view name, std::vector<ULONG> addresses, DWORD delayMs) {
  HostAnswer answer;
  answer.addresses = std::move(addresses);
  answer.delayMs = delayMs;
  SetHostAnswer(name, std::move(answer));
}

void ClearHostAnswers() {
  auto& r = Store();
  std::lock_guard<std::mutex> guard(r.lock);
  DropScriptLocked(r);
}

std::size_t PendingHostLookups() {
  auto& r = Store();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.pending;
}

}  // namespace winsim::test
