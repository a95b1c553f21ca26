// The true operating-system version: GetVersionExW corrected by RtlGetVersion and by the product
// version of the kernel file, loaded once per process, and the predicates built on it.
// Instance() and every reader are safe from any thread; the cached record is only written while
// the object is built (or by Reload, under its lock).
#pragma once

#include <atomic>
#include <shared_mutex>

#include "winsim/crypt.h"
#include "winsim/sysinfo.h"
#include "winsim/types.h"

namespace pellan3 {

class COSVersionCheck {
 public:
  // The process-wide object, built on first use under a once-flag (0 unset, 1 being built,
  // 2 built; a thread that finds 1 sleeps 1 ms and looks again).
  static COSVersionCheck& Instance();

  virtual ~COSVersionCheck();
  COSVersionCheck(const COSVersionCheck&) = delete;
  COSVersionCheck& operator=(const COSVersionCheck&) = delete;

  // Copies the first min(record size field, 284) bytes of the cached version record over
  // `record` (size field included); while the object is still being built the version is
  // loaded into a temporary first. False for a null record.
  bool GetVersionInfo(OSVERSIONINFOW* record);

  // Fills `record` (an OSVERSIONINFOEXW) with the corrected version and sets the correction flag
  // (0, or 1 when major, minor and build were raised from the kernel file). Always true.
  bool Load(OSVERSIONINFOEXW* record);

  // The correction flag: -1 while the object is being built, then 0 or 1.
  LONG CorrectionFlag() const { return correctionFlag_.load(); }

  // Loads the version again into the cache (for tests that change the machine's facts).
  void Reload();
  // Marks the cache stale: the next read loads the version again (for tests that give the process
  // a new machine, whose kernel file may be written after this call).
  void Forget() { stale_.store(true); }

 private:
  COSVersionCheck();

  std::atomic<LONG> correctionFlag_{-1};
  std::atomic<bool> stale_{false};
  mutable std::shared_mutex cacheLock_;
  OSVERSIONINFOEXW cached_{};
};

// Predicates on COSVersionCheck::GetVersionInfo.
bool IsOsVistaOrLater();        // major >= 6
bool IsOsWindowsXp();           // 5.1
bool IsOsXpSp2OrLater();        // above 5.1, or 5.1 with service pack 2 or later
bool IsOsServer();              // product type other than workstation; loads a fresh record
bool IsOsServer2003();          // 5.2 and a server
bool IsWin10Build15063OrLater();  // 10.0 with build >= 15063

// Before Vista: a context of the default PROV_RSA_AES provider (no container, flags 0);
// 0 on Vista or later or when the provider can't be acquired.
HCRYPTPROV AcquireAesProviderBeforeVista();

// "<32|64>.<major>.<minor>.<build>.<suite mask>.<product type>[.<product kind>]" into a buffer
// of 64 characters; the product kind comes from GetProductInfo (looked up in "Kernel32.dll"),
// left out when the entry is missing or fails. True when the text fitted.
bool GetOsProductText(LPWSTR buffer /* 64 characters */);

}  // namespace pellan3
