// The binding of the suite's system-file repair library "sysrepairS.dll": loads it beside the
// engine library through the trusted loader, creates and configures its repair object once per
// process, and answers whether a path names a protected system file. Thread-safe: the process-wide
// binding is loaded once under its own lock, and every call into the library is made under that
// lock, so library calls never overlap (even from two decision-engine objects).
#pragma once

#include <mutex>

#include "pellan3/SysRepairLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

// The oldest library version whose judgements are used: 7.2.2.2075.
inline constexpr DWORD kSysRepairMinVersionMS = 0x00070002;
inline constexpr DWORD kSysRepairMinVersionLS = 0x0002081B;

// The library's file name relative to the engine library's own file name.
inline constexpr char16_t kSysRepairLibraryRelative[] = u"..\\sysrepairS.dll";

class CSysRepairLib {
 public:
  // The process-wide binding.
  static CSysRepairLib& Instance();

  CSysRepairLib() = default;
  ~CSysRepairLib();
  CSysRepairLib(const CSysRepairLib&) = delete;
  CSysRepairLib& operator=(const CSysRepairLib&) = delete;

  // Loads the library the first time it is called (later calls answer the first outcome without
  // trying again): loads "..\\sysrepairS.dll" through LoadModuleTrusted, binds its five entries,
  // creates the repair object with (0, 30000), sets option 1 to 1 and the replace mode to 4.
  // True when the binding is usable; false when the library is missing or refused, an entry is
  // absent or the object was not made (a loaded library stays loaded until Unload).
  bool EnsureLoaded();

  // Loads now, whether or not an earlier attempt was made (the first attempt of EnsureLoaded).
  // True / false as EnsureLoaded.
  bool Load();

  // Closes the repair object (when the close entry is bound) and unloads the library; the next
  // EnsureLoaded loads again. Run by the engine library's shut-down.
  void Unload();

  // True when "..\\sysrepairS.dll" beside the engine library has a file version of at least
  // 7.2.2.2075 (the high halves compared first). False when the file is missing, its version
  // cannot be read or is older.
  static bool IsUsable();

  // Whether `path` names a protected system file:
  //   false when the binding is not usable (not loaded, failed) or the path is null or empty;
  //   true without asking the library when IsUsable fails (an old or unreadable library: every
  //     file is treated as a system file);
  //   false for a path of more than 259 characters (it does not fit the record);
  //   otherwise true exactly when "judgeif_sys_file_w" answers 0 with the record's result 1.
  bool JudgeSysFile(LPCWSTR path);

  // True after a load that made the binding usable.
  bool IsLoaded();

 private:
  bool LoadLocked();
  void UnloadLocked();

  std::mutex lock_;
  bool attempted_ = false;
  bool usable_ = false;
  HMODULE module_ = nullptr;
  SysRepairCreateFn create_ = nullptr;
  SysRepairCloseFn close_ = nullptr;
  SysRepairJudgeFn judge_ = nullptr;
  SysRepairSetModeFn setHttpMode_ = nullptr;
  SysRepairSetOptionFn setOption_ = nullptr;
  void* object_ = nullptr;
};

// The fixed file version of `path` from its version resource (GetFileVersionInfoSizeW,
// GetFileVersionInfoW, the root block "\\"): true with both halves stored; false (outputs
// untouched) for null arguments, a file without a readable version resource or a block without
// its fixed part.
bool GetFileVersionPair(LPCWSTR path, DWORD* versionMS, DWORD* versionLS);

}  // namespace pellan3
