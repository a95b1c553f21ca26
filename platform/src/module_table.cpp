// The module table: records of loaded modules, host-loaded objects found on demand, pseudo-modules,
// and the test switches that hide modules or entries.
#include "module_table.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

#include "files_internal.h"
#include "paths.h"
#include "winsim/machine.h"
#include "winsim/modulectl.h"
#include "winsim/strings.h"
#include "winsim/sysdir.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

// Falls back to the path as given when realpath cannot resolve it, so the result is not
// necessarily canonical.
std::string RealHostPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// Device and inode let FindByIdentityLocked recognise one file under different names or links.
// When the path is empty or stat fails, the identity fields are left untouched.
void SetIdentity(ModuleRecord& record) {
  struct stat st {};
  if (!record.hostPath.empty() && stat(record.hostPath.c_str(), &st) == 0) {
    record.hasIdentity = true;
    record.dev = st.st_dev;
    record.ino = st.st_ino;
  }
}

// Runs inside the initialiser of Modules(), so it must not call Modules() itself. No Windows path
// is stored, because WindowsPathOf reads it from the machine settings on each call.
ModulePtr NewMainProgram() {
  auto record = std::make_shared<ModuleRecord>();
  record->kind = ModuleKind::MainProgram;
  record->dl = dlopen(nullptr, RTLD_NOW);
  record->handle = BaseOfDlHandle(record->dl);
  record->hostPath = RealHostPath("/proc/self/exe");
  SetIdentity(*record);
  record->pinned = true;
  return record;
}

// A record for an object the host loader brought in; the caller holds the table lock.
ModulePtr AddHostObjectLocked(HMODULE base, const std::string& hostName) {
  // The callers look the object up in the loader before taking the lock, so another thread may
  // have added its record by now. This check keeps one record per base.
  if (ModulePtr known = FindByHandleLocked(base)) return known;
  // FreeLibrary notes the base of an image whose last reference went. The host loader may still
  // list that object, and without this test a name or address look-up would bring it back as
  // loaded. LoadImage removes the note when the module is loaded again.
  if (Modules().released.count(base) != 0) return nullptr;
  auto record = std::make_shared<ModuleRecord>();
  record->kind = ModuleKind::HostImage;
  record->handle = base;
  record->hostPath = RealHostPath(hostName);
  // RTLD_NOLOAD never loads anything; it only yields a handle to an object already present. That
  // handle holds a loader reference, which the record's destructor gives back through closeDl. If
  // it is null, the record still exists but OwnSymbol finds nothing in it.
  record->dl = dlopen(hostName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  record->closeDl = record->dl != nullptr;
  record->windowsPath = HostToWindowsPath(record->hostPath);
  SetIdentity(*record);
  record->pinned = true;
  Modules().records.push_back(record);
  return record;
}

// A host-loaded shared object as the host loader lists it: its file name and the start of its
// first loaded segment, from which its base is found (only for the one a caller picks, as the
// look-up costs a walk over every object's symbols).
struct HostObject {
  const void* firstSegment;
  std::string name;
};

// Host-loaded shared objects, main program excluded.
std::vector<HostObject> HostObjects() {
  std::vector<HostObject> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        // The loader lists the main program with an empty name, which is how it is left out.
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          // Segment addresses are relative to the load address: 0x7f0000000000 with a p_vaddr of
          // 0x1000 gives 0x7f0000001000.
          const void* start = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          static_cast<std::vector<HostObject>*>(data)->push_back({start, info->dlpi_name});
          break;
        }
        return 0;
      },
      &out);
  return out;
}

// The base of a listed object; null when the loader does not know it.
HMODULE BaseOf(const HostObject& object) {
  Dl_info where{};
  // dladdr reports failure with zero, the reverse of dlinfo and stat.
  if (dladdr(object.firstSegment, &where) == 0) return nullptr;
  return static_cast<HMODULE>(where.dli_fbase);
}

// A dot anywhere in the name counts, so "my.module" has an extension and gets no ".dll".
bool HasExtension(std::u16string_view fileName) {
  const std::size_t dot = fileName.rfind(u'.');
  return dot != std::u16string_view::npos;
}

}  // namespace

