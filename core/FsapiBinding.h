// The binding of the suite's low-level access library "fsapi.dll": its 79-entry table bound once
// per process (state 0 not bound, 1 binding, 2 bound, 3 failed for good), the second "extended"
// binding with the redirection switch and the working-mode entry, the once-per-process loader, and
// the opening of the library's device. Every call is safe from any thread.
#pragma once

#include <atomic>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr unsigned kFsapiEntryCount = 79;
// The exported names in table order; the index is part of the interface. Entries 0-6 are required.
inline constexpr const char* kFsapiEntryNames[kFsapiEntryCount] = {
    "InitEngine", "UninitEngine", "InitRegEngine", "UninitRegEngine", "SetupInstall", "Install", "Uninstall",
    "FSCreateFile", "FSCreateFileW", "FSReadFile", "FSWriteFile", "FSSetFileAttributes", "FSSetFileAttributesW",
    "FSGetFileAttributes", "FSGetFileAttributesW", "FSSetFilePointer", "FSSetFilePointerEx",
    "FSGetFileSize", "FSDeleteFile", "FSDeleteFileW", "FSRemoveDirectory", "FSRemoveDirectoryW", "FSCloseHandle",
    "FSFindFirstFile", "FSFindFirstFileW", "FSFindNextFile", "FSFindNextFileW", "FSFindClose",
    "FSGetFileAttributesEx", "FSGetFileAttributesExW", "FSPathIsDirectory", "FSPathIsDirectoryW",
    "FSPathFileExists", "FSPathFileExistsW", "FSGetLongPathName", "FSGetLongPathNameW", "FSGetShortPathName",
    "FSGetShortPathNameW",
    "FSSearchPath", "FSSearchPathW", "FSGetFileSizeEx", "FSCopyFile", "FSCopyFileW", "FSMoveFileA", "FSMoveFileW",
    "FSMoveFileExA", "FSMoveFileExW", "FSUnlockAll",
    "BRegOpenKey", "BRegOpenKeyW", "BRegOpenKeyEx", "BRegOpenKeyExW", "BRegCreateKey", "BRegCreateKeyW",
    "BRegCreateKeyEx", "BRegCreateKeyExW", "BRegDeleteKey", "BRegDeleteKeyW", "BRegDeleteValue", "BRegDeleteValueW",
    "BRegEnumKey", "BRegEnumKeyW", "BRegEnumKeyEx", "BRegEnumKeyExW", "BRegEnumValue", "BRegEnumValueW",
    "BRegQueryValueEx", "BRegQueryValueExW", "BRegSetValueEx", "BRegSetValueExW", "BRegCloseKey",
    "BRegDeleteKeyEx", "BRegDeleteKeyExW", "FsForceKill", "DsFileUnlock", "DsGetFileLockType", "DsSetTargetAccess",
    "QueryFileLock", "QueryFileLockEx",
};
inline constexpr unsigned kFsapiRequiredEntries = 7;

// Index of an entry name, at compile time; kFsapiEntryCount for a name not in the table.
consteval unsigned FsapiEntryIndex(std::string_view name) {
  for (unsigned i = 0; i < kFsapiEntryCount; ++i)
    if (name == kFsapiEntryNames[i]) return i;
  return kFsapiEntryCount;
}
// Indexes that callers fetch by number.
inline constexpr unsigned kFsapiReadFile = FsapiEntryIndex("FSReadFile");
inline constexpr unsigned kFsapiGetFileSize = FsapiEntryIndex("FSGetFileSize");
inline constexpr unsigned kFsapiRegOpenKey = FsapiEntryIndex("BRegOpenKeyW");
static_assert(kFsapiReadFile == 9 && kFsapiGetFileSize == 17 && kFsapiRegOpenKey == 49);

// The binding states.
inline constexpr LONG kFsapiUnbound = 0;
inline constexpr LONG kFsapiBinding = 1;
inline constexpr LONG kFsapiBound = 2;
inline constexpr LONG kFsapiFailed = 3;

class CFSAPIHelper {
 public:
  // The process-wide binding, published once.
  static CFSAPIHelper& Instance();

