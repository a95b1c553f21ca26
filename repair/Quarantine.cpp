#include "repair/Quarantine.h"

#include <set>
#include <string>

#include "core/BaseLibrary.h"
#include "core/Fsapi.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "core/WideText.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/ComPtr.h"
#include "pellan3/QuarantineLibrary.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/shlobj.h"
#include "winsim/shlwapi.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr std::size_t kFolderChars = 512;
constexpr std::size_t kDriveChars = 3;
constexpr std::size_t kPartChars = 256;

// The quarantined-name set with its loaded flag and counter, under one process-wide lock.
struct QuarantineCache {
  _BaseModule::CCriticalSection lock;
  NoCaseStringSet paths;
  bool loaded = false;
  std::size_t count = 0;

  // Call with the lock held.
  void Empty() {
    paths.clear();
    count = 0;
    loaded = false;
  }
};

QuarantineCache& Cache() {
  static QuarantineCache cache;
  return cache;
}

// The seen-key set of the controller's item creation, under its own lock.
struct KeySet {
  _BaseModule::CCriticalSection lock;
  std::set<std::uint32_t> keys;
};

KeySet& Keys() {
  static KeySet set;
  return set;
}

// A loaded module, unloaded when the holder goes.
class LoadedModule {
 public:
  explicit LoadedModule(HMODULE module) : module_(module) {}
  ~LoadedModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// A BSTR owned by the scope.
class OwnedBstr {
 public:
  OwnedBstr() = default;
  explicit OwnedBstr(const char16_t* text) : text_(text != nullptr ? SysAllocString(text) : nullptr) {}
  ~OwnedBstr() { SysFreeString(text_); }
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  BSTR get() const { return text_; }
  BSTR* Receive() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  BSTR text_ = nullptr;
};

// Adds the stored path of one item when the item answers and its file exists now.
void AddItem(IUnknown* item, QuarantineCache& cache) {
  ComPtr<IQuarantItem> info;
  if (FAILED(item->QueryInterface(IID_QuarantItem, info.ReceiveVoid())) || !info) return;
  OwnedBstr original, stored;
  ULONGLONG size = 0;
  if (info->GetInfo(original.Receive(), &size, stored.Receive()) != S_OK || stored.get() == nullptr) return;
  if (!FsapiPathFileExists(stored.get())) return;
  _BaseModule::CAutoLocker guard(&cache.lock);
  if (cache.paths.insert(std::u16string(stored.get())).second) ++cache.count;
}

void AddGroup(IQuarantGroup* group, QuarantineCache& cache) {
  const LONG items = group->GetItemCount();
  for (LONG i = 0; i < items; ++i) {
    ComPtr<IUnknown> item;
    if (group->GetItem(i, item.Receive()) != S_OK || !item) continue;
    AddItem(item.Get(), cache);
  }
}

// A special folder with `more` appended into `out` (kFolderChars); false when either step fails.
bool BuildStoreFolder(int csidl, const char16_t* more, char16_t* out) {
  out[0] = 0;
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, out))) return false;
  return PathAppendW(out, more) != FALSE;
}

// Whether the folder part (after the drive) is one of the two store folders of a volume root.
bool IsStoreFolder(const char16_t* dir) {
  return _wcsicmp(dir, u"\\$ZorSection\\") == 0 || _wcsicmp(dir, u"\\$ZorSection\\ZorSD\\") == 0;
}

// The base library's file check of a listed store file: true (a store file) when the file cannot
// be opened or its check answers 0; false when the object is not available.
bool PassesFileCheck(const char16_t* path) {
  ComPtr<IBaseFileInfo> info;
  if (BaseLibraryCreateObject(IID_BaseFileInfo, info.ReceiveVoid()) != S_OK || !info) return false;
  if (!info->Open(path, 1)) return true;
  const DWORD check = info->CheckFile();
  info->Close();
  return check == 0;
}

}  // namespace

int LoadQuarantineList(const char16_t* folder, const char16_t* product, const char16_t* extra) {
  const std::u16string libraryPath = SelfModuleRelativePath(std::u16string(u"..\\") + kQuarantineLibraryName);
  if (libraryPath.empty()) return 0;
  LoadedModule library(LoadModuleTrusted(libraryPath.c_str()));
  if (library.get() == nullptr) return 0;
  auto create = reinterpret_cast<CreateQuarantObjectEntry>(GetProcAddress(library.get(), kCreateQuarantObjectEntry));
  if (create == nullptr) return 0;
  // Declared after the module holder: the object is released before the library is unloaded.
  ComPtr<IQuarantObject> store;
  if (create(&IID_QuarantObject, store.ReceiveVoid()) != S_OK || !store) return 0;
  OwnedBstr folderText(folder), productText(product), mode(kQuarantineOpenMode);
  if (store->OpenStore(folderText.get(), productText.get(), mode.get(), extra) != S_OK) return 0;
  QuarantineCache& cache = Cache();
  const LONG groups = store->GetGroupCount();
  for (LONG g = 0; g < groups; ++g) {
    ComPtr<IQuarantGroup> group;
    if (store->GetGroup(g, group.Receive()) != S_OK || !group) continue;
    AddGroup(group.Get(), cache);
  }
  return 1;
}

int EnsureQuarantineList() {
  QuarantineCache& cache = Cache();
  _BaseModule::CAutoLocker guard(&cache.lock);
  if (cache.loaded) return 1;
  cache.Empty();
  char16_t userStore[kFolderChars];
  char16_t machineStore[kFolderChars];
  const bool ok = BuildStoreFolder(CSIDL_APPDATA, u"ZorQuarant", userStore) &&
                  LoadQuarantineList(userStore, u"zorsafe", nullptr) != 0 &&
                  BuildStoreFolder(CSIDL_COMMON_APPDATA, u"zorsd\\Quarant", machineStore) &&
                  LoadQuarantineList(machineStore, u"ZorSD", u"ZorSD") != 0;
  if (!ok) {
    // A half-loaded set never serves queries.
    cache.Empty();
    return 0;
  }
  cache.loaded = true;
  return 1;
}

int ClearQuarantineList() {
  QuarantineCache& cache = Cache();
  _BaseModule::CAutoLocker guard(&cache.lock);
  cache.Empty();
  return 1;
}

std::size_t QuarantineListCount() {
  QuarantineCache& cache = Cache();
  _BaseModule::CAutoLocker guard(&cache.lock);
  return cache.count;
}

bool IsInQuarantineStore(const char16_t* path) {
  // Every file of a walk comes here: most end in another extension, which needs no split.
  if (path == nullptr || !winsim::EndsWithNoCase(path, kQuarantineStoredExtension)) return false;
  char16_t drive[kDriveChars], dir[kPartChars], name[kPartChars], ext[kPartChars];
  if (_wsplitpath_s(path, drive, kDriveChars, dir, kPartChars, name, kPartChars, ext, kPartChars) != 0) return false;
  if (_wcsicmp(ext, kQuarantineStoredExtension) != 0 || !IsStoreFolder(dir)) return false;
  {
    QuarantineCache& cache = Cache();
    _BaseModule::CAutoLocker guard(&cache.lock);
    if (cache.paths.count(path) == 0) return false;
  }
  return PassesFileCheck(path);
}

bool GlobalKeySetInsertIfAbsent(std::uint32_t key) {
  KeySet& set = Keys();
  _BaseModule::CAutoLocker guard(&set.lock);
  return !set.keys.insert(key).second;
}

void GlobalKeySetClear() {
  KeySet& set = Keys();
  _BaseModule::CAutoLocker guard(&set.lock);
  set.keys.clear();
}

}  // namespace pellan3
