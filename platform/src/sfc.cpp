// Windows file protection over the machine's protected-file list, as the "Sfc.dll" pseudo-module.
#include "winsim/sfc.h"

#include "fault.h"
#include "root_lists.h"
#include "system_dlls.h"
#include "winsim/error.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

constexpr char kProtectedList[] = "sfc_protected.txt";

// Registered when the platform library loads, so the DLL is there before any caller asks.
const bool g_registered = [] {
  winsim::internal::AddSystemDllEntries("Sfc", {{"SfcIsFileProtected", 0, reinterpret_cast<FARPROC>(&SfcIsFileProtected)}});
  return true;
}();

}  // namespace

BOOL SfcIsFileProtected(HANDLE rpcHandle, LPCWSTR path) {
  if (auto e = winsim::internal::TakeFault("SfcIsFileProtected")) {
    SetLastError(*e);
    return FALSE;
  }
  if (rpcHandle != nullptr || path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const std::string& line : winsim::internal::ReadRootLines(kProtectedList)) {
    if (winsim::EqualsNoCase(winsim::Utf8ToUtf16(line), path)) return TRUE;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

namespace winsim::test {
void SetSfcProtectedFiles(const std::vector<std::u16string>& paths) {
  std::vector<std::string> lines;
  for (const std::u16string& p : paths) lines.push_back(Utf16ToUtf8(p));
  internal::WriteRootLines(kProtectedList, lines);
}
}  // namespace winsim::test
