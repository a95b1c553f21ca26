// The system-file repair library binding.
#include "repair/SystemFileRepair.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ModuleUnload.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/module.h"
#include "winsim/resource.h"

namespace pellan3 {
namespace {

constexpr DWORD kCreateFirstArgument = 0;
constexpr DWORD kCreateTimeout = 30000;
constexpr DWORD kOptionOne = 1;
constexpr DWORD kOptionOneValue = 1;
constexpr DWORD kReplaceMode = 4;
constexpr DWORD kJudgeFlag = 1;
constexpr DWORD kJudgedSystemFile = 1;

// The result is null when the module lacks the name; LoadLocked checks all five pointers together
// before it calls through one of them.
template <class Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

bool GetFileVersionPair(LPCWSTR path, DWORD* versionMS, DWORD* versionLS) {
  if (path == nullptr || versionMS == nullptr || versionLS == nullptr) return false;
  const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return false;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  VS_FIXEDFILEINFO fixed;
  // VerQueryValueW gives a pointer into the block's raw bytes, so the fixed part is copied into a
  // proper structure and read from there.
  std::memcpy(&fixed, value, sizeof fixed);
  *versionMS = fixed.dwFileVersionMS;
  *versionLS = fixed.dwFileVersionLS;
  return true;
}

namespace {

// The process-wide binding: made on first use, destroyed (the sibling unloaded with it) by the
// module's unload clean-up, so static destruction order never decides when the sibling goes.
std::mutex g_instanceLock;
// Read and changed only under g_instanceLock.
CSysRepairLib* g_instance = nullptr;

// Deleting the binding runs its destructor, which closes the repair object and frees the library.
// A reference obtained from Instance must not be used after this; a later Instance call makes a
// new binding.
void DestroyInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  delete g_instance;
  g_instance = nullptr;
}

}  // namespace

CSysRepairLib& CSysRepairLib::Instance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (g_instance == nullptr) {
    g_instance = new CSysRepairLib;
    // Registered only when an instance is made, so repeated calls add no further clean-ups.
    RegisterUnloadCleanUp(&DestroyInstance);
  }
  return *g_instance;
}

CSysRepairLib::~CSysRepairLib() {
  std::lock_guard<std::mutex> guard(lock_);
  UnloadLocked();
}

bool CSysRepairLib::EnsureLoaded() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!attempted_) {
    // Set before the outcome is known, so a failed load is remembered too; only UnloadLocked
    // clears it.
    attempted_ = true;
    LoadLocked();
  }
  return usable_;
}

bool CSysRepairLib::Load() {
  std::lock_guard<std::mutex> guard(lock_);
  attempted_ = true;
  return LoadLocked();
}

// Expects lock_ to be held. usable_ drops to false first and turns true only after the last step,
// so every early return leaves the binding unusable.
bool CSysRepairLib::LoadLocked() {
  usable_ = false;
  // A module kept from an earlier attempt is used again, so the single FreeLibrary in UnloadLocked
  // stays enough.
  if (module_ == nullptr) {
    const std::u16string path = SelfModuleRelativePath(kSysRepairLibraryRelative);
    if (path.empty()) return false;
    module_ = LoadModuleTrusted(path.c_str());
    if (module_ == nullptr) return false;
  }
  create_ = Entry<SysRepairCreateFn>(module_, "create_sysrepair_object");
  close_ = Entry<SysRepairCloseFn>(module_, "close_sysrepair_object");
  judge_ = Entry<SysRepairJudgeFn>(module_, "judgeif_sys_file_w");
  setHttpMode_ = Entry<SysRepairSetModeFn>(module_, "replace_set_http_mode");
  setOption_ = Entry<SysRepairSetOptionFn>(module_, "set_option");
  if (create_ == nullptr || close_ == nullptr || judge_ == nullptr || setHttpMode_ == nullptr ||
      setOption_ == nullptr) {
    return false;
  }
  // An existing object is kept on a repeated Load; a second one would overwrite the pointer and
  // the first could no longer be closed.
  if (object_ == nullptr) object_ = create_(kCreateFirstArgument, kCreateTimeout);
  if (object_ == nullptr) return false;
  setOption_(object_, kOptionOne, &kOptionOneValue);
  setHttpMode_(object_, kReplaceMode);
  usable_ = true;
  return true;
}

void CSysRepairLib::Unload() {
  std::lock_guard<std::mutex> guard(lock_);
  UnloadLocked();
}

// Expects lock_ to be held: std::mutex is not recursive, so Unload and the destructor take it and
// share this body. The object is closed before FreeLibrary because the close entry's code lies in
// the library.
void CSysRepairLib::UnloadLocked() {
  if (close_ != nullptr && object_ != nullptr) close_(object_);
  object_ = nullptr;
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  create_ = nullptr;
  close_ = nullptr;
  judge_ = nullptr;
  setHttpMode_ = nullptr;
  setOption_ = nullptr;
  usable_ = false;
  attempted_ = false;
}

bool CSysRepairLib::IsUsable() {
  const std::u16string path = SelfModuleRelativePath(kSysRepairLibraryRelative);
  DWORD high = 0;
  DWORD low = 0;
  if (path.empty() || !GetFileVersionPair(path.c_str(), &high, &low)) return false;
  if (high != kSysRepairMinVersionMS) return high > kSysRepairMinVersionMS;
  return low >= kSysRepairMinVersionLS;
}

bool CSysRepairLib::IsLoaded() {
  std::lock_guard<std::mutex> guard(lock_);
  return usable_;
}

bool CSysRepairLib::JudgeSysFile(LPCWSTR path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable_ || path == nullptr || path[0] == u'\0') return false;
  // An old or unreadable library cannot be trusted to tell system files apart, so every file is
  // treated as one and nothing is repaired in its place.
  if (!IsUsable()) return true;
  SysRepairJudgeRecord record{};
  const std::size_t length = std::char_traits<char16_t>::length(path);
  // The record was zeroed and a path that fills it is refused, so a zero always follows the copied
  // characters.
  if (length >= kSysRepairPathChars) return false;
  std::memcpy(record.path, path, length * sizeof(char16_t));
  return judge_(object_, &record, kJudgeFlag) == 0 && record.result == kJudgedSystemFile;
}

}  // namespace pellan3
