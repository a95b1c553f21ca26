// Loading and unloading modules, DllMain notifications, and the search for a module by name.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fault.h"
#include "files_internal.h"
#include "module_hooks.h"
#include "module_table.h"
#include "paths.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;

HMODULE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

void AddReferenceLocked(ModuleRecord& record) {
  if (record.Unloadable()) ++record.refs;
}

// Folders a name without a folder is looked for in, in order. The LOAD_LIBRARY_SEARCH_* flags
// narrow the search to the folders they name.
std::vector<std::u16string> SearchFolders(DWORD flags) {
  const std::u16string exe = Utf8ToUtf16(MachineSettingOr("machine", "hostexe", ""));
  const std::size_t slash = exe.find_last_of(u'\\');
  const std::u16string exeFolder = slash != std::u16string::npos ? exe.substr(0, slash) : std::u16string();
  const std::u16string windows = WindowsDirText();
  const std::u16string system = windows + u"\\System32";
  const DWORD searchFlags = flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                     LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  std::vector<std::u16string> folders;
  if (searchFlags == 0) {
    folders = {exeFolder, system, windows, CurrentDirectoryText()};
  } else {
    if (searchFlags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
      folders.push_back(exeFolder);
    if (searchFlags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) folders.push_back(system);
  }
  folders.erase(std::remove(folders.begin(), folders.end(), std::u16string()), folders.end());
  return folders;
}

// The host file for a module name: searched for a bare name, resolved for a path.
std::optional<std::string> LocateFile(std::u16string_view name, DWORD flags) {
  DWORD error = 0;
  if (HasFolder(name)) {
    auto resolved = ResolveWindowsPath(name, &error);
    if (!resolved || !resolved->exists || resolved->isDevice) return std::nullopt;
    return resolved->host;
  }
  const std::u16string fileName = WithDllExtension(name);
  for (const auto& folder : SearchFolders(flags)) {
    std::u16string candidate = folder;
    if (!candidate.empty() && candidate.back() != u'\\') candidate += u'\\';
    candidate += fileName;
    auto resolved = ResolveWindowsPath(candidate, &error);
    struct stat st {};
    if (resolved && resolved->exists && !resolved->isDevice && stat(resolved->host.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return resolved->host;
  }
  return std::nullopt;
}

HMODULE MapDataFile(const std::string& host, const struct stat& st, DWORD flags) {
  if (st.st_size <= 0) return Fail(ERROR_BAD_EXE_FORMAT);
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ERROR_ACCESS_DENIED);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto record = std::make_shared<ModuleRecord>();
  record->kind = ModuleKind::DataFile;
  record->map = map;
  record->mapSize = size;
  // As on Windows, the low bits of a data-file handle tell it from a module's base address.
  const std::uintptr_t tag = (flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) ? 2 : 1;
  record->handle = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(map) + tag);
  record->hostPath = host;
  record->windowsPath = HostToWindowsPath(host);
  record->hasIdentity = true;
  record->dev = st.st_dev;
  record->ino = st.st_ino;
  record->refs = 1;
  std::lock_guard<std::mutex> guard(Modules().lock);
  Modules().records.push_back(record);
  return record->handle;
}

void RemoveRecord(const ModulePtr& record) {
  std::lock_guard<std::mutex> guard(Modules().lock);
  auto& records = Modules().records;
  records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

HMODULE LoadImage(const std::string& host, const struct stat& st, DWORD flags) {
  dlerror();
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    // A library the module needs is missing: Windows reports the module as not found. Anything
    // else means the file is no module this machine can load.
    const char* message = dlerror();
    const bool missingDependency = message != nullptr &&
                                   std::strstr(message, "cannot open shared object file") != nullptr &&
                                   std::strncmp(message, host.c_str(), host.size()) != 0;
    return Fail(missingDependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
  }
  const HMODULE base = BaseOfDlHandle(dl);
  ModulePtr record;
  {
    std::lock_guard<std::mutex> guard(Modules().lock);
    if (ModulePtr same = FindByHandleLocked(base)) {
      // The same object under another name (a link, or loaded by the host's own loader).
      AddReferenceLocked(*same);
      dlclose(dl);
      return same->handle;
    }
    record = std::make_shared<ModuleRecord>();
    record->kind = ModuleKind::Image;
    record->handle = base;
    record->dl = dl;
    record->closeDl = true;
    record->hostPath = host;
    record->windowsPath = HostToWindowsPath(host);
    record->hasIdentity = true;
    record->dev = st.st_dev;
    record->ino = st.st_ino;
    record->refs = 1;
    Modules().released.erase(base);
    if ((flags & DONT_RESOLVE_DLL_REFERENCES) == 0)
      record->dllMain = reinterpret_cast<DllMainFunction>(OwnSymbol(dl, base, "DllMain"));
    Modules().records.push_back(record);
  }
  if (record->dllMain != nullptr) {
    if (!record->dllMain(record->handle, DLL_PROCESS_ATTACH, nullptr)) {
      record->dllMain(record->handle, DLL_PROCESS_DETACH, nullptr);
      RemoveRecord(record);
      return Fail(ERROR_DLL_INIT_FAILED);
    }
  }
  record->attached = true;
  return record->handle;
}

HMODULE Load(LPCWSTR fileName, DWORD flags) {
  if (fileName == nullptr || fileName[0] == 0) return Fail(ERROR_INVALID_PARAMETER);
  ModuleTable& t = Modules();
  std::lock_guard<std::recursive_mutex> loader(t.loader);
  const std::u16string_view name(fileName);
  const bool asData = (flags & kDataFileFlags) != 0;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (IsModuleHiddenLocked(WithDllExtension(FileNameOf(name)))) return Fail(ERROR_MOD_NOT_FOUND);
    // The system's own DLLs run as the platform's, whatever file stands at their path in the
    // system folder (a test places one there for its version resource, read as a data file).
    if (!asData && HasFolder(name) && IsSystemFolder(name)) {
      ModulePtr pseudo = FindByFileNameLocked(WithDllExtension(FileNameOf(name)));
      if (pseudo && pseudo->kind == ModuleKind::Pseudo) {
        AddReferenceLocked(*pseudo);
        return pseudo->handle;
      }
    }
  }
  // A module loaded already (or a system DLL of the platform) answers to its name or path.
  if (ModulePtr loaded = FindLoadedModule(name)) {
    std::lock_guard<std::mutex> guard(t.lock);
    AddReferenceLocked(*loaded);
    return loaded->handle;
  }
  auto host = LocateFile(name, flags);
  struct stat st {};
  if (!host || stat(host->c_str(), &st) != 0) return Fail(ERROR_MOD_NOT_FOUND);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  {
    std::lock_guard<std::mutex> guard(t.lock);
    ModulePtr same = FindByIdentityLocked(st.st_dev, st.st_ino, false);
    if (!same && asData) same = FindByIdentityLocked(st.st_dev, st.st_ino, true);
    if (same) {
      AddReferenceLocked(*same);
      return same->handle;
    }
  }
  return asData ? MapDataFile(*host, st, flags) : LoadImage(*host, st, flags);
}

// Modules to tell of a thread event: attached, with a DllMain, thread calls not disabled.
std::vector<ModulePtr> ThreadListeners() {
  std::vector<ModulePtr> out;
  std::lock_guard<std::mutex> guard(Modules().lock);
  for (const ModulePtr& r : Modules().records)
    if (r->dllMain != nullptr && r->attached && r->threadCalls) out.push_back(r);
  return out;
}

}  // namespace