// Runs when the last ModulePtr is dropped, which may be after the record left the table. Code that
// still holds a record, such as a thread notification in progress, thus keeps the object mapped.
ModuleRecord::~ModuleRecord() {
  if (dl != nullptr && closeDl) dlclose(dl);
  if (map != nullptr) munmap(map, mapSize);
}

// The table is allocated once and never deleted, so it stays usable while static objects are
// destroyed at exit. The main program is its first record from the start.
ModuleTable& Modules() {
  static ModuleTable* table = [] {
    auto* t = new ModuleTable;
    t->records.push_back(NewMainProgram());
    return t;
  }();
  return *table;
}

// dlsym also searches the libraries an object depends on. A module without a DllMain could
// therefore yield that of a dependency, so the symbol counts only if dladdr places it in an object
// starting at `base`.
void* OwnSymbol(void* dl, HMODULE base, const char* name) {
  if (dl == nullptr) return nullptr;
  void* symbol = dlsym(dl, name);
  Dl_info where{};
  if (symbol == nullptr || dladdr(symbol, &where) == 0 || where.dli_fbase != static_cast<void*>(base))
    return nullptr;
  return symbol;
}

// The base is asked of dladdr, using the address of the object's dynamic section, so it equals the
// dli_fbase that ModuleContaining, BaseOf and OwnSymbol compare with. The link map's l_addr is
// only a fallback: it is a load offset, which can differ from the first mapped address.
HMODULE BaseOfDlHandle(void* dl) {
  link_map* map = nullptr;
  if (dl == nullptr || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  Dl_info where{};
  if (map->l_ld != nullptr && dladdr(map->l_ld, &where) != 0 && where.dli_fbase != nullptr)
    return static_cast<HMODULE>(where.dli_fbase);
  return reinterpret_cast<HMODULE>(map->l_addr);
}

// The paths of the main program and the pseudo-modules are worked out on each call, so they follow
// the machine's current settings. Other records keep the path stored when they were created.
std::u16string WindowsPathOf(const ModuleRecord& record) {
  switch (record.kind) {
    case ModuleKind::MainProgram:
      return Utf8ToUtf16(MachineSettingOr("machine", "hostexe", ""));
    case ModuleKind::Pseudo:
      return WindowsDirText() + (ProcessIsWow64() ? u"\\SysWOW64\\" : u"\\System32\\") +
             Utf8ToUtf16(record.pseudoName);
    default:
      return record.windowsPath;
  }
}

std::u16string FileNameOf(std::u16string_view windowsPath) {
  const std::size_t slash = windowsPath.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? windowsPath : windowsPath.substr(slash + 1));
}

// A trailing dot means "no extension" and is dropped: "foo." becomes "foo", "foo" becomes
// "foo.dll", and "foo.bin" stays as it is.
std::u16string WithDllExtension(std::u16string_view name) {
  std::u16string out(name);
  if (!out.empty() && out.back() == u'.') {
    out.pop_back();
    return out;
  }
  if (!HasExtension(out)) out += u".dll";
  return out;
}

// Like the other functions ending in Locked, it expects the caller to hold the table lock and does
// not take it.
ModulePtr FindByHandleLocked(HMODULE handle) {
  if (handle == nullptr) return nullptr;
  for (const ModulePtr& r : Modules().records)
    if (r->handle == handle) return r;
  return nullptr;
}

ModulePtr FindByFileNameLocked(std::u16string_view fileName) {
  for (const ModulePtr& r : Modules().records) {
    // A file mapped as data must not answer to its name, or a later normal load would receive a
    // handle without code.
    if (r->kind == ModuleKind::DataFile) continue;
    if (EqualsNoCase(FileNameOf(WindowsPathOf(*r)), fileName)) return r;
  }
  return nullptr;
}

// `dataFile` chooses between mappings and code modules, because one file can be present as both
// with different handles.
ModulePtr FindByIdentityLocked(dev_t dev, ino_t ino, bool dataFile) {
  for (const ModulePtr& r : Modules().records) {
    if (!r->hasIdentity || r->dev != dev || r->ino != ino) continue;
    if ((r->kind == ModuleKind::DataFile) == dataFile && r->kind != ModuleKind::Pseudo) return r;
  }
  return nullptr;
}

bool IsModuleHiddenLocked(std::u16string_view fileName) {
  const std::u16string lower = ToLower(fileName);
  const auto& hidden = Modules().hiddenModules;
  return std::find(hidden.begin(), hidden.end(), lower) != hidden.end();
}

