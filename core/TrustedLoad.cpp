// The trusted-loading gate and its two questions.
#include "core/TrustedLoad.h"

#include <vector>

#include "core/BaseLibrary.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/shlwapi.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

constexpr char16_t kSelfProtectionDevice[] = u"\\\\.\\ZorSelfProtection";
constexpr DWORD kQueryProcessControl = 0x22204C;
constexpr DWORD kLoadedNameUnits = 520;  // at most 519 characters read back
constexpr DWORD kNoTrustLevel = 0xFFFFFFFFu;

// The trust level read from the file-information object's signature status words; 0 when none
// of them says the file is trusted.
DWORD TrustLevelFromStatusWords(IBaseFileInfo& info) {
  struct Rule {
    DWORD kind;
    unsigned shift;
    DWORD first, last;  // accepted values of the 4-bit field
    DWORD level;
  };
  // Tried in order, and the first match decides the level, so reordering the rows can change the
  // answer for a file that meets several.
  constexpr Rule kRules[] = {
      {kFileStatusKindMaker, 12, 2, 3, 1},
      {3, 8, 3, 3, 3},
      {kFileStatusKindSystem, 16, 3, 3, 4},
  };
  for (const Rule& rule : kRules) {
    DWORD word = 0;
    // A status word that can't be read only skips its own rule.
    if (!info.GetSignatureStatus(rule.kind, &word)) continue;
    // For the first rule a word of 0x3000 gives field 3, which lies in 2 to 3, so the level is 1.
    const DWORD field = (word >> rule.shift) & 0xF;
    if (field >= rule.first && field <= rule.last) return rule.level;
  }
  return 0;
}

}  // namespace

DWORD SelfProtectionKnowsProcess(DWORD processId) {
  HANDLE device = CreateFileW(kSelfProtectionDevice, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  // Without the device the answer is 0, the same as for a process it does not know, which leaves
  // LoadModuleTrusted to ask about the file.
  if (device == INVALID_HANDLE_VALUE) return 0;
  DWORD answer = 0;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, kQueryProcessControl, &processId, sizeof processId, &answer, sizeof answer,
                                  &returned, nullptr);
  CloseHandle(device);
  return ok ? answer : 0;
}

DWORD SelfProtectionKnowsCurrentProcess() { return SelfProtectionKnowsProcess(GetCurrentProcessId()); }

DWORD BaseLibraryQueryFileTrust(LPCWSTR path, DWORD* level) {
  DWORD ignored = 0;
  // Gives a null `level` a local target, so the code below can write without testing again.
  if (level == nullptr) level = &ignored;
  *level = kNoTrustLevel;
  if (path == nullptr) return 0;
  // When the base library offers this function its answer is final; the status words are read only
  // when the function is absent.
  if (auto trust = reinterpret_cast<BaseFileTrustFunction>(BaseLibraryGetFunction(kBaseFunctionFileTrust)))
    return static_cast<DWORD>(trust(path, level));
  IBaseFileInfo* info = nullptr;
  if (FAILED(BaseLibraryCreateObject(IID_BaseFileInfo, reinterpret_cast<void**>(&info))) || info == nullptr) return 0;
  DWORD found = 0;
  if (info->Open(path, 0)) {
    found = TrustLevelFromStatusWords(*info);
    info->Close();
  }
  // The object is released whether or not Open succeeded, while Close is paired with a successful
  // Open only.
  info->Release();
  if (found == 0) return 0;
  *level = found;
  return 1;
}

DWORD QueryFileTrust(LPCWSTR path) {
  if (path == nullptr || !PathFileExistsW(path)) return 0;
  DWORD level = 0;
  return BaseLibraryQueryFileTrust(path, &level);
}

HMODULE LoadModuleTrusted(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  // GetModuleHandleW adds no reference, so the module is loaded once more to give the caller one
  // to free. Neither trust question is asked on this branch.
  if (HMODULE loaded = GetModuleHandleW(path)) {
    // Load it again by its real name, so a relative path reaches the very same module.
    std::vector<char16_t> name(kLoadedNameUnits, 0);
    const DWORD units = GetModuleFileNameW(loaded, name.data(), kLoadedNameUnits);
    // A count equal to the buffer size means the name was cut, so the given path is used instead.
    return LoadLibraryW(units != 0 && units < kLoadedNameUnits ? name.data() : path);
  }
  // Either answer is enough to load; the file is rated only when the device answers 0.
  if (SelfProtectionKnowsCurrentProcess() == 0 && QueryFileTrust(path) == 0) return nullptr;
  return LoadLibraryW(path);
}

}  // namespace pellan3
