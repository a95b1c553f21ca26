// libFuzzer target: the mapping between host names and Windows names. Every input is a host name
// (its '/' and NUL bytes, which no host name holds, taken out); its Windows name must map back to
// it exactly, and two different halves of it must get different Windows names. The input read as
// UTF-16 units is also mapped to a host name and back, which must not fail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "winsim/hostnames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string host;
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] != '/' && data[i] != 0) host += static_cast<char>(data[i]);
  const std::u16string windows = winsim::HostNameToWindows(host);
  if (winsim::WindowsNameToHost(windows) != host) std::abort();

  const std::string first = host.substr(0, host.size() / 2);
  const std::string second = host.substr(host.size() / 2);
  if (first != second && winsim::HostNameToWindows(first) == winsim::HostNameToWindows(second)) std::abort();

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  volatile std::size_t sink = winsim::HostNameToWindows(winsim::WindowsNameToHost(units)).size();
  (void)sink;
  return 0;
}
