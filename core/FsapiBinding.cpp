// Binding of the low-level access library. Both bindings are published once per process through a
// compare-exchanged flag (0 unset, 1 being set, 2 set) with 1 ms sleeps for the threads that come
// while it is being set, and the table binds through its own state word the same way.
#include "core/FsapiBinding.h"

#include <cstring>
#include <string>

#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/ntfile.h"
#include "winsim/sysinfo.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

// All five names sit among the table's first seven entries (Install is 5), so Bind's check of the
// required entries has found them non-null before it calls through them. A name absent from the
// table would give 79, one past the end of entries_.
constexpr unsigned kInitEngine = FsapiEntryIndex("InitEngine");
constexpr unsigned kUninitEngine = FsapiEntryIndex("UninitEngine");
constexpr unsigned kInitRegEngine = FsapiEntryIndex("InitRegEngine");
constexpr unsigned kUninitRegEngine = FsapiEntryIndex("UninitRegEngine");
constexpr unsigned kInstall = FsapiEntryIndex("Install");

using NoArgumentEntry = int (*)();
using InstallEntry = int (*)(int);

// One process-wide object handed out through a once-flag.
template <typename T>
class Publication {
 public:
  // The caller that moves the flag from 0 to 1 runs `obtain` and then sets 2; the others sleep
  // until they see 2 and call `obtain` themselves. It must therefore return the same object on
  // every call.
  T& Get(T& (*obtain)()) {
    LONG expected = 0;
    if (flag_.compare_exchange_strong(expected, 1)) {
      pointer_.store(&obtain());
      flag_.store(2);
      return *pointer_.load();
    }
    while (flag_.load() != 2) Sleep(1);
    return obtain();
  }

 private:
  std::atomic<T*> pointer_{nullptr};
  std::atomic<LONG> flag_{0};
};

Publication<CFSAPIHelper> g_helperPublication;
Publication<CFSAPIHelperExtend> g_extendPublication;

// LoadAccessLibraryOnce's done flag and the section that guards it.
std::atomic<bool> g_accessLibraryDone{false};
_BaseModule::CCriticalSection& AccessLibraryLock() {
  static _BaseModule::CCriticalSection lock;
  return lock;
}

// ntdll and kernel32 entries that OpenFsapiDevice needs, looked up once.
using RtlGetVersionEntry = NTSTATUS (*)(RTL_OSVERSIONINFOW*);
using RtlInitUnicodeStringEntry = void (*)(UNICODE_STRING*, const char16_t*);
using NtCreateFileEntry = NTSTATUS (*)(HANDLE*, DWORD, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                       ULONG, ULONG, ULONG, void*, ULONG);
using IsWow64ProcessEntry = BOOL (*)(HANDLE, BOOL*);

// A module found by GetModuleHandleW gains no reference; one loaded here is not freed, so the
// entry stays valid for callers that store it. Null when the module or the export is missing.
FARPROC SystemEntry(LPCWSTR module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  if (handle == nullptr) handle = LoadLibraryW(module);
  return handle == nullptr ? nullptr : GetProcAddress(handle, name);
}

struct NativeEntries {
  RtlInitUnicodeStringEntry initString = nullptr;
  NtCreateFileEntry createFile = nullptr;
};
// A failed lookup is kept as well: a null entry stays null, and OpenNtDevice then answers
// INVALID_HANDLE_VALUE.
const NativeEntries& Native() {
  static const NativeEntries entries = [] {
    NativeEntries e;
    e.initString = reinterpret_cast<RtlInitUnicodeStringEntry>(SystemEntry(u"ntdll.dll", "RtlInitUnicodeString"));
    e.createFile = reinterpret_cast<NtCreateFileEntry>(SystemEntry(u"ntdll.dll", "NtCreateFile"));
    return e;
  }();
  return entries;
}

// An unknown build gives 0, which fails OpenFsapiDevice's test for above 9600 and so leads to
// CreateFileW.
DWORD OsBuildNumber() {
  auto entry = reinterpret_cast<RtlGetVersionEntry>(SystemEntry(u"ntdll.dll", "RtlGetVersion"));
  if (entry == nullptr) return 0;
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  return entry(&info) == STATUS_SUCCESS ? info.dwBuildNumber : 0;
}

// A missing export or a failed query counts as not running under WOW64.
bool CurrentProcessIsWow64() {
  static const IsWow64ProcessEntry entry =
      reinterpret_cast<IsWow64ProcessEntry>(SystemEntry(u"kernel32.dll", "IsWow64Process"));
  if (entry == nullptr) return false;
  BOOL wow64 = FALSE;
  return entry(GetCurrentProcess(), &wow64) && wow64;
}

