/*
 * Keeps the module handle and builds paths from the module's file name. SetSelfModule has to run
 * first; until then the file name, and every path built from it, is empty.
 */
#include "core/SelfModule.h"

#include <atomic>
#include <vector>

#include "winsim/module.h"
#include "winsim/shlwapi.h"

namespace pellan3 {
namespace {
std::atomic<HMODULE> g_selfModule{nullptr};
}

void SetSelfModule(HMODULE module) { g_selfModule.store(module); }

HMODULE SelfModule() { return g_selfModule.load(); }

std::u16string SelfModuleFileName() {
  HMODULE module = SelfModule();
  if (module == nullptr) return {};
  std::vector<char16_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the name was cut, so the buffer grows: 260, 1040,
    // 4160, then 16640 characters before giving up.
    if (n < buffer.size()) return std::u16string(buffer.data(), n);
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

std::u16string AppendRelativeAndCanonicalize(std::u16string_view fileName, std::u16string_view relative) {
  if (fileName.empty()) return {};
  std::u16string joined(fileName);
  // The file name counts as one path element: C:\a\lib.dll and ..\x.dll join to
  // C:\a\lib.dll\..\x.dll, which becomes C:\a\x.dll.
  if (joined.back() != u'\\' && !relative.empty() && relative.front() != u'\\') joined.push_back(u'\\');
  joined.append(relative);
  // PathCanonicalizeW works on MAX_PATH buffers; longer sibling paths do not occur in a suite
  // installation, and an over-long one is refused rather than cut.
  if (joined.size() >= MAX_PATH) return {};
  char16_t out[MAX_PATH] = {};
  if (!PathCanonicalizeW(out, joined.c_str())) return {};
  return std::u16string(out);
}

std::u16string SelfModuleRelativePath(std::u16string_view relative) {
  return AppendRelativeAndCanonicalize(SelfModuleFileName(), relative);
}

}  // namespace pellan3
