// The service control manager over the machine's registry: configuration in the service's key
// under HKLM\SYSTEM\CurrentControlSet\Services, run state in HKLM\SYSTEM\WinsimServiceState
// (one DWORD value per service), so every process of the machine sees the same services.
#include "winsim/service.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "winsim/error.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr const char16_t* kStateKey = u"SYSTEM\\WinsimServiceState";

// What an SC_HANDLE stands for. A service is kept by name and not by an open key, so each use
// looks it up in the registry again.
struct ScHandleRecord {
  bool manager = false;
  std::u16string name;  // service name (services only)
  DWORD access = 0;
};

std::mutex& HandleLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<ULONG_PTR, ScHandleRecord>& Handles() {
  static auto* handles = new std::map<ULONG_PTR, ScHandleRecord>;
  return *handles;
}
// Serialises read-modify-write of a service's state within the process.
std::mutex& StateLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

SC_HANDLE NewHandle(ScHandleRecord record) {
  // Handles are numbers and not pointers: the first is 0x5C004 and they rise by 4. A closed number
  // is not handed out again, so an old handle stays invalid. The counter changes under the handle
  // lock.
  static ULONG_PTR next = 0x5C000;
  std::lock_guard<std::mutex> guard(HandleLock());
  next += 4;
  Handles()[next] = std::move(record);
  return reinterpret_cast<SC_HANDLE>(next);
}

// Returns a copy, so the caller can go on without the lock even if another thread closes the
// handle.
std::optional<ScHandleRecord> Lookup(SC_HANDLE handle) {
  std::lock_guard<std::mutex> guard(HandleLock());
  auto it = Handles().find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == Handles().end()) return std::nullopt;
  return it->second;
}

std::u16string ServiceKeyPath(std::u16string_view name) {
  return std::u16string(kServicesKey) + u"\\" + std::u16string(name);
}

// The service's key opened for `access`; null when it does not exist.
HKEY OpenServiceKey(std::u16string_view name, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, access, &key) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// A service exists when its key under Services does; a recorded run state alone does not count.
bool ServiceExists(std::u16string_view name) {
  HKEY key = OpenServiceKey(name, KEY_QUERY_VALUE);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}

DWORD ReadDword(HKEY key, LPCWSTR value, DWORD fallback) {
  DWORD data = 0, size = sizeof data, type = 0;
  // A value that is missing or of another type gives the fallback, so a service key without Type
  // or Start can still be read.
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return data;
}

std::u16string ReadText(HKEY key, LPCWSTR value) {
  DWORD size = 0, type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
    return {};
  // The size is in bytes and comes from the first query. The buffer has one unit more than size /
  // 2, which stays zero and ends a text stored without a terminator.
  std::vector<char16_t> data(size / 2 + 1, 0);
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
    return {};
  return std::u16string(data.data());
}

void WriteDword(HKEY key, LPCWSTR value, DWORD data) {
  RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

void WriteText(HKEY key, LPCWSTR value, LPCWSTR text, DWORD type = REG_SZ) {
  const std::size_t n = winsim::WideLength(text);
  // The size is in bytes and includes the terminator: "abc" is written as (3 + 1) * 2 = 8 bytes.
  RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>((n + 1) * 2));
}

DWORD ReadState(std::u16string_view name) {
  HKEY key = nullptr;
  // A service with no recorded state counts as stopped, for example one whose key was written
  // straight to the registry.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return SERVICE_STOPPED;
  const DWORD state = ReadDword(key, std::u16string(name).c_str(), SERVICE_STOPPED);
  RegCloseKey(key);
  return state;
}

void WriteState(std::u16string_view name, DWORD state) {
  HKEY key = nullptr;
  // Creates the state key on the first write. A failure here is not reported to the caller.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  WriteDword(key, std::u16string(name).c_str(), state);
  RegCloseKey(key);
}

void ForgetState(std::u16string_view name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, std::u16string(name).c_str());
  RegCloseKey(key);
}