HANDLE OpenNtDevice() {
  const NativeEntries& native = Native();
  if (native.initString == nullptr || native.createFile == nullptr) return INVALID_HANDLE_VALUE;
  UNICODE_STRING name{};
  native.initString(&name, u"\\Device\\FSAPI");
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  // One extended attribute: next offset 0, flags 0, name length 3, value length 0, the tag.
  BYTE ea[20] = {};
  // Byte 5 is the name length, and its 3 includes the tag's closing zero. The name starts at byte
  // 8, behind the two-byte value length.
  ea[5] = 3;
  std::memcpy(ea + 8, kFsapiDeviceTag, sizeof kFsapiDeviceTag);
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = native.createFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &io, nullptr,
                                            FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            FILE_OPEN, FILE_NON_DIRECTORY_FILE, ea, sizeof ea);
  return NT_SUCCESS(status) ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace

// Friend of both bindings, to reach their private constructors and state. The function-local
// statics are destroyed at normal process exit, and that is when their destructors unbind and
// release the library.
struct FsapiBindingAccess {
  static CFSAPIHelper& Helper() {
    static CFSAPIHelper helper;
    return helper;
  }
  static CFSAPIHelperExtend& Extend() {
    static CFSAPIHelperExtend extend;
    return extend;
  }
  static void ForgetFailure(CFSAPIHelper& helper) {
    // The exchange expects 3, so a binding in another state is left as it is.
    LONG failed = kFsapiFailed;
    helper.state_.compare_exchange_strong(failed, kFsapiUnbound);
  }
};

CFSAPIHelper& CFSAPIHelper::Instance() { return g_helperPublication.Get(&FsapiBindingAccess::Helper); }

CFSAPIHelperExtend& CFSAPIHelperExtend::Instance() { return g_extendPublication.Get(&FsapiBindingAccess::Extend); }

void* CFSAPIHelper::Entry(unsigned index) const {
  // The state is tested before the table is read, because Bind fills the table while the state is
  // still 1.
  if (index >= kFsapiEntryCount || state_.load() != kFsapiBound) return nullptr;
  return entries_[index];
}

DWORD CFSAPIHelper::Bind(LPCWSTR libraryPath) {
  LONG previous = kFsapiUnbound;
  // Only the thread that moves the state from 0 to 1 goes on to bind. For the others the failed
  // exchange leaves the state it found in `previous`.
  if (!state_.compare_exchange_strong(previous, kFsapiBinding)) {
    if (previous == kFsapiBound) return 1;
    if (previous == kFsapiFailed) return 0;
    // Someone is binding: not ourselves (that would wait for ever), so wait for the outcome.
    if (bindingThread_.load() == GetCurrentThreadId()) return 0;
    LONG now = kFsapiBinding;
    for (;;) {
      LONG probe = kFsapiBinding;
      // Exchanging 1 for 1 changes nothing and serves as an atomic read: once the state has moved
      // on, the exchange fails and puts the new value in `probe`.
      state_.compare_exchange_strong(probe, kFsapiBinding);
      now = probe;
      if (now != kFsapiBinding) break;
      Sleep(1);
    }
    return now == kFsapiBound ? 1 : 0;
  }

  // Recorded before any library code runs, so that a call back into Bind on this thread gets 0
  // instead of waiting for itself.
  bindingThread_.store(GetCurrentThreadId());
  DWORD error = 0;
  DWORD result = 0;
  module_ = LoadModuleTrusted(libraryPath);
  if (module_ == nullptr) {
    error = ERROR_FILE_NOT_FOUND;
  } else {
    for (unsigned i = 0; i < kFsapiEntryCount; ++i)
      entries_[i] = reinterpret_cast<void*>(GetProcAddress(module_, kFsapiEntryNames[i]));
    bool ok = true;
    // Only entries 0-6 must exist. A later export that is missing stays null in a bound table, so
    // callers of Entry must test its answer even in state 2.
    for (unsigned i = 0; i < kFsapiRequiredEntries && ok; ++i) ok = entries_[i] != nullptr;
    if (!ok) {
      error = ERROR_PATH_NOT_FOUND;
    } else if (reinterpret_cast<InstallEntry>(entries_[kInstall])(0) == 0) {
      error = 4;
    } else if (auto judge = reinterpret_cast<NoArgumentEntry>(GetProcAddress(module_, "JudgeVersion"));
               judge == nullptr) {
      error = ERROR_PATH_NOT_FOUND;
    } else if (judge() == 0) {
      error = 5;
    } else {
      // This refusal sets the error but not the result, which is InitRegEngine's own answer. With
      // 0 here and 1 from InitRegEngine, Bind returns 1, the last error is 6 and the state becomes
      // 2.
      if (reinterpret_cast<NoArgumentEntry>(entries_[kInitEngine])() == 0) error = 6;
      const int regResult = reinterpret_cast<NoArgumentEntry>(entries_[kInitRegEngine])();
      if (regResult == 0) error = 6;
      result = static_cast<DWORD>(regResult);
    }
  }
  if (result == 0) {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    // The pointers lead into the module just freed, so none may remain.
    for (void*& entry : entries_) entry = nullptr;
  }
  // Set after FreeLibrary, which can change the last error itself.
  SetLastError(error);
  // Published last, when the table and module have their final values: waiting threads and Entry
  // rely on them as soon as they see the new state.
  state_.exchange(result != 0 ? kFsapiBound : kFsapiFailed);
  return result;
}

