// The system's own DLLs as pseudo-modules: the entries that callers look up by name, and the
// few entries that exist only there (GetProductInfo, IsOS).
#include "system_dlls.h"

#include <map>
#include <mutex>
#include <string>

#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/sysdlls.h"
#include "winsim/sysdir.h"
#include "winsim/sysinfo.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

struct SystemDll {
  std::vector<PseudoEntry> entries;
};

// The mutex is created on first use and never destroyed, so it works while other static objects
// are still being initialised and during process exit. It guards the map returned by Dlls.
std::mutex& DllLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::u16string, SystemDll, LessNoCase>& Dlls() {
  static auto* dlls = new std::map<std::u16string, SystemDll, LessNoCase>;
  return *dlls;
}

// This drops the function's real signature so that unlike functions fit in one table. A caller
// must cast the pointer back to the exact type before calling it.
template <class F>
FARPROC Entry(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

// Registered when the platform library loads, so the DLLs are there before any caller asks.
const bool g_registered = [] {
  AddSystemDllEntries("kernel32", {
                                      {"IsWow64Process", 0, Entry(&IsWow64Process)},
                                      {"IsWow64Process2", 0, Entry(&IsWow64Process2)},
                                      {"GetProductInfo", 0, Entry(&GetProductInfo)},
                                      {"QueryFullProcessImageNameW", 0, Entry(&QueryFullProcessImageNameW)},
                                      {"K32GetModuleFileNameExW", 0, Entry(&GetModuleFileNameExW)},
                                      {"GetVersionExW", 0, Entry(&GetVersionExW)},
                                      // Looked up at run time: absent from systems without WOW64.
                                      {"Wow64DisableWow64FsRedirection", 0,
                                       Entry(&Wow64DisableWow64FsRedirection)},
                                      {"Wow64RevertWow64FsRedirection", 0,
                                       Entry(&Wow64RevertWow64FsRedirection)},
                                  });
  AddSystemDllEntries("ntdll", {
                                   {"RtlGetVersion", 0, Entry(&RtlGetVersion)},
                                   {"NtSetInformationProcess", 0, Entry(&NtSetInformationProcess)},
                                   {"NtQueryInformationProcess", 0, Entry(&NtQueryInformationProcess)},
                               });
  // This entry carries an ordinal as well as a name. A later entry for the same DLL replaces it if
  // either one matches; the zero ordinals of the other entries take no part in matching.
  AddSystemDllEntries("shlwapi", {{"IsOS", 437, Entry(&IsOS)}});
  AddSystemDllEntries("winmm", {
                                   {"timeGetTime", 0, Entry(&timeGetTime)},
                                   {"timeBeginPeriod", 0, Entry(&timeBeginPeriod)},
                                   {"timeEndPeriod", 0, Entry(&timeEndPeriod)},
                               });
  return true;
}();

}  // namespace

void AddSystemDllEntries(std::string_view name, const std::vector<PseudoEntry>& entries) {
  std::u16string key = Utf8ToUtf16(name);
  // Any dot in the name counts as an extension: "ntdll" becomes "ntdll.dll", while a name that
  // already has a dot is used unchanged.
  if (key.find(u'.') == std::u16string::npos) key += u".dll";
  // The lock is held until the module has been registered again. Otherwise two threads adding
  // entries could register in the wrong order and leave the shorter list in force. The mutex is
  // not recursive, so registration must not call back into this function.
  std::lock_guard<std::mutex> guard(DllLock());
  SystemDll& dll = Dlls()[key];
  for (const PseudoEntry& e : entries) {
    bool replaced = false;
    // Empty names and zero ordinals never match, so entries without an ordinal do not overwrite
    // each other. The scan goes on after a match, so an entry that shares its name with one and
    // its ordinal with another overwrites both.
    for (PseudoEntry& existing : dll.entries)
      if ((!e.name.empty() && existing.name == e.name) || (e.ordinal != 0 && existing.ordinal == e.ordinal)) {
        existing = e;
        replaced = true;
      }
    if (!replaced) dll.entries.push_back(e);
  }
  // The whole merged list is passed, not just the new entries, so those added by earlier calls
  // stay available.
  RegisterPseudoModule(Utf16ToUtf8(key), dll.entries);
}

}  // namespace winsim::internal

namespace {
// RtlGetVersion is used instead of GetVersionExW because it does not apply the version lie, so
// IsOS judges by the configured version.
OSVERSIONINFOEXW TrueVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  RtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&info));
  return info;
}
}  // namespace

// Of the version numbers passed in, only the major one matters.
BOOL GetProductInfo(DWORD osMajor, DWORD, DWORD, DWORD, DWORD* productType) {
  if (productType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Product types are reported from major version 6 on. Below that the result is PRODUCT_UNDEFINED
  // with FALSE, and the last error is left as it was.
  if (osMajor < 6) {
    *productType = PRODUCT_UNDEFINED;
    return FALSE;
  }
  *productType = static_cast<DWORD>(winsim::MachineSettingInt("machine", "os.productinfo", PRODUCT_PROFESSIONAL));
  return TRUE;
}

BOOL IsOS(DWORD os) {
  const OSVERSIONINFOEXW v = TrueVersion();
  switch (os) {
    case OS_WOW6432: {
      BOOL wow64 = FALSE;
      // Both the call's success and the flag are needed, so a failed query counts as not WOW64.
      return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    }
    case OS_ANYSERVER: return v.wProductType != VER_NT_WORKSTATION;
    case OS_NT: return TRUE;
    case OS_WIN2000ORGREATER: return v.dwMajorVersion >= 5;
    // The minor version matters only for major version 5: 5.0 is refused, 5.1 accepted, and 10.0
    // passes on its major version alone.
    case OS_XPORGREATER: return v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 1);
    // A question not listed here is answered FALSE without setting an error.
    default: return FALSE;
  }
}
