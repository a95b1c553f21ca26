// Network drive mapping: WNetGetConnectionW over the machine's [netdrives] settings, and its entry
// in the "mpr" system module.
#include "winsim/mpr.h"

#include <string>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "system_dlls.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

DWORD Answer(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, DWORD* length) {
  if (auto e = winsim::internal::TakeFault("WNetGetConnectionW")) return Answer(*e);
  if (localName == nullptr || length == nullptr) return Answer(ERROR_INVALID_PARAMETER);
  const std::u16string_view name(localName);
  if (name.size() != 2 || !winsim::internal::HasDrivePrefix(name)) return Answer(ERROR_BAD_DEVICE);
  const std::string key(1, static_cast<char>(winsim::internal::UpperDrive(name[0])));
  const std::u16string remote = winsim::Utf8ToUtf16(winsim::MachineSettingOr("netdrives", key, ""));
  if (remote.empty()) return Answer(ERROR_NOT_CONNECTED);
  if (remoteName == nullptr || *length <= remote.size()) {
    *length = static_cast<DWORD>(remote.size() + 1);
    return Answer(ERROR_MORE_DATA);
  }
  winsim::internal::CopyOut(remote, remoteName, *length);
  // A remembered drive whose share the machine does not have is not connected now.
  if (!winsim::internal::NetworkShareHostFolder(remote)) return Answer(ERROR_CONNECTION_UNAVAIL);
  return Answer(NO_ERROR);
}

namespace {

const bool g_mprEntries = [] {
  winsim::internal::AddSystemDllEntries(
      "mpr", {{"WNetGetConnectionW", 0, reinterpret_cast<FARPROC>(&WNetGetConnectionW)}});
  return true;
}();

}  // namespace