// A stable pretend process id of a running service.
DWORD ServiceProcessId(std::u16string_view name) {
  DWORD hash = 2166136261u;
  // FNV-1a over the lower-case name, wrapping at 32 bits, so "Foo" and "foo" get the same id. The
  // result is a multiple of 4 from 0x2000 to 0x11FFC; two different names can share one.
  for (char16_t c : winsim::ToLower(name)) hash = (hash ^ c) * 16777619u;
  return 0x2000 + (hash % 0x4000) * 4;
}

// The service handle's name, or nullopt with the last error set (invalid handle, deleted).
std::optional<std::u16string> ServiceOf(SC_HANDLE handle) {
  auto record = Lookup(handle);
  if (!record || record->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // A handle may outlive its service. As it holds just the name, a service created again under
  // that name makes the old handle usable again.
  if (!ServiceExists(record->name)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return std::nullopt;
  }
  return record->name;
}

bool ValidServiceName(LPCWSTR name) {
  if (name == nullptr || name[0] == 0) return false;
  // The name becomes one part of a registry path, where a backslash would lead to a subkey.
  for (const char16_t* c = name; *c; ++c)
    if (*c == u'\\' || *c == u'/') return false;
  return true;
}

// The opening of a call through a manager handle: the test fault set for `call`, then a handle
// that is no manager. False with the last error set.
bool ManagerCallMayGoOn(const char* call, SC_HANDLE manager) {
  // Taken first, so a test can make the call fail whatever its arguments are.
  if (auto e = winsim::internal::TakeFault(call)) {
    SetLastError(*e);
    return false;
  }
  auto record = Lookup(manager);
  if (!record || !record->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// ValidServiceName, with ERROR_INVALID_NAME as the last error when it is not.
bool NameMayBeUsed(LPCWSTR serviceName) {
  if (ValidServiceName(serviceName)) return true;
  SetLastError(ERROR_INVALID_NAME);
  return false;
}

// Joins two places: the type comes from the service's own key, the state from the shared state
// key.
void FillStatus(std::u16string_view name, HKEY key, SERVICE_STATUS_PROCESS* status) {
  const DWORD state = ReadState(name);
  std::memset(status, 0, sizeof *status);
  status->dwServiceType = ReadDword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
  status->dwCurrentState = state;
  // In a pending state, which a test can set, the service has a process id but accepts no stop.
  status->dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_PAUSED ? SERVICE_ACCEPT_STOP : 0;
  status->dwWin32ExitCode = 0;
  status->dwProcessId = state == SERVICE_STOPPED ? 0 : ServiceProcessId(name);
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (auto e = winsim::internal::TakeFault("OpenSCManagerW")) {
    SetLastError(*e);
    return nullptr;
  }
  // Only the local machine is served, so a machine name that is not empty is refused.
  if (machineName != nullptr && machineName[0] != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (databaseName != nullptr && !winsim::EqualsNoCase(databaseName, u"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewHandle(ScHandleRecord{true, {}, desiredAccess});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  // The order decides which error the caller sees: a test fault, then a bad manager handle, then a
  // bad name.
  if (!ManagerCallMayGoOn("OpenServiceW", manager) || !NameMayBeUsed(serviceName)) return nullptr;
  if (!ServiceExists(serviceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewHandle(ScHandleRecord{false, serviceName, desiredAccess});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR,
                         DWORD*, LPCWSTR, LPCWSTR serviceStartName, LPCWSTR) {
  if (!ManagerCallMayGoOn("CreateServiceW", manager) || !NameMayBeUsed(serviceName)) return nullptr;
  if (binaryPath == nullptr || binaryPath[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Held from the existence test to the state write, so two threads cannot both create the
  // service. NewHandle takes the handle lock inside it; taking the two locks the other way round
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> guard(StateLock());
  // RegCreateKeyExW also opens a key that exists, so without this test a second create would
  // overwrite the first service's values.
  if (ServiceExists(serviceName)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return nullptr;
  }
  WriteDword(key, u"Type", serviceType);
  WriteDword(key, u"Start", startType);
  WriteDword(key, u"ErrorControl", errorControl);
  WriteText(key, u"ImagePath", binaryPath, REG_EXPAND_SZ);
  if (displayName != nullptr) WriteText(key, u"DisplayName", displayName);
  // Only services that run in a process get an account name, LocalSystem when none is given; other
  // types, such as drivers, have no ObjectName.
  if ((serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) != 0)
    WriteText(key, u"ObjectName", serviceStartName != nullptr ? serviceStartName : u"LocalSystem");
  RegCloseKey(key);
  WriteState(serviceName, SERVICE_STOPPED);
  return NewHandle(ScHandleRecord{false, serviceName, desiredAccess});
}

BOOL DeleteService(SC_HANDLE service) {
  if (auto e = winsim::internal::TakeFault("DeleteService")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  std::lock_guard<std::mutex> guard(StateLock());
  const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(*name).c_str());
  if (status == ERROR_SUCCESS) RegDeleteKeyW(HKEY_LOCAL_MACHINE, ServiceKeyPath(*name).c_str());
  // A state left behind would be picked up by a service later written to the registry under the
  // same name.
  ForgetState(*name);
  // The result is judged by whether the key is gone and not by the status of the deletes. Open
  // handles stay in the table and fail from then on with ERROR_SERVICE_MARKED_FOR_DELETE.
  if (ServiceExists(*name)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> guard(HandleLock());
  // Manager and service handles share one table, so this closes both kinds; closing the same
  // handle twice fails the second time.
  if (Handles().erase(reinterpret_cast<ULONG_PTR>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
  if (auto e = winsim::internal::TakeFault("QueryServiceStatusEx")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  // Set before the buffer test and on success too, so a call with a null buffer can ask for the
  // size.
  if (bytesNeeded != nullptr) *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  HKEY key = OpenServiceKey(*name, KEY_READ);
  SERVICE_STATUS_PROCESS status;
  FillStatus(*name, key, &status);
  if (key != nullptr) RegCloseKey(key);
  // Built in a local and copied as bytes, because the caller's BYTE buffer need not be aligned for
  // the structure.
  std::memcpy(buffer, &status, sizeof status);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  // A fault set for QueryServiceStatusEx hits this call as well, which takes no fault under its
  // own name.
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&full), sizeof full, &needed))
    return FALSE;
  // SERVICE_STATUS has the same leading fields as SERVICE_STATUS_PROCESS, so the shorter copy just
  // leaves out the process id and flags at the end.
  std::memcpy(status, &full, sizeof *status);
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize, DWORD* bytesNeeded) {
  if (auto e = winsim::internal::TakeFault("QueryServiceConfigW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  if (bytesNeeded == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  HKEY key = OpenServiceKey(*name, KEY_READ);
  // The service can be deleted between ServiceOf and this open.
  if (key == nullptr) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  const DWORD type = ReadDword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
  const DWORD start = ReadDword(key, u"Start", SERVICE_DEMAND_START);
  const DWORD errorControl = ReadDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
  const DWORD tag = ReadDword(key, u"Tag", 0);
  // Texts in record order: binary path, group, dependencies (double-terminated), start name,
  // display name.
  const std::u16string texts[5] = {ReadText(key, u"ImagePath"), ReadText(key, u"Group"), ReadText(key, u"DependOnService"),
                                   ReadText(key, u"ObjectName"), ReadText(key, u"DisplayName")};
  RegCloseKey(key);
  std::size_t units = 0;
  // A text takes one terminator, the dependency list two. Lengths of 10, 0, 0, 11 and 4 give 11 +
  // 1 + 2 + 12 + 5 = 31 units, so 62 bytes behind the structure.
  for (int i = 0; i < 5; ++i) units += texts[i].size() + (i == 2 ? 2 : 1);
  const std::size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + units * sizeof(char16_t);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (config == nullptr || bufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The zeroed block supplies the terminators, as the loop below copies the characters alone. The
  // pointers lead into the caller's buffer, so they last only as long as it does.
  std::memset(config, 0, needed);
  auto* out = reinterpret_cast<char16_t*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
  LPWSTR pointers[5];
  for (int i = 0; i < 5; ++i) {
    pointers[i] = out;
    std::memcpy(out, texts[i].data(), texts[i].size() * sizeof(char16_t));
    out += texts[i].size() + (i == 2 ? 2 : 1);
  }
  config->dwServiceType = type;
  config->dwStartType = start;
  config->dwErrorControl = errorControl;
  config->lpBinaryPathName = pointers[0];
  config->lpLoadOrderGroup = pointers[1];
  config->dwTagId = tag;
  config->lpDependencies = pointers[2];
  config->lpServiceStartName = pointers[3];
  config->lpDisplayName = pointers[4];
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
  if (auto e = winsim::internal::TakeFault("StartServiceW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  // Covers the state from the read to the write, so of two threads starting the same service one
  // gets ERROR_SERVICE_ALREADY_RUNNING.
  std::lock_guard<std::mutex> guard(StateLock());
  HKEY key = OpenServiceKey(*name, KEY_READ);
  const DWORD start = key != nullptr ? ReadDword(key, u"Start", SERVICE_DEMAND_START) : SERVICE_DEMAND_START;
  if (key != nullptr) RegCloseKey(key);
  // Tested before the state, so a disabled service that is still running reports
  // ERROR_SERVICE_DISABLED.
  if (start == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  // A paused or pending service counts as running here too. A successful start goes straight to
  // SERVICE_RUNNING without a pending step.
  if (ReadState(*name) != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  WriteState(*name, SERVICE_RUNNING);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (auto e = winsim::internal::TakeFault("ControlService")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
  const DWORD state = ReadState(*name);
  DWORD next = state;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
      if (state == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
      }
      // A control that does not fit the state still succeeds and changes nothing: continue on a
      // running service leaves it running. Pause works from running, continue from paused, and
      // stop from whatever state is not stopped.
      if (control == SERVICE_CONTROL_STOP) next = SERVICE_STOPPED;
      if (control == SERVICE_CONTROL_PAUSE && state == SERVICE_RUNNING) next = SERVICE_PAUSED;
      if (control == SERVICE_CONTROL_CONTINUE && state == SERVICE_PAUSED) next = SERVICE_RUNNING;
      break;
    default:
      SetLastError(ERROR_INVALID_SERVICE_CONTROL);
      return FALSE;
  }
  if (next != state) WriteState(*name, next);
  HKEY key = OpenServiceKey(*name, KEY_READ);
  SERVICE_STATUS_PROCESS full;
  // Read after the write, so a successful stop reports SERVICE_STOPPED with process id 0 and no
  // accepted controls.
  FillStatus(*name, key, &full);
  if (key != nullptr) RegCloseKey(key);
  std::memcpy(status, &full, sizeof *status);
  return TRUE;
}

// Writes just the values the caller names; SERVICE_NO_CHANGE or null keeps the stored one. The run
// state is not touched, so a new start type first matters at the next StartServiceW.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPath, LPCWSTR loadOrderGroup, DWORD*, LPCWSTR, LPCWSTR serviceStartName,
                          LPCWSTR, LPCWSTR displayName) {
  if (auto e = winsim::internal::TakeFault("ChangeServiceConfigW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto name = ServiceOf(service);
  if (!name) return FALSE;
  HKEY key = OpenServiceKey(*name, KEY_READ | KEY_WRITE);
  if (key == nullptr) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (serviceType != SERVICE_NO_CHANGE) WriteDword(key, u"Type", serviceType);
  if (startType != SERVICE_NO_CHANGE) WriteDword(key, u"Start", startType);
  if (errorControl != SERVICE_NO_CHANGE) WriteDword(key, u"ErrorControl", errorControl);
  if (binaryPath != nullptr) WriteText(key, u"ImagePath", binaryPath, REG_EXPAND_SZ);
  if (loadOrderGroup != nullptr) WriteText(key, u"Group", loadOrderGroup);
  if (serviceStartName != nullptr) WriteText(key, u"ObjectName", serviceStartName);
  if (displayName != nullptr) WriteText(key, u"DisplayName", displayName);
  RegCloseKey(key);
  return TRUE;
}

namespace winsim::test {
// Stores the given state without transition rules, so a test can set pending states, which
// StartServiceW and ControlService do not produce.
bool SetServiceState(std::u16string_view serviceName, DWORD state) {
  if (!ServiceExists(serviceName)) return false;
  std::lock_guard<std::mutex> guard(StateLock());
  WriteState(serviceName, state);
  return true;
}
}  // namespace winsim::test

// Gives the whole list or none of it, with no paging, so a resume handle other than 0 is refused.
// The matches are gathered first, because the size must be known before the records and texts are
// laid out.
BOOL EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE infoLevel, DWORD serviceType, DWORD serviceState,
                           BYTE* services, DWORD bufferSize, DWORD* bytesNeeded, DWORD* servicesReturned,
                           DWORD* resumeHandle, LPCWSTR groupName) {
  if (!ManagerCallMayGoOn("EnumServicesStatusExW", manager)) return FALSE;
  if (infoLevel != SC_ENUM_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (bytesNeeded == nullptr || servicesReturned == nullptr || serviceType == 0 ||
      (serviceState & SERVICE_STATE_ALL) == 0 || (resumeHandle != nullptr && *resumeHandle != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct Found {
    std::u16string name, display;
    SERVICE_STATUS_PROCESS status;
  };
  std::vector<Found> found;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &root) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char16_t name[257] = {};
      // RegEnumKeyExW overwrites the length with that of the name, so it is set anew for each key.
      DWORD length = 257;
      if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY key = OpenServiceKey(name, KEY_READ);
      // The key may have been deleted since it was listed; the walk goes on with the next index.
      if (key == nullptr) continue;
      Found f{name, ReadText(key, u"DisplayName"), {}};
      FillStatus(name, key, &f.status);
      const std::u16string group = ReadText(key, u"Group");
      RegCloseKey(key);
      const bool active = f.status.dwCurrentState != SERVICE_STOPPED;
      if ((f.status.dwServiceType & serviceType) == 0) continue;
      // A state other than SERVICE_STOPPED is active, so a paused or pending service is listed
      // under SERVICE_ACTIVE.
      if (!((active && (serviceState & SERVICE_ACTIVE)) || (!active && (serviceState & SERVICE_INACTIVE)))) continue;
      if (groupName != nullptr && !winsim::EqualsNoCase(group, groupName)) continue;
      found.push_back(std::move(f));
    }
    RegCloseKey(root);
  }
  std::size_t needed = found.size() * sizeof(ENUM_SERVICE_STATUS_PROCESSW);
  // The name "Spooler" and the display name "Print Spooler" take (7 + 1 + 13 + 1) * 2 = 44 bytes
  // on top of the record.
  for (const Found& f : found) needed += (f.name.size() + 1 + f.display.size() + 1) * sizeof(char16_t);
  *bytesNeeded = static_cast<DWORD>(needed);
  *servicesReturned = 0;
  if (services == nullptr || bufferSize < needed) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* records = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(services);
  // The texts start right behind the last record, and the records point to them inside the
  // caller's buffer.
  auto* text = reinterpret_cast<char16_t*>(services + found.size() * sizeof(ENUM_SERVICE_STATUS_PROCESSW));
  for (std::size_t i = 0; i < found.size(); ++i) {
    records[i].lpServiceName = text;
    std::memcpy(text, found[i].name.c_str(), (found[i].name.size() + 1) * sizeof(char16_t));
    text += found[i].name.size() + 1;
    records[i].lpDisplayName = text;
    std::memcpy(text, found[i].display.c_str(), (found[i].display.size() + 1) * sizeof(char16_t));
    text += found[i].display.size() + 1;
    records[i].ServiceStatusProcess = found[i].status;
  }
  *servicesReturned = static_cast<DWORD>(found.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
