/*
 * Loads, shares and unloads kernel drivers across processes through a registry service key and the
 * ntdll driver calls. Load, unload and device calls enter the object's critical section first,
 * then take the global token mutex, and only then look at the counter mutex, whose mere existence
 * says that the driver is in use. The first user clears a leftover copy, checks the image's trust,
 * writes and rereads the service key and calls the kernel; dropping the last use undoes this.
 * GetDriverProcSafeMgr hands out the one shared lock object for the deep-scan driver.
 */
#include "core/DriverManager.h"

#include <cstring>
#include <vector>

#include "core/Fsapi.h"
#include "core/TrustedLoad.h"
#include "core/WideText.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/kernel.h"
#include "winsim/module.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/security.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

// Two spellings of one place: the first is relative to HKEY_LOCAL_MACHINE for the registry API,
// the second is the kernel's absolute name. Change them together, or the kernel looks for a key
// that WriteDriverServiceKey did not write.
constexpr char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services\\";
constexpr char16_t kRegistryServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr std::size_t kNtPathLimit = 1040;
constexpr std::size_t kImagePathCompared = 520;
constexpr std::size_t kMaxSubkeys = 10000;

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return winsim::EqualsNoCase(a, b); }

// A mutex in the global namespace that only LocalSystem and the Administrators may open; the
// last error of the creation is kept (183 for an existing one). Null when any step failed.
HANDLE CreateGlobalMutexWithAdminDacl(BOOL initialOwner, const std::u16string& name, DWORD* creationError) {
  *creationError = ERROR_SUCCESS;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  PSID admins = nullptr;
  ACL* acl = nullptr;
  HANDLE mutex = nullptr;
  // A failure here leaves the later pointers null, and the cleanup below tests each one, so a
  // partial run frees just what it obtained.
  if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    EXPLICIT_ACCESS_W entries[2] = {};
    PSID sids[2] = {system, admins};
    for (int i = 0; i < 2; ++i) {
      entries[i].grfAccessPermissions = GENERIC_ALL;
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].grfInheritance = NO_INHERITANCE;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
      // With TRUSTEE_IS_SID the API reads this field as a SID pointer and not as text, hence the
      // cast.
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    SECURITY_DESCRIPTOR descriptor{};
    if (SetEntriesInAclW(2, entries, nullptr, &acl) == ERROR_SUCCESS &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
      SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
      // The descriptor only points to acl, so acl must stay allocated until the mutex exists. The
      // last error is taken straight afterwards, before LocalFree or FreeSid can replace it.
      mutex = CreateMutexW(&attributes, initialOwner, name.c_str());
      *creationError = GetLastError();
    }
  }
  if (acl != nullptr) LocalFree(acl);
  if (admins != nullptr) FreeSid(admins);
  if (system != nullptr) FreeSid(system);
  return mutex;
}

template <class Fn>
Fn NtdllEntry(const char* name) {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) ntdll = LoadLibraryW(u"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<Fn>(GetProcAddress(ntdll, name));
}

using ZwDriverFn = NTSTATUS (*)(UNICODE_STRING*);
using RtlInitFn = void (*)(UNICODE_STRING*, const char16_t*);
using ZwQueryFn = NTSTATUS (*)(ULONG, void*, ULONG, ULONG*);

bool EnableLoadDriverPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges reports success even when the token lacks the privilege; only the last
  // error tells, so it is read before CloseHandle.
  bool ok = LookupPrivilegeValueW(nullptr, u"SeLoadDriverPrivilege", &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) &&
            GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  CloseHandle(token);
  return ok;
}

// Loads (load) or unloads the driver by its service key's registry name; the kernel's status,
// or STATUS_UNSUCCESSFUL when the privilege or an ntdll entry is missing.
NTSTATUS CallKernelByName(const std::u16string& driverName, bool load) {
  if (!EnableLoadDriverPrivilege()) return STATUS_UNSUCCESSFUL;
  auto loadFn = NtdllEntry<ZwDriverFn>("ZwLoadDriver");
  auto unloadFn = NtdllEntry<ZwDriverFn>("ZwUnloadDriver");
  auto initFn = NtdllEntry<RtlInitFn>("RtlInitUnicodeString");
  if (loadFn == nullptr || unloadFn == nullptr || initFn == nullptr) return STATUS_UNSUCCESSFUL;
  const std::u16string registryName = kRegistryServices + driverName;
  UNICODE_STRING name{};
  // RtlInitUnicodeString stores a pointer to the text and copies nothing, so registryName must
  // outlive the driver call.
  initFn(&name, registryName.c_str());
  return load ? loadFn(&name) : unloadFn(&name);
}