void CFSAPIHelper::Unbind() {
  LONG bound = kFsapiBound;
  // Moving the state from 2 to 0 first makes new Entry calls answer null before the table is
  // cleared, and lets one caller alone do the unloading.
  if (!state_.compare_exchange_strong(bound, kFsapiUnbound) || module_ == nullptr) return;
  // Both closing entries are code inside the library, so they have to run before FreeLibrary.
  if (entries_[kUninitEngine] != nullptr) reinterpret_cast<NoArgumentEntry>(entries_[kUninitEngine])();
  if (entries_[kUninitRegEngine] != nullptr) reinterpret_cast<NoArgumentEntry>(entries_[kUninitRegEngine])();
  FreeLibrary(module_);
  module_ = nullptr;
  for (void*& entry : entries_) entry = nullptr;
}

CFSAPIHelper::~CFSAPIHelper() { Unbind(); }

DWORD CFSAPIHelperExtend::Load(LPCWSTR libraryPath) {
  if (Loaded()) return 0;
  module_ = LoadModuleTrusted(libraryPath);
  if (module_ == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  // Set before the device is tried, because Release frees the module only when this flag is
  // non-zero and the failure path below depends on that.
  loaded_.store(1);
  setWorkingMode_.store(reinterpret_cast<SetFsapiWorkingModeFunction>(GetProcAddress(module_, "SetFsapiWorkingMode")));
  turnOffRedirection_.store(
      reinterpret_cast<FsTurnOffRedirectionFunction>(GetProcAddress(module_, "FSTurnOffRedirection")));
  HANDLE device = OpenFsapiDevice();
  if (device != INVALID_HANDLE_VALUE) {
    CloseHandle(device);
    return 0;
  }
  // Without its device the library is not used for redirection switching or working modes.
  Release();
  return kFsapiDeviceMissing;
}

void CFSAPIHelperExtend::Release() {
  setWorkingMode_.store(nullptr);
  turnOffRedirection_.store(nullptr);
  // The exchange gives the old flag to one caller, so a repeated Release finds 0 and does not free
  // the module again.
  if (loaded_.exchange(0) != 0 && module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

CFSAPIHelperExtend::~CFSAPIHelperExtend() { Release(); }

void LoadAccessLibraryOnce() {
  if (g_accessLibraryDone.load()) return;
  _BaseModule::CAutoLocker locker(&AccessLibraryLock());
  // Tested again under the section, since another thread may have finished the work while this one
  // waited for it.
  if (g_accessLibraryDone.load()) return;

  const std::u16string path = SelfModuleRelativePath(u"..\\fsapi.dll");
  // The trust query runs only when the first call answers 0. A refusal also sets the done flag, so
  // later calls do not ask again.
  if (SelfProtectionKnowsCurrentProcess() == 0 && QueryFileTrust(path.empty() ? nullptr : path.c_str()) == 0) {
    g_accessLibraryDone.store(true);
    return;
  }
  // The binding's own last error stays (6 for a bound library whose file engine refused).
  CFSAPIHelper::Instance().Bind(path.c_str());
  // Saved at once, since the calls that follow may change it. Load's answer 55 is not carried
  // over: a clean table binding whose device is missing still leaves 0.
  DWORD error = GetLastError();
  CFSAPIHelperExtend& extend = CFSAPIHelperExtend::Instance();
  if (extend.Load(path.c_str()) == ERROR_FILE_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
  SetLastError(error);
  // Set last, so that a caller returning at the first test finds both bindings finished.
  g_accessLibraryDone.store(true);
}

HANDLE OpenFsapiDevice() {
  if (OsBuildNumber() > 9600 && !CurrentProcessIsWow64()) return OpenNtDevice();
  return CreateFileW(u"\\\\.\\FSAPI", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

namespace testing {
void ResetAccessLayer() {
  _BaseModule::CAutoLocker locker(&AccessLibraryLock());
  CFSAPIHelper& helper = CFSAPIHelper::Instance();
  // Unbind handles state 2 and ForgetFailure state 3, so either finished outcome goes back to 0.
  helper.Unbind();
  FsapiBindingAccess::ForgetFailure(helper);
  CFSAPIHelperExtend::Instance().Release();
  g_accessLibraryDone.store(false);
}
}  // namespace testing

}  // namespace pellan3
