// Test control of the machine's host-name resolver: the answers gethostbyname gives, each after
// an optional delay. The script belongs to the selected machine: selecting another machine forgets
// it. Thread-safe; a look-up waiting out its delay wakes at once when the script is cleared or
// another machine is selected, so a worker stuck in the resolver never holds up a test's end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

namespace winsim::test {

// What the resolver answers for one host name.
struct HostAnswer {
  // IPv4 addresses in network byte order (as inet_addr gives them), in answer order.
  std::vector<ULONG> addresses;
  // How long the look-up takes before it answers, in milliseconds (real time).
  DWORD delayMs = 0;
  // The answer's address family: AF_INET gives 4-byte addresses; any other family gives 16-byte
  // addresses that start with the 4 bytes above and are zero after them.
  SHORT addressType = 2;
  // Non-zero: the look-up fails with this error after the delay (for instance WSATRY_AGAIN).
  // An answer without addresses and without an error fails with WSANO_DATA.
  DWORD error = 0;
  std::vector<std::string> aliases;
};

// Scripts (or replaces) the answer for `name` (compared without case).
void SetHostAnswer(std::string_view name, HostAnswer answer);
// Shorthand: these addresses after `delayMs`.
void SetHostAnswer(std::string_view name, std::vector<ULONG> addresses, DWORD delayMs = 0);
// Forgets every scripted answer; look-ups still waiting fail with WSAHOST_NOT_FOUND now.
void ClearHostAnswers();
// Look-ups now waiting out their delay.
std::size_t PendingHostLookups();

}  // namespace winsim::test
