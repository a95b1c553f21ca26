// The cloud server URL list: the localisation library binding, "dsurls.dat" through the utility
// library, and the built-in defaults.
#include "config/ServerUrls.h"

#include <atomic>
#include <mutex>
#include <string>

#include "config/SettingsXml.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "pellan3/ComPtr.h"
#include "pellan3/LocalisationObject.h"
#include "pellan3/UtilityObject.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

constexpr char16_t kI18nLibrary[] = u"i18n.dll";
constexpr char16_t kI18nRelativePath[] = u"..\\..\\i18n.dll";
constexpr char16_t kUtilityRelativePath[] = u"..\\..\\Zorutil.dll";
constexpr char16_t kUrlFileName[] = u"\\dsurls.dat";
constexpr char16_t kDataSubfolder[] = u"\\deepscan";

// One reference to a loaded module, dropped when the holder goes.
class ModuleReference {
 public:
  explicit ModuleReference(HMODULE module) : module_(module) {}
  ~ModuleReference() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  ModuleReference(const ModuleReference&) = delete;
  ModuleReference& operator=(const ModuleReference&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// A block the utility object loaded, freed through it when the holder goes.
class UtilityBlock {
 public:
  explicit UtilityBlock(IUtilityObject* owner) : owner_(owner) {}
  ~UtilityBlock() {
    if (data_ != nullptr) owner_->FreeFileMemory(data_);
  }
  UtilityBlock(const UtilityBlock&) = delete;
  UtilityBlock& operator=(const UtilityBlock&) = delete;
  BYTE** data() { return &data_; }
  DWORD* size() { return &size_; }

 private:
  IUtilityObject* owner_;
  BYTE* data_ = nullptr;
  DWORD size_ = 0;
};

// The localisation library: a new reference to the one already loaded in the process, else the
// parent folder's library through the trusted loader; null when neither.
HMODULE BindLocalisationLibrary() {
  HMODULE module = nullptr;
  if (GetModuleHandleExW(0, kI18nLibrary, &module) && module != nullptr) return module;
  const std::u16string path = SelfModuleRelativePath(kI18nRelativePath);
  return path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
}

// The folder of a loaded module's file; empty when its name cannot be read.
std::u16string ModuleFolder(HMODULE module) {
  char16_t name[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return AppendRelativeAndCanonicalize(std::u16string_view(name, length), u"..");
}

std::mutex g_instanceLock;
std::atomic<CServerUrls*> g_instance{nullptr};

// Destroys the process-wide object when the library is unloaded.
struct InstanceOwner {
  ~InstanceOwner() { delete g_instance.exchange(nullptr); }
} g_instanceOwner;

}  // namespace

CServerUrls& CServerUrls::Instance() {
  CServerUrls* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return *instance;
  std::lock_guard<std::mutex> guard(g_instanceLock);
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new CServerUrls;
    g_instance.store(instance, std::memory_order_release);
  }
  return *instance;
}

void CServerUrls::ResetForTesting() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  delete g_instance.exchange(nullptr);
}

CServerUrls::CServerUrls() { InitializeCriticalSection(&lock_); }

CServerUrls::~CServerUrls() { DeleteCriticalSection(&lock_); }

void CServerUrls::GetUrl(std::u16string* out, unsigned index) {
  if (out == nullptr) return;
  EnsureLoaded();
  if (index < kServerUrlCount) {
    *out = urls_[index];
  } else {
    out->clear();
  }
}

int CServerUrls::GetFlag() {
  EnsureLoaded();
  return localised_;
}

DWORD CServerUrls::GetLanguageId() {
  EnsureLoaded();
  return languageId_;
}

std::u16string CServerUrls::GetLanguageIdText() {
  EnsureLoaded();
  return languageText_;
}

std::u16string CServerUrls::GetLocalisedDataFolder() {
  EnsureLoaded();
  return dataFolder_;
}

void CServerUrls::EnsureLoaded() {
  // The flag is read atomically on both sides of the lock: a caller that sees it set also sees
  // every URL the loading thread stored before setting it.
  if (InterlockedCompareExchange(&loaded_, 0, 0) != 0) return;
  ScopedCriticalSectionEnter locked(&lock_);
  if (InterlockedCompareExchange(&loaded_, 0, 0) != 0) return;
  LoadI18n();
  languageText_ = winsim::Utf8ToUtf16(std::to_string(languageId_));
  bool done = false;
  if (localised_ != 0) {
    // A file that cannot be read or parsed leaves the URLs empty: only a missing utility object
    // falls back to the defaults.
    done = LoadFromFile() != 0 || utilityFailed_ == 0;
  }
  if (!done) SetDefaults();
  InterlockedExchange(&loaded_, 1);
}

void CServerUrls::LoadI18n() {
  const ModuleReference library(BindLocalisationLibrary());
  if (library.get() == nullptr) return;
  localised_ = 1;
  auto create = reinterpret_cast<CreateI18NFunction>(GetProcAddress(library.get(), kCreateI18NEntry));
  ComPtr<ILocalisation> object;
  if (create == nullptr || create(object.Receive()) == 0 || !object) return;
  const std::u16string moduleFolder = ModuleFolder(library.get());
  if (object->Initialize(moduleFolder.c_str()) == 0) return;
  languageId_ = object->GetCurrentLanguage();
  char16_t folder[MAX_PATH] = {};
  if (object->GetLanguageFolder(languageId_, folder, MAX_PATH) == 0) return;
  folder[MAX_PATH - 1] = 0;
  dataFolder_ = std::u16string(folder) + kDataSubfolder;
}

int CServerUrls::LoadFromFile() {
  const std::u16string libraryPath = SelfModuleRelativePath(kUtilityRelativePath);
  if (libraryPath.empty()) return 0;
  const ModuleReference library(LoadModuleTrusted(libraryPath.c_str()));
  if (library.get() == nullptr) return 0;
  auto create = reinterpret_cast<UtilityCreateObjectFunction>(GetProcAddress(library.get(), kUtilityCreateObjectEntry));
  ComPtr<IUtilityObject> utility;
  if (create == nullptr || create(&IID_UtilityObject, utility.ReceiveVoid()) != S_OK || !utility) {
    utility.Detach();  // a failed creation hands out nothing to release
    utilityFailed_ = 1;
    return 0;
  }
  const std::u16string path = dataFolder_ + kUrlFileName;
  int read = 0;
  {
    UtilityBlock block(utility.Get());
    if (SUCCEEDED(utility->LoadFileToMemory(path.c_str(), block.data(), block.size())) && *block.data() != nullptr) {
      read = ReadUrls(*block.data(), *block.size());
    }
  }
  return read;
}

int CServerUrls::ReadUrls(const void* data, DWORD size) {
  ComPtr<IXmlDocument> document;
  if (CreateXmlDocumentFromBytes(data, size, document.Receive()) != S_OK) return 0;
  for (unsigned i = 0; i < kServerUrlCount; ++i) {
    const std::u16string path = std::u16string(u"//URLs/deepscan/") + kServerUrlNames[i];
    ReadXmlText(document.Get(), path.c_str(), &urls_[i]);
  }
  return 1;
}

void CServerUrls::SetDefaults() {
  for (unsigned i = 0; i < kServerUrlCount; ++i) urls_[i] = kDefaultServerUrls[i];
}

}  // namespace pellan3
