// libFuzzer target: the server configuration text the communication library pushes. Every input,
// read as UTF-16 units, is handed over as kind 1; each stored key must be a non-empty line's text
// before its first "=", found in the input, and a second text must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engines/VyxScan2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  pellan3::CServerCfg config;
  config.OnConfig(1, static_cast<DWORD>(text.size()), text.c_str());
  const auto first = config.Snapshot();
  for (const auto& [key, value] : first) {
    if (key.find(u'=') != std::u16string::npos || key.find(u'\n') != std::u16string::npos) std::abort();
    if (text.find(key + u"=" + value + u"\n") == std::u16string::npos) std::abort();
  }
  const std::u16string other = u"k=v\n";
  config.OnConfig(1, static_cast<DWORD>(other.size()), other.c_str());
  if (config.Snapshot() != first) std::abort();
  return 0;
}