// The calls are made without the module table's lock and without the loader lock, so a DllMain
// that waits for another thread (which notifies on start) cannot deadlock.
void NotifyThreadAttach() {
  for (const ModulePtr& r : ThreadListeners()) r->dllMain(r->handle, DLL_THREAD_ATTACH, nullptr);
}

void NotifyThreadDetach() {
  const auto listeners = ThreadListeners();
  for (auto it = listeners.rbegin(); it != listeners.rend(); ++it)
    (*it)->dllMain((*it)->handle, DLL_THREAD_DETACH, nullptr);
}

}  // namespace winsim::internal

using namespace winsim::internal;

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (auto e = TakeFault("LoadLibraryW")) return Fail(*e);
  return Load(fileName, 0);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (auto e = TakeFault("LoadLibraryExW")) return Fail(*e);
  if (file != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return Load(fileName, flags);
}

BOOL FreeLibrary(HMODULE module) {
  if (auto e = TakeFault("FreeLibrary")) {
    SetLastError(*e);
    return FALSE;
  }
  ModuleTable& t = Modules();
  std::lock_guard<std::recursive_mutex> loader(t.loader);
  ModulePtr record;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    record = FindByHandleLocked(module);
    if (!record) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (!record->Unloadable() || --record->refs > 0) return TRUE;
    auto& records = t.records;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
    if (record->kind == ModuleKind::Image) t.released.insert(record->handle);
  }
  if (record->attached.exchange(false) && record->dllMain != nullptr)
    record->dllMain(record->handle, DLL_PROCESS_DETACH, nullptr);
  return TRUE;  // the shared object closes when the last user of the record lets go
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
  if (auto e = TakeFault("DisableThreadLibraryCalls")) {
    SetLastError(*e);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(Modules().lock);
  ModulePtr record = FindByHandleLocked(module);
  if (!record || record->kind == ModuleKind::DataFile) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  record->threadCalls = false;
  return TRUE;
}
