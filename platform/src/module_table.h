// Internal to the module calls: the process's table of loaded modules.
//
// Records are shared pointers so a caller can use one (call its DllMain, read its entries) without
// holding the table lock; a shared object is closed when its last record reference goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "module_internal.h"
#include "winsim/module.h"

namespace winsim::internal {

enum class ModuleKind {
  Image,        // dlopen'ed by LoadLibrary; reference counted
  HostImage,    // brought in by the host's own loader (the platform, libraries); never unloaded
  MainProgram,  // the host executable; its Windows path is [machine] hostexe
  DataFile,     // a file mapped as data; reference counted
  Pseudo,       // a system DLL of the platform; never unloaded
};

struct ModuleRecord {
  ModuleRecord() = default;
  ModuleRecord(const ModuleRecord&) = delete;
  ModuleRecord& operator=(const ModuleRecord&) = delete;
  ~ModuleRecord();  // closes the shared object or unmaps the data file

  ModuleKind kind = ModuleKind::Image;
  HMODULE handle = nullptr;
  std::string hostPath;
  bool hasIdentity = false;  // dev/ino of the host file are known
  dev_t dev = 0;
  ino_t ino = 0;
  std::u16string windowsPath;  // fixed for files; computed for pseudo-modules and the executable
  void* dl = nullptr;          // dlopen handle (Image, HostImage, MainProgram)
  bool closeDl = false;        // whether the record owns `dl`
  void* map = nullptr;         // DataFile mapping
  std::size_t mapSize = 0;
  std::string pseudoName;      // Pseudo: "kernel32.dll"
  std::map<std::string, FARPROC> entries;  // Pseudo: by name
  std::map<WORD, FARPROC> ordinals;        // Pseudo: by ordinal
  DllMainFunction dllMain = nullptr;

  // Guarded by the table lock.
  long refs = 0;
  bool pinned = false;
  // Set once DLL_PROCESS_ATTACH succeeded; thread notifications go only to attached modules.
  std::atomic<bool> attached{false};
  std::atomic<bool> threadCalls{true};

  // Whether FreeLibrary may unload it.
  bool Unloadable() const { return (kind == ModuleKind::Image || kind == ModuleKind::DataFile) && !pinned; }
};

using ModulePtr = std::shared_ptr<ModuleRecord>;

struct ModuleTable {
  std::mutex lock;                // guards records, refs, pinned and the hidden sets
  std::recursive_mutex loader;    // serialises loading and unloading (DllMain runs under it)
  std::vector<ModulePtr> records; // load order
  std::vector<std::u16string> hiddenModules;                       // lower-case file names
  std::vector<std::pair<std::u16string, std::string>> hiddenEntries;  // (file name, entry)
  // Images whose last reference FreeLibrary dropped. The host loader may keep such an object
  // mapped (C++ objects with unique symbols are never unloaded), but for the simulated machine
  // it is gone: the look-ups of host-loaded objects must not bring it back as a pinned module.
  std::set<HMODULE> released;
};
ModuleTable& Modules();

// Windows path of a record (for the executable and pseudo-modules, from the current settings).
std::u16string WindowsPathOf(const ModuleRecord& record);
// The last component of a Windows path.
std::u16string FileNameOf(std::u16string_view windowsPath);
// `name` with ".dll" appended when it has no extension (a trailing '.' means "no extension" and
// is removed).
std::u16string WithDllExtension(std::u16string_view name);

// Look-ups; the table lock must be held.
ModulePtr FindByHandleLocked(HMODULE handle);
// A module (not a data file) with that file name, without case.
ModulePtr FindByFileNameLocked(std::u16string_view fileName);
// A record of that host file: an image-like one, or (when `dataFile`) a data-file mapping.
ModulePtr FindByIdentityLocked(dev_t dev, ino_t ino, bool dataFile);
bool IsModuleHiddenLocked(std::u16string_view fileName);
bool IsEntryHiddenLocked(std::u16string_view fileName, std::string_view entry);

// The host executable's record (added on first use).
ModulePtr MainProgram();
// The module holding `address`: a loaded record, or a host-loaded object added on first use.
// Null when the address is in no loaded object.
ModulePtr ModuleContaining(const void* address);
// A host-loaded object (not loaded through LoadLibrary) with that file name or that host file,
// added on first use; null when none is loaded.
ModulePtr HostModuleNamed(std::u16string_view fileName);
ModulePtr HostModuleWithIdentity(dev_t dev, ino_t ino);

// Whether a module name names a folder (else it is searched, or matched by file name).
bool HasFolder(std::u16string_view name);
// Whether the folder of a Windows path is the system folder (System32 or SysWOW64).
bool IsSystemFolder(std::u16string_view windowsPath);
// The loaded module `name` designates, as GetModuleHandleW matches it: by file name for a bare
// name (".dll" added when it has no extension), by the file it resolves to for a path, by file
// name for a path in the system folder that names a pseudo-module. Hidden modules are not found.
ModulePtr FindLoadedModule(std::u16string_view name);

// A symbol defined by the object itself (dlsym also searches the object's dependencies, which
// are not the module's exports); null when it has none of that name.
void* OwnSymbol(void* dl, HMODULE base, const char* name);

// The base address the host loader gave the object behind a dlopen handle (its HMODULE).
HMODULE BaseOfDlHandle(void* dl);

}  // namespace winsim::internal
