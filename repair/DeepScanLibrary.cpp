// The engine library's calls into the deep-scan library.
#include "repair/DeepScanLibrary.h"

#include <mutex>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/module.h"

namespace pellan3 {
namespace {

// The bound "DsRKM" and the module reference taken for it, kept while that module is the one
// loaded under the library's path (a library replaced under another path is bound afresh).
struct ReadKernelBinding {
  std::mutex lock;
  HMODULE module = nullptr;
  DeepScanReadKernelFn entry = nullptr;
};
ReadKernelBinding& Binding() {
  static ReadKernelBinding* binding = new ReadKernelBinding;  // outlives static destruction
  return *binding;
}

// Returns the cached entry while the bound module is still the one found under the path, and
// otherwise loads and binds again. The lock is held throughout, so two threads cannot both bind
// and lose a module reference.
DeepScanReadKernelFn BoundReadKernel() {
  ReadKernelBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.entry != nullptr && b.module != nullptr && FindLoadedDeepScanLibrary() == b.module) return b.entry;
  HMODULE module = LoadDeepScanLibrary();
  if (module == nullptr) return nullptr;
  auto entry = reinterpret_cast<DeepScanReadKernelFn>(GetProcAddress(module, kDeepScanReadKernelExport));
  if (entry == nullptr) {
    // Gives back the reference just taken; the earlier binding is left as it was.
    FreeLibrary(module);
    return nullptr;
  }
  // The old reference is dropped only once the new entry is known, so a failed rebind never leaves
  // the binding half changed.
  if (b.module != nullptr) FreeLibrary(b.module);
  b.module = module;
  b.entry = entry;
  return entry;
}

}  // namespace

std::u16string DeepScanLibraryPath() { return SelfModuleRelativePath(kDeepScanLibraryRelative); }

HMODULE FindLoadedDeepScanLibrary() {
  const std::u16string path = DeepScanLibraryPath();
  if (path.empty()) return nullptr;
  return GetModuleHandleW(path.c_str());
}

HMODULE LoadDeepScanLibrary() {
  const std::u16string path = DeepScanLibraryPath();
  if (path.empty()) return nullptr;
  return LoadModuleTrusted(path.c_str());
}

HRESULT CreateDeepScanObject(ComPtr<IDsRemovalEngine>& engine, HMODULE* module) {
  engine.Reset();
  if (module == nullptr) return E_INVALIDARG;
  *module = LoadDeepScanLibrary();
  // From here on, *module tells the caller whether there is a reference to free, whatever the
  // result code.
  if (*module == nullptr) return kDeepScanUnavailable;
  auto create = reinterpret_cast<DeepScanCreateObjectFn>(GetProcAddress(*module, kDeepScanCreateObjectExport));
  if (create == nullptr) {
    FreeLibrary(*module);
    *module = nullptr;
    return kDeepScanUnavailable;
  }
  const HRESULT made = create(nullptr, &IID_IEngineBase, engine.ReceiveVoid());
  if (FAILED(made)) {
    engine.Reset();
    return made;
  }
  // A success code with a null object is turned into a failure, so S_OK always comes with an
  // object.
  return engine ? S_OK : E_FAIL;
}

BOOL DeepScanReadKernelMemory(ULONGLONG address, DWORD count, void* buffer, DWORD bufferSize, DWORD* read) {
  if (address == 0 || count == 0 || buffer == nullptr || read == nullptr) return FALSE;
  DeepScanReadKernelFn entry = BoundReadKernel();
  if (entry == nullptr) return FALSE;
  // The entry takes the address as two halves, low first: 0xFFFFF80012345678 is passed as
  // 0x12345678 and 0xFFFFF800.
  return entry(static_cast<DWORD>(address), static_cast<DWORD>(address >> 32), count, buffer, bufferSize, read);
}

bool CallDeepScanClear() {
  // Only a lookup, which adds no reference, so there is nothing to free afterwards.
  HMODULE module = FindLoadedDeepScanLibrary();
  if (module == nullptr) return false;
  auto clear = reinterpret_cast<DeepScanClearFn>(GetProcAddress(module, kDeepScanClearExport));
  if (clear == nullptr) return false;
  clear();
  return true;
}

}  // namespace pellan3
