// System facts of the simulated machine: operating-system version, WOW64, processor, languages,
// computer and user names. Every answer comes from the machine's settings ([machine] os.*, wow64,
// native, uilanguage, systemlanguage, computername, username). Safe from any thread.
#pragma once

#include "winsim/types.h"

#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1u
#define VER_NT_DOMAIN_CONTROLLER 2u
#define VER_NT_SERVER 3u
#define VER_SUITE_SMALLBUSINESS 0x0001u
#define VER_SUITE_ENTERPRISE 0x0002u
#define VER_SUITE_TERMINAL 0x0010u
#define VER_SUITE_DATACENTER 0x0080u
#define VER_SUITE_SINGLEUSERTS 0x0100u
#define VER_SUITE_PERSONAL 0x0200u

// 276 bytes.
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

// 284 bytes.
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;

// Fills the record whose dwOSVersionInfoSize is 276 (OSVERSIONINFOW) or 284 (OSVERSIONINFOEXW)
// with the machine's version: major, minor, build, platform 2, service-pack text, and for the
// larger record the service pack numbers, suite mask and product type. With [machine]
// version.lie=1 a version above 6.2 is reported as 6.2 build 9200 without service pack, as Windows
// does for programs without a compatibility manifest. FALSE with ERROR_INVALID_PARAMETER for a
// null record or another size.
BOOL GetVersionExW(OSVERSIONINFOW* info);
// The (possibly lowered) version as GetVersion packs it: build << 16 | minor << 8 | major.
DWORD GetVersion();
// The true version, whatever version.lie says. STATUS_INVALID_PARAMETER for a null record or a
// size other than 276 and 284.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);

// *wow64 = whether the process runs under WOW64 ([machine] wow64). The machine's processes all
// have the current process's bitness. FALSE with ERROR_INVALID_PARAMETER for a null out pointer,
// ERROR_INVALID_HANDLE when the handle is neither the current process nor an open handle.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

#define IMAGE_FILE_MACHINE_UNKNOWN 0u
#define IMAGE_FILE_MACHINE_I386 0x014Cu
#define IMAGE_FILE_MACHINE_ARMNT 0x01C4u
#define IMAGE_FILE_MACHINE_AMD64 0x8664u
#define IMAGE_FILE_MACHINE_ARM64 0xAA64u
// *processMachine: IMAGE_FILE_MACHINE_I386 under WOW64, else IMAGE_FILE_MACHINE_UNKNOWN;
// *nativeMachine (optional): the machine's processor ([machine] native). Errors as IsWow64Process.
BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);

#define PROCESSOR_ARCHITECTURE_INTEL 0u
#define PROCESSOR_ARCHITECTURE_ARM 5u
#define PROCESSOR_ARCHITECTURE_IA64 6u
#define PROCESSOR_ARCHITECTURE_AMD64 9u
#define PROCESSOR_ARCHITECTURE_ARM64 12u
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFFu
#define PROCESSOR_INTEL_PENTIUM 586u
#define PROCESSOR_AMD_X8664 8664u
#define PROCESSOR_ARM 2577u

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

// The processor as the process sees it: PROCESSOR_ARCHITECTURE_INTEL in a WOW64 process, else the
// machine's own ([machine] native: amd64, x86, arm64). Page size 4096, allocation granularity
// 65536, the host's processor count (or [machine] processors).
void GetSystemInfo(SYSTEM_INFO* info);
// The same with the machine's own processor, also in a WOW64 process.
void GetNativeSystemInfo(SYSTEM_INFO* info);

// Language identifiers: the user's from [machine] uilanguage, the system's from
// [machine] systemlanguage (LCIDs use the default sort order, so they equal the LANGIDs).
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// The calling thread's locale: the user's default until SetThreadLocale changes it.
LCID GetThreadLocale();
// Sets the calling thread's locale; FALSE with ERROR_INVALID_PARAMETER for 0.
BOOL SetThreadLocale(LCID locale);

// [machine] computername. *size is the buffer in units; success: *size = length without
// terminator. Too small: FALSE, ERROR_BUFFER_OVERFLOW and *size = the length with terminator.
// ERROR_INVALID_PARAMETER for a null size.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
// [machine] username. *size is the buffer in units; success: *size = length WITH terminator.
// Too small: FALSE, ERROR_INSUFFICIENT_BUFFER and *size = the length with terminator.
// ERROR_INVALID_PARAMETER for a null size.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);
