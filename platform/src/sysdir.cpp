// System folders and the per-thread WOW64 file-system redirection switch.
#include "winsim/sysdir.h"

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "settings_copy.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

// Redirection is on for every thread until the thread turns it off.
thread_local bool t_redirectionOff = false;

// Opaque values handed out by Wow64DisableWow64FsRedirection: what the thread had before.
PVOID const kWasOn = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0x5701));
PVOID const kWasOff = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0x5702));

// An unset machine.native counts as "amd64", so the answer is true by default. Names outside this
// list, such as "x86", give false, and GetSystemWow64DirectoryW then reports the call as not
// implemented.
bool IsNative64() {
  const std::string native = winsim::MachineSettingOr("machine", "native", "amd64");
  return native == "amd64" || native == "arm64" || native == "x64" || native == "ia64";
}

}  // namespace

namespace winsim {

namespace {
// These two types are never defined here. They serve as template arguments that give the flag and
// the folder text a SettingsCopy of their own.
struct Wow64Tag;
struct WindowsDirTag;

bool Wow64FromSettings() { return MachineSettingInt("machine", "wow64", 0) == 1; }

std::u16string WindowsDirFromSettings() {
  // Trailing separators are trimmed so that callers can append "\\system32" directly: "D:\Win\\"
  // becomes "D:\Win". Trimming stops at three characters, which keeps a drive root such as "C:\"
  // whole.
  std::u16string dir = Utf8ToUtf16(MachineSettingOr("machine", "windir", "C:\\Windows"));
  while (dir.size() > 3 && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
  return dir;
}
}  // namespace

bool ProcessIsWow64() {
  // Get can yield null, and the setting is then read directly, so callers get an answer either
  // way.
  const bool* wow64 = internal::SettingsCopy<Wow64Tag, bool>::Get(Wow64FromSettings);
  return wow64 != nullptr ? *wow64 : Wow64FromSettings();
}

bool IsFsRedirectionActive() { return !t_redirectionOff && ProcessIsWow64(); }

namespace internal {
std::u16string WindowsDirText() {
  const std::u16string* dir = SettingsCopy<WindowsDirTag, std::u16string>::Get(WindowsDirFromSettings);
  return dir != nullptr ? *dir : WindowsDirFromSettings();
}
}  // namespace internal

}  // namespace winsim

using winsim::internal::CopyOut;
using winsim::internal::WindowsDirText;

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  if (auto e = winsim::internal::TakeFault("GetWindowsDirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  return CopyOut(WindowsDirText(), buffer, size);
}

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) {
  if (auto e = winsim::internal::TakeFault("GetSystemWindowsDirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  return CopyOut(WindowsDirText(), buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  if (auto e = winsim::internal::TakeFault("GetSystemDirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  // The joined string is a temporary that lives until CopyOut has returned, so nothing may keep a
  // pointer into it afterwards.
  return CopyOut(WindowsDirText() + u"\\system32", buffer, size);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  if (auto e = winsim::internal::TakeFault("GetSystemWow64DirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  if (!IsNative64()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return CopyOut(WindowsDirText() + u"\\SysWOW64", buffer, size);
}

BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) {
  if (auto e = winsim::internal::TakeFault("Wow64DisableWow64FsRedirection")) {
    SetLastError(*e);
    return FALSE;
  }
  // This test comes before the pointer check, so a process that is not WOW64 gets
  // ERROR_INVALID_FUNCTION even when it passes null.
  if (!winsim::ProcessIsWow64()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (oldValue == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *oldValue = t_redirectionOff ? kWasOff : kWasOn;
  // The old state has to be stored before this line overwrites it. Two nested calls hand out
  // kWasOn and then kWasOff; reverting in reverse order leaves redirection off after the inner
  // revert and on again after the outer one.
  t_redirectionOff = true;
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) {
  if (auto e = winsim::internal::TakeFault("Wow64RevertWow64FsRedirection")) {
    SetLastError(*e);
    return FALSE;
  }
  if (!winsim::ProcessIsWow64()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  // Only kWasOff keeps redirection off. Any other value, null included, turns it back on for this
  // thread.
  t_redirectionOff = oldValue == kWasOff;
  return TRUE;
}

BOOL Wow64EnableWow64FsRedirection(BOOL enable) {
  if (auto e = winsim::internal::TakeFault("Wow64EnableWow64FsRedirection")) {
    SetLastError(*e);
    return FALSE;
  }
  if (!winsim::ProcessIsWow64()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  t_redirectionOff = !enable;
  return TRUE;
}
