/*
 * Answers two questions about the process and its machine with system functions looked up at run
 * time, so the program still starts on a Windows that lacks them. The constructor calls Refresh,
 * which stores both answers in the fields; the static detectors can also be called alone and leave
 * the fields as they are.
 */
#include "core/Wow64Helper.h"

#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/sysinfo.h"

namespace pellan3 {
namespace {

using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
using IsOsFn = BOOL (*)(DWORD);

constexpr DWORD kOsWow6432 = 30;
constexpr WORD kIsOsOrdinal = 437;
// The last error when the shell library is not there to ask.
constexpr DWORD kErrorOldWinVersion = 1150;

FARPROC Kernel32Entry(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

}  // namespace

CWow64Helper& CWow64Helper::Instance() {
  static CWow64Helper instance;
  return instance;
}

CWow64Helper::CWow64Helper() { Refresh(); }

CWow64Helper::~CWow64Helper() = default;

void CWow64Helper::Refresh() {
  isWow64 = DetectWow64();
  isX86OrX64 = IsNativeMachineX86OrX64();
}

BOOL CWow64Helper::DetectWow64() {
  if (auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(Kernel32Entry("IsWow64Process"))) {
    BOOL wow64 = FALSE;
    // A failed call and a plain no are treated alike: both go on to the shell's answer below.
    if (isWow64Process(GetCurrentProcess(), &wow64) && wow64) return TRUE;
  }
  return IsOsWow6432();
}

BOOL CWow64Helper::IsOsWow6432() {
  HMODULE shell = GetModuleHandleW(u"shlwapi.dll");
  bool loadedHere = false;
  if (shell == nullptr) {
    shell = LoadLibraryW(u"shlwapi.dll");
    if (shell == nullptr) {
      SetLastError(kErrorOldWinVersion);
      return FALSE;
    }
    loadedHere = true;
  }
  BOOL answer = FALSE;
  // GetProcAddress takes an ordinal in place of a name when the pointer value fits in 16 bits, as
  // 437 does.
  auto isOs = reinterpret_cast<IsOsFn>(
      GetProcAddress(shell, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(kIsOsOrdinal))));
  if (isOs != nullptr) answer = isOs(kOsWow6432) ? TRUE : FALSE;
  if (loadedHere) FreeLibrary(shell);
  SetLastError(ERROR_SUCCESS);
  return answer;
}

BOOL CWow64Helper::IsNativeMachineX86OrX64() {
  auto isWow64Process2 = reinterpret_cast<IsWow64Process2Fn>(Kernel32Entry("IsWow64Process2"));
  if (isWow64Process2 == nullptr) return TRUE;
  USHORT processMachine = 0, nativeMachine = 0;
  if (!isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) return FALSE;
  // The native machine is compared, not the process's own, so an x86 process on an ARM64 machine
  // gets FALSE.
  return nativeMachine == IMAGE_FILE_MACHINE_I386 || nativeMachine == IMAGE_FILE_MACHINE_AMD64;
}

}  // namespace pellan3