// The module name ignores case, but the entry name must match exactly, as exported names do.
bool IsEntryHiddenLocked(std::u16string_view fileName, std::string_view entry) {
  const std::u16string lower = ToLower(fileName);
  for (const auto& [module, name] : Modules().hiddenEntries)
    if (module == lower && name == entry) return true;
  return false;
}

// Takes the table lock, so it must not be called with that lock held.
ModulePtr MainProgram() {
  ModuleTable& t = Modules();
  std::lock_guard<std::mutex> guard(t.lock);
  for (const ModulePtr& r : t.records)
    if (r->kind == ModuleKind::MainProgram) return r;
  return nullptr;
}

ModulePtr ModuleContaining(const void* address) {
  Dl_info where{};
  if (address == nullptr || dladdr(address, &where) == 0 || where.dli_fbase == nullptr) return nullptr;
  const auto base = static_cast<HMODULE>(where.dli_fbase);
  ModuleTable& t = Modules();
  std::lock_guard<std::mutex> guard(t.lock);
  if (ModulePtr known = FindByHandleLocked(base)) return known;
  // Without a file name there is nothing to reopen or identify the object by, so no record is
  // made.
  if (where.dli_fname == nullptr || where.dli_fname[0] == 0) return nullptr;
  return AddHostObjectLocked(base, where.dli_fname);
}

// The loader's list is walked without the table lock, which is taken only to add the record. The
// first match with a known base ends the search, even when the result is null because that base
// was released.
ModulePtr HostModuleNamed(std::u16string_view fileName) {
  for (const HostObject& object : HostObjects()) {
    const std::string& name = object.name;
    const std::string::size_type slash = name.rfind('/');
    const std::u16string onDisk = Utf8ToUtf16(slash == std::string::npos ? name : name.substr(slash + 1));
    if (!EqualsNoCase(onDisk, fileName)) continue;
    const HMODULE base = BaseOf(object);
    if (base == nullptr) continue;
    std::lock_guard<std::mutex> guard(Modules().lock);
    return AddHostObjectLocked(base, name);
  }
  return nullptr;
}

