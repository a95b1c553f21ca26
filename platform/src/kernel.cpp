// The simulated kernel: a machine-wide list of loaded drivers in "<machine root>/kernel-modules"
// (one "service<TAB>image path" line per module, UTF-8), read and written under a flock so that
// every process of the machine sees one list; the ntdll calls that load, unload and list drivers;
// and the scan driver's device, which exists only while its driver is listed.
#include "winsim/kernel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fault.h"
#include "files_text.h"
#include "kernel_internal.h"
#include "machine_state.h"
#include "process_internal.h"
#include "system_dlls.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/security.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

using test::KernelModule;

// These count the successful ZwLoadDriver and ZwUnloadDriver calls of this process only, while the
// module list is shared by the whole machine.
std::atomic<unsigned> g_loads{0};
std::atomic<unsigned> g_unloads{0};

// The module list file, locked for the object's lifetime (exclusive: every use may write).
class ModuleListFile {
 public:
  // Opens and locks the list, waiting while another holder has it. On any failure the descriptor
  // stays -1: ok() is false, Read gives an empty list and Write does nothing. The lock belongs to
  // this one opening of the file, so a second object made in the same thread while the first lives
  // would wait forever.
  ModuleListFile() {
    EnsureMachine();
    const std::string root = MachineRoot();
    if (root.empty()) return;
    // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
    // lock after this object is gone.
    fd_ = open((root + "/kernel-modules").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    int rc;
    // A signal can interrupt the wait; only that case is tried again.
    do rc = flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ModuleListFile() {
    if (fd_ >= 0) close(fd_);  // drops the lock
  }
  // A copy would close the same descriptor a second time.
  ModuleListFile(const ModuleListFile&) = delete;
  ModuleListFile& operator=(const ModuleListFile&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::vector<KernelModule> Read() const {
    std::vector<KernelModule> modules;
    if (fd_ < 0) return modules;
    std::string text;
    char chunk[4096];
    off_t at = 0;
    // Reads by explicit offset until end of file or an error, so each call starts at the beginning
    // whatever was read before.
    for (ssize_t n; (n = pread(fd_, chunk, sizeof chunk, at)) > 0; at += n) text.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline still counts.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      // The first tab splits the line, so later tabs belong to the path. A line without a tab is
      // skipped.
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos)
        modules.push_back({Utf8ToUtf16(line.substr(0, tab)), Utf8ToUtf16(line.substr(tab + 1))});
      start = end + 1;
    }
    return modules;
  }

  // Replaces the whole file. To change the list, call Read and Write on the same object, so that
  // no other process can alter it in between.
  void Write(const std::vector<KernelModule>& modules) const {
    if (fd_ < 0) return;
    std::string text;
    for (const KernelModule& m : modules) text += Utf16ToUtf8(m.service) + "\t" + Utf16ToUtf8(m.imagePath) + "\n";
    (void)!ftruncate(fd_, 0);
    (void)!pwrite(fd_, text.data(), text.size(), 0);
  }

 private:
  int fd_ = -1;
};

constexpr std::u16string_view kServicesPrefix = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// The service name of a registry name; empty when it is not a service key's name.
std::u16string ServiceOf(const UNICODE_STRING* registryName) {
  if (registryName == nullptr || registryName->Buffer == nullptr) return {};
  // Length counts bytes, not characters, and the buffer need not end in a zero.
  const std::u16string_view name(registryName->Buffer, registryName->Length / 2);
  if (!StartsWithNoCase(name, kServicesPrefix)) return {};
  std::u16string service(name.substr(kServicesPrefix.size()));
  // Only the key directly below Services is accepted: a name ending in "Services\Foo" gives "Foo",
  // one ending in "Services\Foo\Bar" gives nothing.
  if (service.empty() || service.find(u'\\') != std::u16string::npos) return {};
  return service;
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) { return FoldName(a) == FoldName(b); }

bool HoldsLoadPrivilege() { return test::IsPrivilegeEnabled(GetCurrentProcessId(), u"SeLoadDriverPrivilege"); }

// The service key's ImagePath; empty when the key or the value is missing.
std::u16string ImagePathOf(const std::u16string& service) {
  const std::u16string keyPath = u"System\\CurrentControlSet\\Services\\" + service;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char16_t buffer[1100] = {};
  // One character less than the buffer holds, so a zero stays after the longest value. A value
  // over 1099 characters makes the query fail and counts as missing.
  DWORD size = sizeof buffer - sizeof(char16_t);
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  // The key is closed before this test, so no return path leaks it. Variables in a REG_EXPAND_SZ
  // value are not expanded.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  std::u16string path(buffer, size / 2);
  while (!path.empty() && path.back() == u'\0') path.pop_back();
  return path;
}

// Success is zero, so callers can write the result as an if condition and go on when nothing was
// injected.
NTSTATUS InjectedStatus(const char* call) {
  if (auto e = TakeFault(call)) return static_cast<NTSTATUS>(*e);
  return STATUS_SUCCESS;
}

// ---- The scan driver's device --------------------------------------------------------------

std::string ReadMachineFile(const std::string& windowsPath) {
  // A missing, unreadable or empty file all give an empty string; callers cannot tell them apart.
  std::string bytes;
  if (windowsPath.empty()) return bytes;
  const std::u16string path = Utf8ToUtf16(windowsPath);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

// Hands out a list in two steps. A call with no input and a 4-byte output gets the list's size; a
// second call with input and output both exactly that size gets the bytes. For a 10-byte list that
// means 4 bytes holding 10, then two 10-byte buffers. The input's contents are not looked at, and
// the file is read anew each time.
DWORD ScanDriverControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  const char* listKey = code == kScanDriverList1Code ? "list1" : code == kScanDriverList2Code ? "list2" : nullptr;
  // Tested before the fault is taken, so a call with an unknown code does not use up an injected
  // fault.
  if (listKey == nullptr) return ERROR_INVALID_FUNCTION;
  if (auto e = TakeFault("ScanDriverControl")) return *e;
  const std::string list = ReadMachineFile(MachineSettingOr("scandriver", listKey, ""));
  const DWORD size = static_cast<DWORD>(list.size());
  if (in == nullptr && inSize == 0 && out != nullptr && outSize == 4) {
    std::memcpy(out, &size, 4);
    *returned = 4;
    return ERROR_SUCCESS;
  }
  if (in == nullptr || out == nullptr || inSize != size || outSize != size) return ERROR_INVALID_PARAMETER;
  std::memcpy(out, list.data(), size);
  *returned = TakeFault("ScanDriverShort") ? size - 1 : size;
  return ERROR_SUCCESS;
}

}  // namespace