  // Binds the library at `libraryPath` (loaded through LoadModuleTrusted). Non-zero when bound:
  // at once when already bound; 0 when binding failed before (state 3) or the calling thread is
  // itself binding; a thread that finds another binding waits for its outcome. A first binding
  // sets the last error: 0, or 2 (not loaded), 3 (entry 0-6 or "JudgeVersion" missing),
  // 4 (Install refused), 5 (JudgeVersion refused), 6 (InitEngine or InitRegEngine refused; only
  // InitRegEngine's refusal fails the binding). A failed binding frees the library.
  DWORD Bind(LPCWSTR libraryPath);

  LONG State() const { return state_.load(); }
  // Entry `index` when bound (state 2) and the index is below 79; null otherwise.
  void* Entry(unsigned index) const;
  HMODULE Module() const { return module_; }

  // What process exit does: a bound library hears UninitEngine and UninitRegEngine, is freed, and
  // the state returns to 0. Nothing happens in any other state.
  void Unbind();

  virtual ~CFSAPIHelper();
  CFSAPIHelper(const CFSAPIHelper&) = delete;
  CFSAPIHelper& operator=(const CFSAPIHelper&) = delete;

 private:
  friend struct FsapiBindingAccess;
  CFSAPIHelper() = default;

  void* entries_[kFsapiEntryCount] = {};
  std::atomic<LONG> state_{kFsapiUnbound};
  std::atomic<DWORD> bindingThread_{0};
  HMODULE module_ = nullptr;
};

// "SetFsapiWorkingMode" (mode) and "FSTurnOffRedirection" (turn off, out byte: whether
// redirection was already off before the call; may be null) -> non-zero on success.
using SetFsapiWorkingModeFunction = int (*)(int mode);
using FsTurnOffRedirectionFunction = BOOL (*)(BOOL turnOff, BYTE* wasOff);

// CFSAPIHelperExtend::Load's answer when the library loaded but its device did not open.
inline constexpr DWORD kFsapiDeviceMissing = 55;

class CFSAPIHelperExtend {
 public:
  static CFSAPIHelperExtend& Instance();

  // Loads the library a second time through LoadModuleTrusted and looks up its two entries, then
  // keeps it only when its device opens (the handle is closed again). 0 when loaded (at once when
  // already loaded); 2 when the library does not load (also the last error); 55 when its device
  // can't be opened (the library is freed again; the last error is left alone).
  DWORD Load(LPCWSTR libraryPath);
  bool Loaded() const { return loaded_.load() != 0; }
  // Frees the library and clears the entries (what process exit does).
  void Release();

  // The entries; null unless loaded and exported.
  SetFsapiWorkingModeFunction SetWorkingMode() const { return setWorkingMode_.load(); }
  FsTurnOffRedirectionFunction TurnOffRedirection() const { return turnOffRedirection_.load(); }

  virtual ~CFSAPIHelperExtend();
  CFSAPIHelperExtend(const CFSAPIHelperExtend&) = delete;
  CFSAPIHelperExtend& operator=(const CFSAPIHelperExtend&) = delete;

 private:
  friend struct FsapiBindingAccess;
  CFSAPIHelperExtend() = default;

  std::atomic<LONG> loaded_{0};
  HMODULE module_ = nullptr;
  std::atomic<SetFsapiWorkingModeFunction> setWorkingMode_{nullptr};
  std::atomic<FsTurnOffRedirectionFunction> turnOffRedirection_{nullptr};
};

// Once per process: when the self-protection device protects this process or the base library
// trusts "..\\fsapi.dll" beside this module, binds the table and loads the extended binding;
// otherwise binds nothing. Later calls return at once. Leaves the last error at the binding's
// (0 for a clean binding, 6 for a bound library whose InitEngine refused), or at 2 when the
// extended binding did not load.
void LoadAccessLibraryOnce();

// Opens the access library's device: "\Device\FSAPI" through ntdll's NtCreateFile on builds above
// 9600 outside WOW64, else "\\.\FSAPI" through CreateFileW. INVALID_HANDLE_VALUE on failure.
HANDLE OpenFsapiDevice();

// The two-letter tag the access library's device expects in the open's extended attributes.
inline constexpr char kFsapiDeviceTag[3] = {'Z', 'F', 0};

namespace testing {
// Test control: returns both bindings and LoadAccessLibraryOnce to their first-use state (a bound
// library is unbound, a failed binding forgotten), so one test process can bind again.
void ResetAccessLayer();
}  // namespace testing

}  // namespace pellan3