// The class-11 module list; empty when the query fails. The buffer starts at 40,960 bytes and
// doubles while the kernel answers "length mismatch" (bounded, so a lying kernel cannot make it
// grow without end).
std::vector<unsigned char> QueryKernelModuleList(ULONG* length) {
  *length = 0;
  auto query = NtdllEntry<ZwQueryFn>("ZwQuerySystemInformation");
  if (query == nullptr) return {};
  // Doubling from 40,960 gives eleven tries, the last with 41,943,040 bytes; the next size,
  // 83,886,080, passes this limit of 67,108,864 and the list comes back empty.
  constexpr std::size_t kLimit = 64u << 20;
  for (std::size_t size = 40960; size <= kLimit; size *= 2) {
    std::vector<unsigned char> buffer(size);
    ULONG returned = 0;
    const NTSTATUS status = query(SystemModuleInformation, buffer.data(), static_cast<ULONG>(size), &returned);
    if (status == STATUS_INFO_LENGTH_MISMATCH) continue;
    if (status != STATUS_SUCCESS) return {};
    *length = static_cast<ULONG>(size);
    return buffer;
  }
  return {};
}

std::u16string ServiceKeyPath(const std::u16string& driverName) { return kServicesKey + driverName; }

bool WriteDriverServiceKey(const std::u16string& ntPath, const std::u16string& driverName) {
  HKEY key = nullptr;
  // Opens the key if it already exists, so values left by an earlier load are overwritten rather
  // than causing a failure.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(driverName).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  // VerifyDriverServiceKey compares with these same three numbers, so a change here must be made
  // there too.
  const DWORD type = 1, errorControl = 1, start = 3;
  // The terminator is written with the path so that every reader finds a complete string.
  const bool ok =
      FsapiRegSetValueEx(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4) == ERROR_SUCCESS &&
      FsapiRegSetValueEx(key, u"ErrorControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&errorControl), 4) ==
          ERROR_SUCCESS &&
      FsapiRegSetValueEx(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4) == ERROR_SUCCESS &&
      FsapiRegSetValueEx(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(ntPath.c_str()),
                         static_cast<DWORD>((ntPath.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  FsapiRegCloseKey(key);
  return ok;
}

// Answers whether the stored value equals `expected`, not the value itself; a missing value or
// another type also gives false.
bool ReadDword(HKEY key, const char16_t* name, DWORD expected) {
  DWORD value = 0, size = 4, type = 0;
  return FsapiRegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && value == expected;
}

bool VerifyDriverServiceKey(const std::u16string& ntPath, const std::u16string& driverName) {
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(driverName).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  // One character more than the query may fill, so the text stays terminated. A path of 520
  // characters takes 1,042 bytes with its terminator against the 1,040 offered, and so already
  // takes the ERROR_MORE_DATA branch.
  std::vector<char16_t> buffer(kImagePathCompared + 1, u'\0');
  DWORD size = static_cast<DWORD>(kImagePathCompared * sizeof(char16_t));
  DWORD type = 0;
  const LSTATUS status =
      FsapiRegQueryValueEx(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  // A value longer than the buffer is compared by its first part.
  const bool pathOk = (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) &&
                      EqualNoCase(std::u16string_view(buffer.data()).substr(0, kImagePathCompared),
                                  std::u16string_view(ntPath).substr(0, kImagePathCompared));
  const bool ok = pathOk && ReadDword(key, u"Type", 1) && ReadDword(key, u"ErrorControl", 1) &&
                  ReadDword(key, u"Start", 3);
  FsapiRegCloseKey(key);
  return ok;
}

void DeleteDriverServiceKey(const std::u16string& driverName) {
  DeleteRegKeyRecursive(HKEY_LOCAL_MACHINE, ServiceKeyPath(driverName));
}

}  // namespace

// Holds the token mutex for a scope when the wait for it succeeds within the lock's time-out.
// An abandoned token (a process died holding it) does not count as held.
class MutexGuard {
 public:
  // MutexGuard stands outside the unnamed namespace because CDriverLock befriends
  // pellan3::MutexGuard. The wait lasts at most tokenTimeout_ (3,000 ms), and a null token_ is
  // never held, so callers must test held() before going on.
  explicit MutexGuard(CDriverLock* lock) : lock_(lock) {
    held_ = lock_->token_ != nullptr && WaitForSingleObject(lock_->token_, lock_->tokenTimeout_) == WAIT_OBJECT_0;
  }
  ~MutexGuard() {
    if (held_) ReleaseMutex(lock_->token_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  bool held() const { return held_; }

 private:
  CDriverLock* lock_;
  bool held_ = false;
};


// Works depth first, because the registry refuses to delete a key that still has subkeys. A key
// that cannot be opened, even one that does not exist, gives 0, and one failed subkey stops the
// whole deletion with the parent left in place.
int DeleteRegKeyRecursive(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  std::u16string previous;
  for (std::size_t seen = 0;; ++seen) {
    char16_t name[261] = {};
    DWORD length = 261;
    // The index stays 0 because each round deletes the subkey it found and the rest move up;
    // counting upwards would skip every second one.
    const LSTATUS status = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    const std::u16string subkey(name, length);
    // Getting the same name twice in a row means that the deletion had no lasting effect, so the
    // loop ends instead of spinning. The limit of 10,000 counts the subkeys of one level, since
    // each recursive call starts its own count.
    if (status != ERROR_SUCCESS || seen >= kMaxSubkeys || (seen > 0 && EqualNoCase(subkey, previous)) ||
        DeleteRegKeyRecursive(key, subkey) == 0) {
      FsapiRegCloseKey(key);
      return 0;
    }
    previous = subkey;
  }
  FsapiRegCloseKey(key);
  return FsapiRegDeleteKey(root, path.c_str()) == ERROR_SUCCESS ? 1 : 0;
}

int IsKernelModuleLoaded(const std::u16string& imagePath) {
  const std::u16string wanted = u"\\??\\" + imagePath;
  ULONG length = 0;
  const std::vector<unsigned char> list = QueryKernelModuleList(&length);
  if (list.size() < 4) return 0;
  ULONG count = 0;
  std::memcpy(&count, list.data(), 4);
  // The kernel's count is held to the number of records that fit in the buffer, so the loop cannot
  // read past its end.
  const std::size_t fits = (list.size() - 4) / kSystemModuleRecordSize;
  for (std::size_t i = 0; i < count && i < fits; ++i) {
    const char* path = reinterpret_cast<const char*>(list.data() + 4 + i * kSystemModuleRecordSize + kSystemModulePathOffset);
    // The path field need not end in a zero, so the scan stops at the end of its record.
    const std::string narrow(path, strnlen(path, kSystemModuleRecordSize - kSystemModulePathOffset));
    std::u16string wide = winsim::Utf8ToUtf16(narrow);
    if (wide.size() > 1039) wide.resize(1039);
    if (EqualNoCase(wide, wanted)) return 1;
  }
  return 0;
}

CDriverLock::CDriverLock(std::u16string driverName) : driverName_(std::move(driverName)) {
  tokenName_ = u"Global\\ds_" + driverName_ + u"_Token_ZorRaRuviMutex";
  counterName_ = u"Global\\ds_" + driverName_ + u"_Counter_ZorRaRuviMutex";
  counterReady_ = true;
  EnsureTokenMutex();
}

CDriverLock::~CDriverLock() {
  if (token_ != nullptr) CloseHandle(token_);
}

void CDriverLock::EnsureTokenMutex() {
  _BaseModule::CAutoLocker in(&lock_);
  if (token_ != nullptr) return;
  DWORD error = 0;
  // An already existing mutex is welcome here, since every process must share the same token; the
  // error value is therefore not looked at. If creation fails, token_ stays null and loading,
  // unloading and device access all fail.
  token_ = CreateGlobalMutexWithAdminDacl(FALSE, tokenName_, &error);
}

// Called with lock_ and the token held, as LoadDriver does, since neither is taken here. Two loads
// in one process give 1 and then -1, leaving useCount_ at 2 with a single handle.
int CDriverLock::OpenOrCreateCounter() {
  if (!counterReady_) return 0;
  if (counter_ != nullptr) {
    ++useCount_;
    return -1;
  }
  int result = 0;
  counter_ = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, counterName_.c_str());
  if (counter_ != nullptr) {
    result = -1;
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    DWORD error = 0;
    // Initial ownership plays no part in the counting: other processes only test whether the name
    // can be opened.
    counter_ = CreateGlobalMutexWithAdminDacl(TRUE, counterName_, &error);
    if (counter_ != nullptr && error == ERROR_ALREADY_EXISTS) {
      CloseHandle(counter_);  // another process won the race
      counter_ = nullptr;
    } else if (counter_ != nullptr) {
      result = 1;
    }
  }
  if (counter_ != nullptr) ++useCount_;
  return result;
}

// Only the last use closes the handle. While this process has uses left, its own handle keeps the
// name alive, so the answer is -1 even with no other process involved.
int CDriverLock::CloseCounter() {
  if (counterReady_ && counter_ != nullptr && useCount_ > 0) {
    if (--useCount_ == 0) {
      CloseHandle(counter_);
      counter_ = nullptr;
    }
  }
  return CounterExists();
}

// Windows removes a named mutex with its last handle, so a process that crashes leaves no stale
// count behind. The probe handle is closed at once, or it would itself keep the counter alive.
int CDriverLock::CounterExists() const {
  HANDLE probe = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, counterName_.c_str());
  if (probe == nullptr) return 0;
  CloseHandle(probe);
  return -1;
}

int CDriverLock::LoadDriver(const std::u16string& imagePath) {
  if (imagePath.empty()) return 0;
  _BaseModule::CAutoLocker in(&lock_);
  MutexGuard token(this);
  if (!token.held()) return 0;
  const int counter = OpenOrCreateCounter();
  if (counter == 0) return 0;
  // The use is already counted. The token is held, so no other process is halfway through loading
  // or unloading at this point.
  if (counter == -1) return 1;
  // This process is the first user. A copy left loaded by a process that ended is unloaded first.
  bool ok = true;
  if (IsKernelModuleLoaded(imagePath) == 1) {
    // UnloadDriver takes lock_ and the token again, which works because both are recursive for the
    // owning thread. It also drops the use counted above (1 to 0) and closes the counter, so the
    // counter has to be created anew.
    ok = UnloadDriver() == 1;
    if (ok && CounterExists() == 0) ok = OpenOrCreateCounter() != 0;
  }
  // Trust is checked before anything is written to the registry, so an untrusted image leaves no
  // service key.
  ok = ok && QueryFileTrust(imagePath.c_str()) != 0;
  const std::u16string ntPath = u"\\??\\" + imagePath;
  ok = ok && ntPath.size() <= kNtPathLimit;
  if (ok) {
    if (!WriteDriverServiceKey(ntPath, driverName_)) {
      ok = false;
    } else if (!VerifyDriverServiceKey(ntPath, driverName_)) {
      DeleteDriverServiceKey(driverName_);
      ok = false;
    }
  }
  if (ok) {
    const NTSTATUS status = CallKernelByName(driverName_, true);
    // The two "already there" statuses count as loaded. The counter stays open on this path, as it
    // marks the use until UnloadDriver or the end of the process.
    if (status == STATUS_SUCCESS || status == STATUS_IMAGE_ALREADY_LOADED || status == STATUS_OBJECT_NAME_COLLISION)
      return 1;
    DeleteDriverServiceKey(driverName_);
  }
  // Gives back the use taken above, so that a failed load does not make other processes believe
  // the driver is in use. It does nothing if UnloadDriver already closed the counter.
  CloseCounter();
  return 0;
}

int CDriverLock::UnloadDriver() {
  _BaseModule::CAutoLocker in(&lock_);
  MutexGuard token(this);
  if (!token.held()) return 0;
  // CloseCounter drops a use even when the answer is 0. With two uses here, the first call goes
  // from 2 to 1 and stops; the second reaches 0 and goes on to the kernel if no other process
  // holds the counter.
  if (CounterExists() == 0 || CloseCounter() != 0) return 0;
  if (CallKernelByName(driverName_, false) != STATUS_SUCCESS) return 0;
  // Comes after the kernel call, because the driver is named to the kernel by this very key.
  DeleteDriverServiceKey(driverName_);
  return 1;
}

// The token is released on return, so the handle can outlive the driver's last use;
// DeviceIoControl therefore checks the counter again on each call.
HANDLE CDriverLock::OpenDevice(const std::u16string& devicePath) {
  _BaseModule::CAutoLocker in(&lock_);
  MutexGuard token(this);
  if (!token.held() || CounterExists() == 0) return INVALID_HANDLE_VALUE;
  return CreateFileW(devicePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL CDriverLock::DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                  DWORD* returned) {
  _BaseModule::CAutoLocker inProcess(&lock_);
  MutexGuard token(this);
  if (!token.held() || CounterExists() == 0) return FALSE;
  // The leading :: picks the Windows function; without it the name would find this member. The
  // token is held until the request ends, so a long request keeps other processes waiting up to
  // their time-out.
  return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, nullptr);
}

CDriverProcSafeMgr::CDriverProcSafeMgr() { Release(); }

CDriverProcSafeMgr::~CDriverProcSafeMgr() { Release(); }

CDriverLock* CDriverProcSafeMgr::GetDriverLock(const std::u16string& name) {
  _BaseModule::CAutoLocker in(&lock_);
  // operator[] inserts an empty slot for a new name, which is filled at once. The objects live on
  // the heap, so pointers handed out earlier stay valid as the map grows.
  auto& slot = locks_[name];
  if (!slot) slot = std::make_unique<CDriverLock>(name);
  return slot.get();
}

void CDriverProcSafeMgr::Release() {
  _BaseModule::CAutoLocker in(&lock_);
  // Ends the life of every pointer that GetDriverLock has handed out, so no caller may still be
  // using one.
  locks_.clear();
}

CDriverLock* GetDriverProcSafeMgr() {
  // Built once (thread-safe static initialisation), destroyed when the module unloads.
  static CDriverProcSafeMgr manager;
  return manager.GetDriverLock(kDeepScanDriverName);
}

}  // namespace pellan3