std::shared_ptr<const DeviceHandler> ScanDriverDevice(const std::u16string& foldedName) {
  const std::string device = MachineSettingOr("scandriver", "device", "");
  const std::string service = MachineSettingOr("scandriver", "service", "");
  if (device.empty() || service.empty()) return nullptr;
  std::u16string deviceName = Utf8ToUtf16(device);
  // The prefix is four characters long; the name to compare with comes without it.
  if (StartsWithNoCase(deviceName, u"\\\\.\\")) deviceName.erase(0, 4);
  if (FoldName(deviceName) != foldedName) return nullptr;
  bool listed = false;
  {
    ModuleListFile file;
    // The list is read on every call, so the device appears and goes with its driver. If the file
    // cannot be locked the list is empty and the device is absent.
    for (const KernelModule& m : file.Read()) listed = listed || SameNoCase(m.service, Utf8ToUtf16(service));
  }
  if (!listed) return nullptr;
  // One handler is made on first use and shared by every later caller; it is never freed.
  static auto* handler = new std::shared_ptr<const DeviceHandler>(
      std::make_shared<const DeviceHandler>(DeviceHandler{nullptr, &ScanDriverControl}));
  return *handler;
}

namespace {
// Runs during static initialisation, which is what puts the three calls into the "ntdll" module.
const bool g_registered = [] {
  AddSystemDllEntries("ntdll", {
                                   {"ZwLoadDriver", 0, reinterpret_cast<FARPROC>(&ZwLoadDriver)},
                                   {"ZwUnloadDriver", 0, reinterpret_cast<FARPROC>(&ZwUnloadDriver)},
                                   {"ZwQuerySystemInformation", 0, reinterpret_cast<FARPROC>(&ZwQuerySystemInformation)},
                               });
  return true;
}();
}  // namespace

}  // namespace winsim::internal

using namespace winsim::internal;

