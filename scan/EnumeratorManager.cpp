// The enumerator manager: creation by class identifier, the run loop, stop and release.
#include "scan/EnumeratorManager.h"

#include "core/TrustedLoad.h"
#include "pellan3/ZorObjectFactory.h"
#include "scan/ObjectFactory.h"
#include "winsim/file.h"
#include "winsim/module.h"

namespace pellan3 {

using _BaseModule::CAutoLocker;

HRESULT GetEnumeratorDescriptor(const CEngCfg& config, DWORD id, std::u16string_view scanContent,
                                EnumeratorDescriptor* descriptor) {
  if (descriptor == nullptr) return E_INVALIDARG;
  EnumeratorConfigEntry entry;
  // The lookup fills a local entry, so a failure leaves the caller's descriptor untouched.
  const HRESULT found = EngCfgGetEnumeratorModule(config, id, &entry);
  if (FAILED(found)) return found;
  // Moves the entry into the base part of the descriptor; scanContent belongs to the derived part
  // and is set separately.
  static_cast<EnumeratorConfigEntry&>(*descriptor) = std::move(entry);
  descriptor->scanContent = scanContent;
  return S_OK;
}

CEnumtorMgr::CEnumtorMgr() = default;

CEnumtorMgr::~CEnumtorMgr() = default;

HRESULT CEnumtorMgr::SetCallback(IEnumeratorEvents* controller) {
  controller_ = controller;
  SetCurrent(nullptr);
  stop_ = 0;
  return S_OK;
}

// Stop calls the current enumerator under this same lock, so a change made here waits until such a
// call has returned. RunAll and DestroyAll rely on that: once the pointer is cleared, Stop can no
// longer reach the old enumerator.
void CEnumtorMgr::SetCurrent(IZorEnumerator* enumerator) {
  CAutoLocker hold(&currentLock_);
  current_ = enumerator;
}

void CEnumtorMgr::RemoveAt(std::size_t index) {
  CAutoLocker entries(&entriesLock_);
  // The object goes before its module, because the code that Release runs lives in that module.
  // Both vectors then lose the same index, which keeps them parallel.
  enumerators_[index]->Release();
  if (modules_[index] != nullptr) FreeLibrary(modules_[index]);
  enumerators_.erase(enumerators_.begin() + static_cast<std::ptrdiff_t>(index));
  modules_.erase(modules_.begin() + static_cast<std::ptrdiff_t>(index));
}

HRESULT CEnumtorMgr::CreateEnumerator(const EnumeratorDescriptor* descriptor,
                                      IZorEnumerator** enumerator, bool realSysNative) {
  if (descriptor == nullptr || enumerator == nullptr) return E_INVALIDARG;
  CAutoLocker hold(&listLock_);

  // The descriptor's id is compared with what GetType reports, so reuse works when a configured id
  // equals its object's type.
  for (std::size_t i = 0; i < enumerators_.size(); ++i) {
    if (enumerators_[i]->GetType() != descriptor->id) continue;
    if (descriptor->id == kKeptEnumeratorType) {
      // The type-3 enumerator is made afresh for every use.
      RemoveAt(i);
      // RemoveAt has shifted the list, so the walk must not go on with the old index.
      break;
    }
    *enumerator = enumerators_[i];
    return kEnumMgrExists;
  }

  void* object = nullptr;
  HMODULE module = nullptr;
  const HRESULT own = CreateZorObject(scanNumber_, descriptor->clsid, &object);
  if (own != S_OK || object == nullptr) {
    // E_NOTIMPL alone leads on to the plug-in. A success code without a usable object becomes
    // E_FAIL, and other failures are passed on. For this library's own objects module stays null,
    // which later tells RemoveAt that there is nothing to unload.
    if (own != E_NOTIMPL) return SUCCEEDED(own) ? E_FAIL : own;
    module = LoadModuleTrusted(descriptor->plugin.c_str());
    if (module == nullptr) return kEnumMgrModuleNotLoadable;
    auto factory =
        reinterpret_cast<CreateZorObjectEntry>(GetProcAddress(module, kCreateZorObjectName));
    if (factory == nullptr) {
      FreeLibrary(module);
      return kEnumMgrNoFactoryExport;
    }
    object = nullptr;
    const HRESULT created = factory(scanNumber_, &descriptor->clsid, &object);
    if (created != S_OK || object == nullptr) {
      // Any other answer means no object, whatever came back in the pointer.
      FreeLibrary(module);
      return created != S_OK ? created : E_FAIL;
    }
  }

  auto* made = static_cast<IZorEnumerator*>(object);
  *enumerator = made;
  if (!descriptor->scanContent.empty())
    made->SetOption(kEnumOptionScanContent, descriptor->scanContent.c_str());
  if (realSysNative) made->SetOption(kEnumOptionRealSysNative, u"1");
  // Taken after the options are set, so a concurrent SetOptionAll does not meet a half-prepared
  // enumerator. Both vectors grow under one hold, and the order is list lock first, entries lock
  // second, as in DestroyAll.
  CAutoLocker entries(&entriesLock_);
  enumerators_.push_back(made);
  modules_.push_back(module);
  return S_OK;
}

HRESULT CEnumtorMgr::CreateById(const CEngCfg& config, DWORD id, std::u16string_view scanContent,
                                IZorEnumerator** enumerator, bool realSysNative) {
  EnumeratorDescriptor descriptor;
  const HRESULT found = GetEnumeratorDescriptor(config, id, scanContent, &descriptor);
  if (FAILED(found)) return found;
  return CreateEnumerator(&descriptor, enumerator, realSysNative);
}

HRESULT CEnumtorMgr::SetParam(IZorEnumCallback* callback) {
  startParam_ = callback;
  return S_OK;
}

HRESULT CEnumtorMgr::RunAll(IEnumeratorEvents* controller) {
  SetCurrent(nullptr);
  stop_ = 0;
  CAutoLocker hold(&listLock_);

  // FindByType answers from this map, so it is rebuilt from the list before the first enumerator
  // starts. If two report the same type, the later one wins.
  typeMap_.clear();
  for (IZorEnumerator* enumerator : enumerators_) typeMap_[enumerator->GetType()] = enumerator;

  HRESULT last = S_OK;
  for (IZorEnumerator* enumerator : enumerators_) {
    if (stop_ != 0) break;
    SetCurrent(enumerator);
    enumerator->Start(startParam_);
    const DWORD type = enumerator->GetType();
    if (controller != nullptr) controller->OnEnumeratorEvent(kEnumPhaseStarted, type);
    // A failed enumeration does not end the run; the next enumerator still runs.
    last = enumerator->Enumerate();
    if (controller != nullptr) controller->OnEnumeratorEvent(kEnumPhaseFinished, type);
    SetCurrent(nullptr);
  }
  return last;
}

void CEnumtorMgr::Stop() {
  // The flag ends the loops of RunAll and SetOptionAll at their next check, while the call below
  // reaches the enumeration in progress. The list lock is not taken here, since RunAll holds it
  // for the whole run.
  stop_ = 1;
  CAutoLocker hold(&currentLock_);
  if (current_ != nullptr) current_->Stop();
}

HRESULT CEnumtorMgr::SetOptionAll(LPCWSTR key, LPCWSTR value) {
  // Not the list lock, which a run holds throughout: the entries lock only keeps the list and
  // the enumerators' modules in place while they are told.
  CAutoLocker entries(&entriesLock_);
  HRESULT last = 1;
  for (IZorEnumerator* enumerator : enumerators_) {
    // A stop stays in force until SetCallback or RunAll clears the flag; until then this loop
    // reaches no enumerator and the answer is 1.
    if (stop_ != 0) break;
    last = enumerator->SetOption(key, value);
  }
  return last;
}

DWORD CEnumtorMgr::FindByType(DWORD type, IZorEnumerator** enumerator) {
  auto found = typeMap_.find(type);
  if (found == typeMap_.end()) return 0;
  if (enumerator != nullptr) *enumerator = found->second;
  return 1;
}

HRESULT CEnumtorMgr::DestroyAll(bool keep) {
  // Detaches the current enumerator before anything is released, so that Stop cannot call into a
  // destroyed object.
  SetCurrent(nullptr);
  CAutoLocker hold(&listLock_);
  DeleteTempFolder();
  typeMap_.clear();

  HRESULT last = S_OK;
  // Releases the enumerator kept from an earlier scan, in the order Uninit, Release, unload. It
  // does nothing when none is kept.
  auto dropKept = [&] {
    if (kept_ == nullptr) return;
    last = kept_->Uninit();
    kept_->Release();
    if (keptModule_ != nullptr) FreeLibrary(keptModule_);
    kept_ = nullptr;
    keptModule_ = nullptr;
  };

  // Works from the end, so removals shift no other entry. With types 1, 3, 5 and keep set, 5 is
  // released, 3 moves to kept_ and 1 is released.
  while (!enumerators_.empty()) {
    const std::size_t index = enumerators_.size() - 1;
    IZorEnumerator* enumerator = enumerators_[index];
    if (!keep || enumerator->GetType() != kKeptEnumeratorType) {
      last = enumerator->Uninit();
      RemoveAt(index);
      continue;
    }
    dropKept();
    last = enumerator->Uninit();
    // Ownership of the reference and of the module passes to the kept pair. The entries are
    // therefore popped without the Release and FreeLibrary that RemoveAt would do.
    kept_ = enumerator;
    keptModule_ = modules_[index];
    // Held just for the two pops; Uninit and the release of the older kept enumerator run outside
    // this lock.
    CAutoLocker entries(&entriesLock_);
    enumerators_.pop_back();
    modules_.pop_back();
  }
  if (!keep) dropKept();
  return last;
}

void CEnumtorMgr::DeleteTempFolder() {
  if (tempFolder_.empty()) return;
  const DWORD attributes = GetFileAttributesW(tempFolder_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  std::u16string folder = tempFolder_;
  if (folder.back() != u'\\') folder += u'\\';
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((folder + u"*.*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // In a do-while loop, continue still evaluates the condition, so the search moves on. This
      // also skips the "." and ".." entries.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  // Windows removes only empty folders, so one that still has a sub-folder or an undeleted file
  // stays.
  RemoveDirectoryW(tempFolder_.c_str());
}

}  // namespace pellan3
