/*
 * Works out the Windows version from three sources and answers questions about it. Load starts
 * from GetVersionExW, takes RtlGetVersion's record if that is higher, and finally raises the
 * numbers from the kernel file if those are higher still. The singleton keeps one such record,
 * which GetVersionInfo copies out under a shared lock. The predicates go through CurrentVersion to
 * that copy, except the server test, which calls Load for a record of its own.
 */
#include "core/OsVersion.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/sync.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

using RtlGetVersionFn = NTSTATUS (*)(OSVERSIONINFOW*);
using GetProductInfoFn = BOOL (*)(DWORD, DWORD, DWORD, DWORD, DWORD*);

constexpr WORD kVersionResourceType = 16;
constexpr WORD kVersionResourceId = 1;

// Puts major and minor into one comparable number: 6.1 gives 61 and 10.0 gives 100. The order
// holds only while minor stays below 10, as 5.10 and 6.0 would both give 60.
DWORD Score(const OSVERSIONINFOEXW& v) { return v.dwMajorVersion * 10 + v.dwMinorVersion; }

// The fixed version block of the kernel file's version resource; false on any failure.
bool ReadKernelFileVersion(VS_FIXEDFILEINFO* fixed) {
  std::u16string windows;
  if (!GetSystemWindowsDirText(windows)) return false;
  // In a 32-bit process on 64-bit Windows, System32 is redirected to the 32-bit folder; SysNative
  // reaches the real one.
  const std::u16string path = windows + (CWow64Helper::Instance().isWow64 ? u"\\SysNative\\ntoskrnl.exe"
                                                                          : u"\\System32\\ntoskrnl.exe");
  HMODULE kernel = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (kernel == nullptr) return false;
  bool ok = false;
  std::vector<BYTE> copy;
  if (HRSRC resource =
          FindResourceW(kernel, MAKEINTRESOURCEW(kVersionResourceId), MAKEINTRESOURCEW(kVersionResourceType))) {
    const DWORD size = SizeofResource(kernel, resource);
    HGLOBAL loaded = LoadResource(kernel, resource);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data != nullptr && size != 0) {
      const auto* bytes = static_cast<const BYTE*>(data);
      // Copied out because the mapped resource goes away with FreeLibrary, while VerQueryValueW
      // returns a pointer into the block it is given.
      copy.assign(bytes, bytes + size);
    }
  }
  FreeLibrary(kernel);
  LPVOID value = nullptr;
  UINT length = 0;
  if (!copy.empty() && VerQueryValueW(copy.data(), u"\\", &value, &length) && value != nullptr &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    std::memcpy(fixed, value, sizeof *fixed);
    ok = true;
  }
  return ok;
}

// Asks for the extended size, so that service pack, suite mask and product type are copied as well
// as the version numbers.
bool CurrentVersion(OSVERSIONINFOEXW* v) {
  std::memset(v, 0, sizeof *v);
  v->dwOSVersionInfoSize = sizeof *v;
  return COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(v));
}

}  // namespace

COSVersionCheck& COSVersionCheck::Instance() {
  // 0 unset, 1 being built, 2 built.
  static LONG volatile state = 0;
  static COSVersionCheck* instance = nullptr;
  // Swapping 0 for 0 changes nothing; it is an atomic read of the state.
  if (InterlockedCompareExchange(&state, 0, 0) == 2) return *instance;
  if (InterlockedCompareExchange(&state, 1, 0) == 0) {
    // Nothing reached from this constructor may call Instance(): the state is 1, so the same
    // thread would sleep in the loop below forever.
    static COSVersionCheck object;
    __atomic_store_n(&instance, &object, __ATOMIC_SEQ_CST);
    // Set after the pointer is stored, so a thread that reads 2 finds the pointer filled in.
    InterlockedExchange(&state, 2);
    return object;
  }
  while (InterlockedCompareExchange(&state, 0, 0) != 2) Sleep(1);
  return *__atomic_load_n(&instance, __ATOMIC_SEQ_CST);
}

COSVersionCheck::COSVersionCheck() {
  correctionFlag_.store(-1);
  Load(&cached_);
}

COSVersionCheck::~COSVersionCheck() = default;