// The order of checks decides which status a caller sees when several things are wrong: the name,
// then the privilege, the ImagePath, the file and last the list.
NTSTATUS ZwLoadDriver(UNICODE_STRING* registryName) {
  if (NTSTATUS injected = InjectedStatus("ZwLoadDriver")) return injected;
  const std::u16string service = ServiceOf(registryName);
  if (service.empty()) return STATUS_INVALID_PARAMETER;
  if (!HoldsLoadPrivilege()) return STATUS_PRIVILEGE_NOT_HELD;
  std::u16string image = ImagePathOf(service);
  if (image.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::u16string filePath = StartsWithNoCase(image, u"\\??\\") ? image.substr(4) : image;
  if (GetFileAttributesW(filePath.c_str()) == INVALID_FILE_ATTRIBUTES) return STATUS_NO_SUCH_FILE;
  ModuleListFile file;
  if (!file.ok()) return STATUS_UNSUCCESSFUL;
  // Looking for the service and adding it happen under one lock, so two processes cannot both load
  // it.
  auto modules = file.Read();
  for (const auto& m : modules)
    if (SameNoCase(m.service, service)) return STATUS_IMAGE_ALREADY_LOADED;
  modules.push_back({service, u"\\??\\" + filePath});
  file.Write(modules);
  ++g_loads;
  return STATUS_SUCCESS;
}

// Needs only the list, not the registry, so a driver can be unloaded after its service key is
// gone.
NTSTATUS ZwUnloadDriver(UNICODE_STRING* registryName) {
  if (NTSTATUS injected = InjectedStatus("ZwUnloadDriver")) return injected;
  const std::u16string service = ServiceOf(registryName);
  if (service.empty()) return STATUS_INVALID_PARAMETER;
  if (!HoldsLoadPrivilege()) return STATUS_PRIVILEGE_NOT_HELD;
  ModuleListFile file;
  if (!file.ok()) return STATUS_UNSUCCESSFUL;
  auto modules = file.Read();
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (!SameNoCase(it->service, service)) continue;
    // Erasing invalidates the iterator, which is why the loop returns from here. A second entry of
    // the same name would stay.
    modules.erase(it);
    file.Write(modules);
    ++g_unloads;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwQuerySystemInformation(ULONG informationClass, void* buffer, ULONG length, ULONG* returned) {
  if (NTSTATUS injected = InjectedStatus("ZwQuerySystemInformation")) return injected;
  if (informationClass != SystemModuleInformation) return STATUS_INVALID_INFO_CLASS;
  std::vector<winsim::test::KernelModule> modules;
  {
    ModuleListFile file;
    // The list is copied and the lock dropped before the buffer is filled.
    modules = file.Read();
  }
  const unsigned long long needed = 4ull + kSystemModuleRecordSize * static_cast<unsigned long long>(modules.size());
  // Set even when the buffer is too small, so the caller can size the next one. The list may grow
  // between the two calls, so that one can fail too.
  if (returned != nullptr) *returned = static_cast<ULONG>(needed);
  if (buffer == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::memset(bytes, 0, static_cast<std::size_t>(needed));
  const ULONG count = static_cast<ULONG>(modules.size());
  std::memcpy(bytes, &count, 4);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // Records follow the 4-byte count without gaps: record 2 starts at 4 plus twice the record
    // size.
    unsigned char* record = bytes + 4 + i * kSystemModuleRecordSize;
    const std::string path = winsim::Utf16ToUtf8(modules[i].imagePath).substr(0, 255);
    std::memcpy(record + kSystemModulePathOffset, path.data(), path.size());
  }
  return STATUS_SUCCESS;
}

namespace winsim::test {
std::vector<KernelModule> KernelModules() {
  internal::ModuleListFile file;
  return file.Read();
}
// Adds the entry as given: no privilege, registry, file or duplicate check, and the load count
// stays.
void SeedKernelModule(std::u16string service, std::u16string imagePath) {
  internal::ModuleListFile file;
  auto modules = file.Read();
  modules.push_back({std::move(service), std::move(imagePath)});
  file.Write(modules);
}
// Empties the list but leaves both counters alone.
void ClearKernelModules() {
  internal::ModuleListFile file;
  file.Write({});
}
unsigned KernelLoadCount() { return internal::g_loads; }
unsigned KernelUnloadCount() { return internal::g_unloads; }
}  // namespace winsim::test
