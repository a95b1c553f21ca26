// A number given on a packer's command line: decimal, 0x hexadecimal or 0 octal, as a whole word.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace pellan3::tools {

// *value = the number `text` spells; false (and *value untouched) when it is not one, has
// anything after it, or is larger than `max`.
inline bool ParseNumber(const char* text, unsigned long long max, unsigned long long* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace pellan3::tools