bool COSVersionCheck::GetVersionInfo(OSVERSIONINFOW* record) {
  if (record == nullptr) return false;
  // A plain OSVERSIONINFOW of 276 bytes gets just the basic fields. The copy also overwrites the
  // size field with 284, so a caller reusing a smaller record must set its size again first.
  const std::size_t size = std::min<std::size_t>(record->dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
  if (correctionFlag_.load() == -1) {
    OSVERSIONINFOEXW temporary{};
    Load(&temporary);
    std::memcpy(record, &temporary, size);
    return true;
  }
  // The exchange lets a single reader do the reload. It comes before the shared lock because
  // Reload takes the same lock exclusively.
  if (stale_.exchange(false)) Reload();
  std::shared_lock<std::shared_mutex> guard(cacheLock_);
  std::memcpy(record, &cached_, size);
  return true;
}

// Every return path sets the correction flag, even when the record filled is not the cache, so a
// call from IsOsServer sets it too.
bool COSVersionCheck::Load(OSVERSIONINFOEXW* record) {
  std::memset(record, 0, sizeof *record);
  record->dwOSVersionInfoSize = sizeof *record;
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(record));

  BOOL wow64 = FALSE;
  // A version 5 system running this process under WOW64 keeps the GetVersionExW record as it is,
  // with neither of the later sources consulted.
  if (record->dwMajorVersion == 5 && IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    correctionFlag_.store(0);
    return true;
  }

  DWORD score = Score(*record);
  HMODULE ntdll = GetModuleHandleW(u"ntdll");
  if (auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr)) {
    OSVERSIONINFOEXW reported{};
    reported.dwOSVersionInfoSize = sizeof reported;
    if (rtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&reported)) == STATUS_SUCCESS && Score(reported) > score) {
      *record = reported;
      score = Score(reported);
    }
  }

  VS_FIXEDFILEINFO fixed{};
  if (!ReadKernelFileVersion(&fixed)) {
    correctionFlag_.store(0);
    return true;
  }
  // The high word is major and the low word minor: 0x000A0000 gives 10 and 0.
  const DWORD major = fixed.dwProductVersionMS >> 16;
  const DWORD minor = fixed.dwProductVersionMS & 0xFFFF;
  // An equal score keeps the record, so a differing build number alone changes nothing. With 6.2
  // reported (62) and a 10.0 kernel file (100), major, minor and build are replaced, while service
  // pack and product type stay as reported.
  if (score >= minor + major * 10) {
    correctionFlag_.store(0);
    return true;
  }
  record->dwMajorVersion = major;
  record->dwMinorVersion = minor;
  record->dwBuildNumber = fixed.dwProductVersionLS >> 16;
  correctionFlag_.store(1);
  return true;
}

void COSVersionCheck::Reload() {
  OSVERSIONINFOEXW fresh{};
  Load(&fresh);
  // Locked only after the load, so readers are not held up while the kernel file is read.
  std::unique_lock<std::shared_mutex> guard(cacheLock_);
  cached_ = fresh;
}

bool IsOsVistaOrLater() {
  OSVERSIONINFOEXW v;
  return CurrentVersion(&v) && v.dwMajorVersion >= 6;
}

bool IsOsWindowsXp() {
  OSVERSIONINFOEXW v;
  return CurrentVersion(&v) && v.dwMajorVersion == 5 && v.dwMinorVersion == 1;
}

bool IsOsXpSp2OrLater() {
  OSVERSIONINFOEXW v;
  if (!CurrentVersion(&v)) return false;
  // Any other major decides alone: 6 passes, 4 fails. Within 5, minor 2 passes without a service
  // pack.
  if (v.dwMajorVersion != 5) return v.dwMajorVersion > 5;
  return v.dwMinorVersion > 1 || (v.dwMinorVersion == 1 && v.wServicePackMajor >= 2);
}

bool IsOsServer() {
  // A record of its own: the shared cache is never rewritten here.
  OSVERSIONINFOEXW v{};
  COSVersionCheck::Instance().Load(&v);
  return v.wProductType != VER_NT_WORKSTATION;
}

bool IsOsServer2003() {
  OSVERSIONINFOEXW v;
  // IsOsServer stands last because it loads a new record, kernel file included; other versions
  // stop before it.
  return CurrentVersion(&v) && v.dwMajorVersion == 5 && v.dwMinorVersion == 2 && IsOsServer();
}

bool IsWin10Build15063OrLater() {
  OSVERSIONINFOEXW v;
  return CurrentVersion(&v) && v.dwMajorVersion == 10 && v.dwMinorVersion == 0 && v.dwBuildNumber >= 15063;
}

// The caller owns the returned context and must release it with CryptReleaseContext.
HCRYPTPROV AcquireAesProviderBeforeVista() {
  OSVERSIONINFOEXW v;
  if (!CurrentVersion(&v) || v.dwMajorVersion >= 6) return 0;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, 0)) return 0;
  return provider;
}

bool GetOsProductText(LPWSTR buffer) {
  constexpr std::size_t kCapacity = 64;
  if (buffer == nullptr) return false;
  OSVERSIONINFOEXW v;
  CurrentVersion(&v);
  // Stays empty when the product kind is unavailable, so the final %s adds nothing.
  char16_t suffix[16] = {0};
  HMODULE kernel32 = GetModuleHandleW(u"Kernel32.dll");
  if (auto getProductInfo =
          reinterpret_cast<GetProductInfoFn>(kernel32 ? GetProcAddress(kernel32, "GetProductInfo") : nullptr)) {
    DWORD kind = 0;
    if (getProductInfo(v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor, v.wServicePackMinor, &kind))
      StringCchPrintfW(suffix, 16, u"%c%d", u'.', static_cast<int>(kind));
  }
  // For example, 64-bit Windows 10.0 build 19045 with suite mask 256, product type 1 and product
  // kind 48 gives "64.10.0.19045.256.1.48".
  const HRESULT hr = StringCchPrintfW(buffer, kCapacity, u"%d%c%d%c%d%c%d%c%d%c%d%s",
                                      CWow64Helper::Instance().isWow64 ? 64 : 32, u'.',
                                      static_cast<int>(v.dwMajorVersion), u'.', static_cast<int>(v.dwMinorVersion),
                                      u'.', static_cast<int>(v.dwBuildNumber), u'.', static_cast<int>(v.wSuiteMask),
                                      u'.', static_cast<int>(v.wProductType), suffix);
  return hr == S_OK;
}

}  // namespace pellan3
