/*
 * Answers questions about services from two sources: the service manager, through a handle the
 * caller owns and keeps, and a resource inside the service's program file. Failures are not
 * reported as such; they turn into the default answer of each function.
 */
#include "core/ServiceUtils.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/TextSplit.h"
#include "core/WideText.h"
#include "winsim/codepage.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/resource.h"

namespace pellan3 {

bool IsServiceNotStopped(SC_HANDLE service) {
  if (service == nullptr) return true;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
    return true;
  return status.dwCurrentState != SERVICE_STOPPED;
}

void QueryServiceBinaryPath(std::u16string& out, SC_HANDLE service) {
  out.clear();
  if (service == nullptr) return;
  DWORD needed = 0;
  // This call has no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER; it only yields
  // the size needed.
  if (!QueryServiceConfigW(service, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
  if (needed == 0) return;
  // Aligned storage for the record and the texts that follow it.
  std::vector<std::max_align_t> storage(needed / sizeof(std::max_align_t) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(storage.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return;
  // The pointer leads into `storage`, so the text is copied before that is released.
  if (config->lpBinaryPathName != nullptr) out = config->lpBinaryPathName;
}

bool HasVuRidiZedFeature(LPCWSTR modulePath) {
  if (modulePath == nullptr) return false;
  // As a data file the module is only mapped for its resources; none of its code runs.
  HMODULE module = LoadLibraryExW(modulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return false;
  std::string text;
  if (HRSRC resource = FindResourceW(module, u"FEATURE", u"FEATURE")) {
    const DWORD size = SizeofResource(module, resource);
    HGLOBAL loaded = LoadResource(module, resource);
    const char* data = static_cast<const char*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    // A zero-terminated copy: the text ends at its first zero byte or at the resource's end.
    if (data != nullptr) {
      // The resource need not end in a zero byte, so its size bounds the search.
      const std::string_view bytes(data, size);
      text = bytes.substr(0, bytes.find('\0'));
    }
  } else {
    FreeLibrary(module);
    return false;
  }
  // Must come after the copy into `text`, because the resource bytes belong to the loaded module.
  FreeLibrary(module);

  std::u16string wide;
  if (!text.empty()) {
    // The first call only measures. With an explicit length no terminator is counted, so `wide`
    // holds just the text and the last word compares correctly.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length > 0) {
      wide.resize(static_cast<std::size_t>(length));
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
  }
  std::vector<std::u16string> words;
  SplitString(wide, words, u',');
  for (const std::u16string& word : words)
    if (EqualsNoCase(word, u"vuridized")) return true;
  return false;
}

}  // namespace pellan3
