/*
 * Loads a cloud library at run time and asks it whether a file belongs to the system. The handle
 * made by create_ goes into each query and is given back through close_. Close returns every field
 * to its initial state, so a failed or closed binding can be loaded again.
 */
#include "scan/MisKillBinding.h"

#include <memory>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/module.h"

namespace pellan3 {

bool MisKillBinding::Load() {
  if (loaded_) return true;
  const std::u16string path = SelfModuleRelativePath(u"..\\skycomm2.dll");
  module_ = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
  if (module_ != nullptr) {
    auto bind = [this](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(module_, name));
      return slot != nullptr;
    };
    // Single & evaluates all four binds, where && would stop at the first missing export.
    const bool bound = bind(create_, kMisKillCreateExport) & bind(close_, kMisKillCloseExport) &
                       bind(judgeWhiteEx_, kMisKillJudgeWhiteExExport) &
                       bind(isSystemFileName_, kMisKillGetIsSystemFileNameExport);
    if (bound) handle_ = create_(0);
  }
  loaded_ = handle_ != 0;
  if (!loaded_) Close();
  return loaded_;
}

void MisKillBinding::Close() {
  loaded_ = false;
  // The handle goes back before FreeLibrary, because close_ points into that library.
  if (handle_ != 0 && close_ != nullptr) close_(handle_);
  handle_ = 0;
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  create_ = nullptr;
  close_ = nullptr;
  judgeWhiteEx_ = nullptr;
  isSystemFileName_ = nullptr;
}

HRESULT MisKillBinding::IsNotSystemFile(LPCWSTR path) const {
  if (!loaded_ || handle_ == 0) return E_FAIL;
  if (isSystemFileName_ != nullptr) {
    DWORD systemFile = 0;
    if (isSystemFileName_(handle_, &systemFile, path, 1, 0) == 0) return E_FAIL;
    // A flag of 0 gives 1; any other value means a system file and gives 0.
    return systemFile == 0 ? 1 : 0;
  }
  DWORD value = 0;
  auto info = std::make_unique<MisKillInfoBlock>();
  ResetMisKillInfoBlock(*info);
  return judgeWhiteEx_(handle_, path, &value, info.get()) == 0 ? 1 : 0;
}

}  // namespace pellan3
