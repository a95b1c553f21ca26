// Environment look-ups for the file calls. The environment calls belong to another part of the
// platform; the reference is weak so the file calls also work (without variables) where that part
// is left out.
#include <vector>

#include "files_internal.h"

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) __attribute__((weak));

namespace winsim::internal {

std::optional<std::u16string> EnvironmentValue(const char16_t* name) {
  if (&GetEnvironmentVariableW == nullptr) return std::nullopt;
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
