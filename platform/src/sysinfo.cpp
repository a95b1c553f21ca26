// System facts answered from the machine's settings.
#include <algorithm>
#include <cstring>
#include <thread>

#include "fault.h"
#include "handles.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/sysinfo.h"
#include "winsim/utf.h"

namespace {

// The setting is cut to its low 32 bits; callers that need a WORD or BYTE narrow it further.
DWORD Fact(const char* key, long long fallback) {
  return static_cast<DWORD>(winsim::MachineSettingInt("machine", key, fallback));
}

bool IsWow64() { return Fact("wow64", 0) == 1; }

// Fills a version record (276 or 284 bytes) with the machine's true version.
void FillTrueVersion(OSVERSIONINFOW* info) {
  // The caller's size is saved first because the memset below wipes that field too. The size must
  // already have passed ValidVersionSize, since it decides how many bytes are cleared.
  const DWORD size = info->dwOSVersionInfoSize;
  const bool extended = size == sizeof(OSVERSIONINFOEXW);
  std::memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = Fact("os.major", 10);
  info->dwMinorVersion = Fact("os.minor", 0);
  info->dwBuildNumber = Fact("os.build", 19045);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const std::u16string csd = winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", "os.csdversion", ""));
  // At most 127 of the 128 characters are copied. The last one keeps the zero from the memset, so
  // a longer text is cut but still terminated.
  std::copy_n(csd.begin(), std::min<std::size_t>(csd.size(), 127), info->szCSDVersion);
  if (extended) {
    // The extended record begins with the same fields as the plain one, so the cast reaches the
    // extra fields behind them. They exist only when the caller declared the larger size.
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    ex->wServicePackMajor = static_cast<WORD>(Fact("os.spmajor", 0));
    ex->wServicePackMinor = static_cast<WORD>(Fact("os.spminor", 0));
    ex->wSuiteMask = static_cast<WORD>(Fact("os.suitemask", VER_SUITE_SINGLEUSERTS));
    ex->wProductType = static_cast<BYTE>(Fact("os.producttype", VER_NT_WORKSTATION));
  }
}

// Programs without a compatibility manifest are told Windows 8 (6.2.9200) on anything newer.
void ApplyVersionLie(OSVERSIONINFOW* info) {
  // Any setting other than 1 leaves the true version in place.
  if (Fact("version.lie", 0) != 1) return;
  // Versions 6.3 and 10.0 count as newer and are rewritten; 6.2 and 6.1 are reported as they are.
  const bool newer = info->dwMajorVersion > 6 || (info->dwMajorVersion == 6 && info->dwMinorVersion > 2);
  if (!newer) return;
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 2;
  info->dwBuildNumber = 9200;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // The service pack numbers are cleared to match the emptied text, while the suite mask and
  // product type keep their true values.
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
  }
}

// The size field is input from the caller: it must be set before the call, and it selects the
// plain or the extended record.
bool ValidVersionSize(const OSVERSIONINFOW* info) {
  return info != nullptr && (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOW) ||
                             info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW));
}

// Whether `process` names a process of this machine: the pseudo-handle or any open handle.
bool IsProcessHandle(HANDLE process) {
  return process == GetCurrentProcess() || winsim::internal::LookupHandle(process) != nullptr;
}

enum class Cpu { X86, Amd64, Arm64 };

Cpu NativeCpu() {
  const std::string native = winsim::MachineSettingOr("machine", "native", "amd64");
  if (native == "x86" || native == "i386") return Cpu::X86;
  if (native == "arm64") return Cpu::Arm64;
  // Any name not matched above, such as "x64", is treated as Amd64.
  return Cpu::Amd64;
}

void FillSystemInfo(SYSTEM_INFO* info, Cpu cpu, bool thirtyTwoBitView) {
  std::memset(info, 0, sizeof *info);
  // A 32-bit view reports x86 whatever the real processor is; this choice also sets the upper
  // address limit below.
  const Cpu seen = thirtyTwoBitView ? Cpu::X86 : cpu;
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. The clamp
  // also applies to a configured value: 0 becomes 1 and 100 becomes 64.
  const long long hostCount = static_cast<long long>(std::max(1u, std::thread::hardware_concurrency()));
  const DWORD count = static_cast<DWORD>(std::clamp<long long>(
      winsim::MachineSettingInt("machine", "processors", hostCount), 1, 64));
  switch (seen) {
    case Cpu::X86:
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
      info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
      break;
    case Cpu::Amd64:
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
      info->dwProcessorType = PROCESSOR_AMD_X8664;
      break;
    case Cpu::Arm64:
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
      info->dwProcessorType = PROCESSOR_ARM;
      break;
  }
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x10000});
  // A 32-bit process sees 2 GB of user space; a 64-bit one 128 TB.
  const std::uint64_t top = (seen == Cpu::X86) ? 0x7FFEFFFFull : 0x7FFFFFFEFFFFull;
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(top));
  info->dwNumberOfProcessors = count;
  // One bit is set per processor, so 4 processors give 0xF. A count of 64 is handled apart because
  // shifting a 64-bit value by 64 is undefined.
  info->dwActiveProcessorMask = count >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << count) - 1);
  info->wProcessorLevel = 6;
  info->wProcessorRevision = 0x9E0A;
}

LANGID UserLanguage() { return static_cast<LANGID>(Fact("uilanguage", 0x0409)); }
LANGID SystemLanguage() { return static_cast<LANGID>(Fact("systemlanguage", 0x0409)); }

thread_local LCID t_threadLocale = 0;  // 0: the user's default

