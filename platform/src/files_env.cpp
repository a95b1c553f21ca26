// Environment look-ups for the file calls (search path, temporary folder).
#include <vector>

#include "files_internal.h"
#include "winsim/environment.h"

namespace winsim::internal {

std::optional<std::u16string> EnvironmentValue(const char16_t* name) {
  std::vector<char16_t> buffer(256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::u16string(buffer.data(), n);
    buffer.resize(n + 1);
  }
  return std::nullopt;
}

}  // namespace winsim::internal
