/*
 * Hands one file to a remover object whose library is loaded for that single call. Remove checks
 * the path before loading anything, then creates, initialises and configures the remover, and
 * returns 0 as soon as loading, creation or initialisation fails. LibraryHold is built before the
 * remover, so the remover's code is still loaded when its reference is released.
 */
#include "engines/NagScanEngine.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/Fsapi.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "pellan3/ComPtr.h"
#include "pellan3/NagScanLibrary.h"
#include "winsim/module.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// Frees the library at the end of the call, after the remover was released.
class LibraryHold {
 public:
  explicit LibraryHold(HMODULE module) : module_(module) {}
  ~LibraryHold() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LibraryHold(const LibraryHold&) = delete;
  LibraryHold& operator=(const LibraryHold&) = delete;
  HMODULE Get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

DWORD NagScanEngine::Remove(LPCWSTR path) {
  if (path == nullptr || !FsapiPathFileExists(path)) return 0;
  const std::size_t length = static_cast<std::size_t>(lstrlenW(path));
  // The record holds the path with its terminator; a longer path would name another file.
  if (length >= kNagRemovePathChars) return 0;
  const std::u16string libraryPath = SelfModuleRelativePath(kNagScanLibraryRelativePath);
  if (libraryPath.empty()) return 0;
  const LibraryHold library(LoadModuleTrusted(libraryPath.c_str()));
  if (library.Get() == nullptr) return 0;
  FARPROC entry = GetProcAddress(library.Get(), kNagScanCreateObject);
  if (entry == nullptr) return 0;
  NagScanCreateObjectFn create = nullptr;
  std::memcpy(&create, &entry, sizeof create);

  DWORD removed = 0;
  {
    ComPtr<INagScanRemover> remover;
    if (FAILED(create(0, CLSID_NagScanRemover, remover.ReceiveVoid())) || !remover) return 0;
    if (FAILED(remover->Init())) return 0;
    // make_unique value-initialises the record, and the copy below writes only `length`
    // characters, so the terminator comes from that initialisation. A path of 3 characters copies
    // 6 bytes.
    auto record = std::make_unique<NagRemoveRecord>();
    record->size = sizeof *record;
    std::memcpy(record->path, path, length * sizeof(char16_t));
    const DWORD option = kNagOptionValueRhoRemoval;
    remover->SetOption(kNagOptionRemove, &option);
    // The result is kept rather than returned here, so that Uninit also runs after a failed
    // removal.
    removed = SUCCEEDED(remover->Remove(record.get())) ? 1 : 0;
    remover->Uninit();
  }
  return removed;
}

}  // namespace pellan3