ModulePtr HostModuleWithIdentity(dev_t dev, ino_t ino) {
  for (const HostObject& object : HostObjects()) {
    struct stat st {};
    if (stat(object.name.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    const HMODULE base = BaseOf(object);
    if (base == nullptr) continue;
    std::lock_guard<std::mutex> guard(Modules().lock);
    return AddHostObjectLocked(base, object.name);
  }
  return nullptr;
}

bool HasFolder(std::u16string_view name) {
  // The colon counts too, so "C:foo.dll" is handled as a path and not searched for as a bare name.
  return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

bool IsSystemFolder(std::u16string_view windowsPath) {
  const std::size_t slash = windowsPath.find_last_of(u"\\/");
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view folder = windowsPath.substr(0, slash);
  const std::u16string windows = WindowsDirText();
  return EqualsNoCase(folder, windows + u"\\System32") || EqualsNoCase(folder, windows + u"\\SysWOW64");
}

// A bare name is compared with file names, while a path is resolved and compared by device and
// inode, so a link to a loaded file finds the same module. The table lock is taken in short scopes
// because the host look-ups take it themselves. No reference is added; that is left to the caller.
ModulePtr FindLoadedModule(std::u16string_view name) {
  ModuleTable& t = Modules();
  if (!HasFolder(name)) {
    const std::u16string fileName = WithDllExtension(name);
    {
      std::lock_guard<std::mutex> guard(t.lock);
      if (IsModuleHiddenLocked(fileName)) return nullptr;
      if (ModulePtr r = FindByFileNameLocked(fileName)) return r;
    }
    return HostModuleNamed(fileName);
  }
  const std::u16string fileName = FileNameOf(name);
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (IsModuleHiddenLocked(fileName)) return nullptr;
  }
  DWORD error = 0;
  auto resolved = ResolveWindowsPath(name, &error);
  struct stat st {};
  if (resolved && resolved->exists && !resolved->isDevice && stat(resolved->host.c_str(), &st) == 0) {
    {
      std::lock_guard<std::mutex> guard(t.lock);
      if (ModulePtr r = FindByIdentityLocked(st.st_dev, st.st_ino, false)) return r;
    }
    return HostModuleWithIdentity(st.st_dev, st.st_ino);
  }
  // The system's own DLLs have no file but answer to their path in the system folder.
  if (!IsSystemFolder(name)) return nullptr;
  std::lock_guard<std::mutex> guard(t.lock);
  ModulePtr r = FindByFileNameLocked(WithDllExtension(fileName));
  // Another kind of module that merely shares the file name does not answer to the system path.
  return r && r->kind == ModuleKind::Pseudo ? r : nullptr;
}

HMODULE RegisterPseudoModule(std::string_view name, std::vector<PseudoEntry> entries) {
  const std::string fileName = Utf16ToUtf8(WithDllExtension(Utf8ToUtf16(name)));
  ModuleTable& t = Modules();
  std::lock_guard<std::mutex> guard(t.lock);
  ModulePtr record;
  for (const ModulePtr& r : t.records)
    if (r->kind == ModuleKind::Pseudo && EqualsNoCase(Utf8ToUtf16(r->pseudoName), Utf8ToUtf16(fileName)))
      record = r;
  if (!record) {
    record = std::make_shared<ModuleRecord>();
    record->kind = ModuleKind::Pseudo;
    record->pseudoName = fileName;
    // A small block of the platform's own memory gives the module a unique address.
    record->handle = reinterpret_cast<HMODULE>(new std::max_align_t[4]);
    record->pinned = true;
    t.records.push_back(record);
  }
  // Old entries are cleared first, so those absent from the new list disappear while the handle
  // stays the same.
  record->entries.clear();
  record->ordinals.clear();
  // An entry with both a name and an ordinal goes into both maps. If a name or ordinal occurs
  // twice, the later address wins.
  for (const PseudoEntry& e : entries) {
    if (!e.name.empty()) record->entries[e.name] = e.address;
    if (e.ordinal != 0) record->ordinals[e.ordinal] = e.address;
  }
  return record->handle;
}

std::optional<ModuleDescription> DescribeModule(HMODULE module) {
  ModuleTable& t = Modules();
  std::lock_guard<std::mutex> guard(t.lock);
  ModulePtr r = FindByHandleLocked(module);
  if (!r) return std::nullopt;
  ModuleDescription d;
  // The main program, host-loaded objects and loaded images all come out as SharedObject.
  d.kind = r->kind == ModuleKind::DataFile ? ModuleDescription::Kind::DataFile
           : r->kind == ModuleKind::Pseudo ? ModuleDescription::Kind::Pseudo
                                           : ModuleDescription::Kind::SharedObject;
  d.hostPath = r->hostPath;
  d.windowsPath = WindowsPathOf(*r);
  // The pointer leads into the record's own mapping and is not a copy, so it ends with the record.
  d.data = static_cast<const BYTE*>(r->map);
  d.size = r->mapSize;
  return d;
}

}  // namespace winsim::internal

namespace winsim::test {

void SetModuleHidden(std::string_view fileName, bool hidden) {
  auto& t = internal::Modules();
  // Names are stored lower-cased and with their extension, so "Foo" is kept as "foo.dll", the form
  // IsModuleHiddenLocked compares with.
  const std::u16string name = ToLower(internal::WithDllExtension(Utf8ToUtf16(fileName)));
  std::lock_guard<std::mutex> guard(t.lock);
  auto& list = t.hiddenModules;
  // Erasing before adding keeps a name in the list at most once, so one call with `hidden` false
  // undoes repeated hiding.
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
  if (hidden) list.push_back(name);
}

void SetModuleEntryHidden(std::string_view fileName, std::string_view entry, bool hidden) {
  auto& t = internal::Modules();
  const std::u16string name = ToLower(internal::WithDllExtension(Utf8ToUtf16(fileName)));
  std::lock_guard<std::mutex> guard(t.lock);
  auto& list = t.hiddenEntries;
  const std::pair<std::u16string, std::string> item{name, std::string(entry)};
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
  if (hidden) list.push_back(item);
}

void ClearHiddenModules() {
  auto& t = internal::Modules();
  // Both lists are emptied under one lock, so no look-up sees just one of them cleared.
  std::lock_guard<std::mutex> guard(t.lock);
  t.hiddenModules.clear();
  t.hiddenEntries.clear();
}

}  // namespace winsim::test