// Copies a machine name for GetComputerNameW / GetUserNameW; false when it does not fit.
bool CopyMachineName(const char* key, const char* fallback, LPWSTR buffer, DWORD* size) {
  const std::u16string name = winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", key, fallback));
  // On input the size counts characters including the terminator. For "User" a size of 4 is too
  // small: it becomes 5 and nothing is copied. With 5 the name fits and the size becomes 4, the
  // length without the terminator.
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return false;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return true;
}

}  // namespace

using winsim::internal::TakeFault;

// Placed first in a function, this returns from that function when a fault is pending for its
// name, with the fault's code as last error. Void functions pass an empty second argument, which
// expands to a bare return.
#define SYSINFO_FAULT(name, failure) \
  if (auto e = TakeFault(name)) {    \
    SetLastError(*e);                \
    return failure;                  \
  }

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  SYSINFO_FAULT("GetVersionExW", FALSE);
  if (!ValidVersionSize(info)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The true version must be filled in first, because ApplyVersionLie compares and rewrites what
  // is already in the record.
  FillTrueVersion(info);
  ApplyVersionLie(info);
  return TRUE;
}

DWORD GetVersion() {
  SYSINFO_FAULT("GetVersion", 0);
  // The plain record is enough here, as only the major, minor and build numbers are used.
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  FillTrueVersion(&info);
  ApplyVersionLie(&info);
  // The build goes in the high word, the minor version in the second byte and the major version in
  // the lowest. 10.0.19045 gives 0x4A65000A and 6.2.9200 gives 0x23F00206. The 0x7FFF mask keeps
  // the top bit clear.
  return (info.dwBuildNumber & 0x7FFF) << 16 | (info.dwMinorVersion & 0xFF) << 8 | (info.dwMajorVersion & 0xFF);
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
  SYSINFO_FAULT("RtlGetVersion", STATUS_UNSUCCESSFUL);
  // Errors are returned as a status and the last error is not set here. ApplyVersionLie is left
  // out on purpose of the result: callers get the configured version even when version.lie is 1.
  if (!ValidVersionSize(info)) return STATUS_INVALID_PARAMETER;
  FillTrueVersion(info);
  return STATUS_SUCCESS;
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  SYSINFO_FAULT("IsWow64Process", FALSE);
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The handle is only checked for validity; the answer itself comes from the machine setting and
  // is the same for each accepted handle.
  if (!IsProcessHandle(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *wow64 = IsWow64() ? TRUE : FALSE;
  return TRUE;
}

BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
  SYSINFO_FAULT("IsWow64Process2", FALSE);
  if (processMachine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsProcessHandle(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *processMachine = static_cast<USHORT>(IsWow64() ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_UNKNOWN);
  // The native machine is optional, so a caller interested only in the process may pass null. It
  // names the real processor even under WOW64.
  if (nativeMachine != nullptr) {
    switch (NativeCpu()) {
      case Cpu::X86: *nativeMachine = IMAGE_FILE_MACHINE_I386; break;
      case Cpu::Amd64: *nativeMachine = IMAGE_FILE_MACHINE_AMD64; break;
      case Cpu::Arm64: *nativeMachine = IMAGE_FILE_MACHINE_ARM64; break;
    }
  }
  return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  SYSINFO_FAULT("GetSystemInfo", );
  // A null pointer is ignored, as the function has no way to report failure. The 32-bit view
  // applies only under WOW64.
  if (info != nullptr) FillSystemInfo(info, NativeCpu(), IsWow64());
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  SYSINFO_FAULT("GetNativeSystemInfo", );
  // Passing false skips the 32-bit view, so a WOW64 process sees the real processor and its
  // address range here.
  if (info != nullptr) FillSystemInfo(info, NativeCpu(), false);
}

LANGID GetUserDefaultUILanguage() {
  // Language calls have no failure value, so a fault sets the last error and the normal language
  // is still returned.
  SYSINFO_FAULT("GetUserDefaultUILanguage", UserLanguage());
  return UserLanguage();
}

LANGID GetSystemDefaultUILanguage() {
  SYSINFO_FAULT("GetSystemDefaultUILanguage", SystemLanguage());
  return SystemLanguage();
}

LANGID GetUserDefaultLangID() {
  SYSINFO_FAULT("GetUserDefaultLangID", UserLanguage());
  return UserLanguage();
}

LANGID GetSystemDefaultLangID() {
  SYSINFO_FAULT("GetSystemDefaultLangID", SystemLanguage());
  return SystemLanguage();
}

LCID GetUserDefaultLCID() {
  SYSINFO_FAULT("GetUserDefaultLCID", UserLanguage());
  return UserLanguage();
}

LCID GetSystemDefaultLCID() {
  SYSINFO_FAULT("GetSystemDefaultLCID", SystemLanguage());
  return SystemLanguage();
}

LCID GetThreadLocale() {
  SYSINFO_FAULT("GetThreadLocale", UserLanguage());
  // A thread that has set no locale gets the user's language at the time of the call, so a changed
  // setting shows through until SetThreadLocale is used.
  return t_threadLocale != 0 ? t_threadLocale : UserLanguage();
}

BOOL SetThreadLocale(LCID locale) {
  SYSINFO_FAULT("SetThreadLocale", FALSE);
  // Zero is refused because t_threadLocale uses it to mean that no locale has been set.
  if (locale == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_threadLocale = locale;
  return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  SYSINFO_FAULT("GetComputerNameW", FALSE);
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // On failure CopyMachineName has already put the required size, terminator included, in *size,
  // so the caller can allocate and retry.
  if (!CopyMachineName("computername", "PELLAN-PC", buffer, size)) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  SYSINFO_FAULT("GetUserNameW", FALSE);
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CopyMachineName("username", "User", buffer, size)) {
    // The too-small case carries a different error code here than in GetComputerNameW, so the
    // shared helper leaves setting it to its callers.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ++*size;  // GetUserNameW counts the terminator
  return TRUE;
}
