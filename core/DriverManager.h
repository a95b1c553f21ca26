// The kernel-driver manager: the suite's deep-scan driver "ZireRIZ" is shared by every process of
// the machine. Two global named mutexes coordinate the processes: the counter mutex exists while
// some process uses the driver, the token mutex serialises loading, unloading and device access.
// Inside a process one CDriverLock per driver guards the same steps with a recursive critical
// section, so every CDriverLock operation is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kDeepScanDriverName[] = u"ZireRIZ";

class CDriverLock {
 public:
  explicit CDriverLock(std::u16string driverName);
  ~CDriverLock();  // closes the token handle, never the counter (the use lasts until the process ends)
  CDriverLock(const CDriverLock&) = delete;
  CDriverLock& operator=(const CDriverLock&) = delete;

  // 1 when the driver is loaded (by this call or by another user); 0 on failure. The image must
  // be trusted (QueryFileTrust). Each success counts one use of this process.
  int LoadDriver(const std::u16string& imagePath);
  // Drops one use of this process; 1 when that left no user anywhere and the driver was unloaded
  // (its service key deleted), 0 otherwise.
  int UnloadDriver();
  // The device opened (no access, share read/write, existing) while some process uses the driver;
  // INVALID_HANDLE_VALUE when the token was not obtained or nobody uses the driver.
  HANDLE OpenDevice(const std::u16string& devicePath);
  // DeviceIoControl without overlapped structure under the same conditions; 0 otherwise.
  BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned);

  // Internal steps, public for the tests of their edge cases.
  // 1 created by this process, -1 already in use, 0 failure.
  int OpenOrCreateCounter();
  // -1 when some process still holds the counter after this process dropped one use, else 0.
  int CloseCounter();
  int CounterExists() const;
  DWORD UseCount() const { return useCount_; }

 private:
  friend class MutexGuard;
  void EnsureTokenMutex();

  _BaseModule::CCriticalSection lock_;
  std::u16string tokenName_;
  std::u16string driverName_;
  HANDLE token_ = nullptr;
  std::u16string counterName_;
  HANDLE counter_ = nullptr;
  bool counterReady_ = false;
  DWORD useCount_ = 0;
  DWORD tokenTimeout_ = 3000;
};

// The process-wide map of lock objects by driver name.
class CDriverProcSafeMgr {
 public:
  CDriverProcSafeMgr();
  virtual ~CDriverProcSafeMgr();
  CDriverProcSafeMgr(const CDriverProcSafeMgr&) = delete;
  CDriverProcSafeMgr& operator=(const CDriverProcSafeMgr&) = delete;

  // The lock object of `name`, made on first use.
  CDriverLock* GetDriverLock(const std::u16string& name);
  // Destroys every lock object.
  void Release();

 private:
  _BaseModule::CCriticalSection lock_;
  std::map<std::u16string, std::unique_ptr<CDriverLock>> locks_;
};

// The lock object of "ZireRIZ", the singleton manager built on first use.
CDriverLock* GetDriverProcSafeMgr();

// 1 when a loaded kernel module's full path is "\??\" + imagePath (without case).
int IsKernelModuleLoaded(const std::u16string& imagePath);

// Deletes the key `path` of `root` with its subkeys (at most 10,000; a subkey that comes back
// after its deletion stops it); 1 when the key itself was deleted.
int DeleteRegKeyRecursive(HKEY root, const std::u16string& path);

}  // namespace pellan3
