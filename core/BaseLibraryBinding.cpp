// The binding of the suite's base and configuration libraries: the three-candidate search, the
// load gate, object creation and the numbered functions.
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "core/BaseLibrary.h"
#include "core/ErrorTrace.h"
#include "core/Fsapi.h"
#include "core/ModuleUnload.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "core/ModuleSignature.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// Longest full file name read back for an already loaded module (characters, terminator apart).
constexpr DWORD kModuleNameUnits = 520;
// Bytes read from the App Paths "path" value.
constexpr DWORD kAppPathBytes = 520;

// Brings a new binding to its "not searched yet" state. The paths start as the bare names, which
// is also what BaseLibraryUnload puts back.
void BaseLibraryBindingInit(BaseLibraryBinding& binding) {
  binding.reserved = 0;
  binding.baseCreateObject = binding.configCreateObject = nullptr;
  binding.baseInitLibs = binding.configInitLibs = nullptr;
  binding.attempted = 0;
  binding.baseModule = binding.configModule = nullptr;
  // The lock must be ready before GetBaseLibrary publishes the binding, because BaseLibraryLoad
  // enters it without further checks.
  InitializeCriticalSection(&binding.lock);
  binding.baseName = binding.basePath = kBaseLibraryName;
  binding.configName = binding.configPath = kConfigLibraryName;
  binding.reservedText.clear();
}

// GetModuleHandleW adds no reference to the module, so there is nothing to free afterwards.
bool IsModuleLoaded(const std::u16string& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// The suite folder named by HKLM App Paths\zorsafe.exe "path"; empty when absent.
std::u16string AppPathsFolder() {
  char16_t buffer[kAppPathBytes / sizeof(char16_t) + 1] = {};
  DWORD size = kAppPathBytes;
  DWORD type = 0;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, u"path", &type, buffer, &size) != ERROR_SUCCESS) return {};
  // The buffer holds 261 units but only 520 bytes (260 units) are offered to the registry call, so
  // index 260 is free to end a value that fills them.
  buffer[kAppPathBytes / sizeof(char16_t)] = 0;
  return std::u16string(buffer);
}

// A search result; an empty path means nothing was found. The flag matters only in LoadGateAdmits,
// and there only when the self-protection device knows the current process.
struct Candidate {
  std::u16string path;
  bool trustedPlace = false;
};

// Finds `name` beside this library, in its parent folder, or in the App Paths folder. The
// "deepscan" observation (whether the first candidate lies in a folder of that name) is read from
// or written to *inDeepscan: the base library's search sets it, the configuration library's reads it.
Candidate FindLibrary(std::u16string_view name, bool* inDeepscan, bool observe) {
  // The leading "..\" steps off this module's own file name: C:\S\deepscan\x.dll gives
  // C:\S\deepscan\zorbase.dll.
  const std::u16string first = SelfModuleRelativePath(std::u16string(u"..\\") + std::u16string(name));
  if (observe) {
    // The backslashes on both sides make the folder name match whole: \deepscan\zorbase.dll
    // counts, \mydeepscan\zorbase.dll does not. Case is ignored.
    const std::u16string marker = std::u16string(u"\\deepscan\\") + std::u16string(name);
    *inDeepscan = !first.empty() && winsim::FindNoCase(first, marker) != std::u16string::npos;
  }
  if (!first.empty() && FsapiPathFileExists(first.c_str())) return {first, true};
  // Built from the first candidate, so one "..\" drops the file name and the other its folder:
  // C:\S\deepscan\zorbase.dll becomes C:\S\zorbase.dll.
  const std::u16string second =
      AppendRelativeAndCanonicalize(first, std::u16string(u"..\\..\\") + std::u16string(name));
  if (!second.empty() && FsapiPathFileExists(second.c_str())) return {second, *inDeepscan};
  const std::u16string folder = AppPathsFolder();
  if (!folder.empty()) {
    // No separator is added here, so the registry value has to end with a backslash for this to
    // name a file inside that folder.
    const std::u16string third = folder + std::u16string(name);
    if (FsapiPathFileExists(third.c_str())) return {third, false};
  }
  return {};
}

// Whether the file may be loaded.
bool LoadGateAdmits(const std::u16string& path, bool trustedPlace, std::u16string_view name) {
  // A module that is already in the process has run its code, so a check now would decide nothing;
  // the load that follows just adds a reference.
  if (IsModuleLoaded(path)) return true;
  if (SelfProtectionKnowsCurrentProcess() != 0) {
    if (trustedPlace) return true;
    char16_t host[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, host, MAX_PATH);
    // A length equal to MAX_PATH means the host's name was cut off. It is then not compared, and
    // the signature decides.
    if (n > 0 && n < MAX_PATH) {
      const std::u16string beside =
          AppendRelativeAndCanonicalize(host, std::u16string(u"..\\") + std::u16string(name));
      if (!beside.empty() && lstrcmpiW(beside.c_str(), path.c_str()) == 0) return true;
    }
  }
  return IsSignatureAccepted(path.c_str()) != 0;
}

// Stops at the first step that fails and leaves the remaining outputs as they were, which is null
// after BaseLibraryBindingInit or BaseLibraryUnload. The path is recorded even when the gate
// refuses the file.
void LoadAndBind(const Candidate& found, std::u16string_view name, std::u16string* foundPath, HMODULE* module,
                 BaseCreateObjectEntry* createObject, BaseInitLibsEntry* initLibs) {
  if (found.path.empty()) return;
  *foundPath = found.path;
  // The gate has to come before the load, because LoadLibraryW already runs the library's entry
  // code.
  if (!LoadGateAdmits(found.path, found.trustedPlace, name)) return;
  *module = LoadLibraryW(found.path.c_str());
  if (*module == nullptr) return;
  *createObject = reinterpret_cast<BaseCreateObjectEntry>(GetProcAddress(*module, kBaseCreateObjectName));
  *initLibs = reinterpret_cast<BaseInitLibsEntry>(GetProcAddress(*module, kBaseInitLibsName));
}

// A missing "InitLibs" does not change this answer; it shows up later as E_FAIL from
// BaseLibraryGetFunction.
int BothBound(const BaseLibraryBinding& b) {
  return b.baseCreateObject != nullptr && b.configCreateObject != nullptr ? 1 : 0;
}

// The shared part of the two signature checks.
int CheckSignature(const char16_t* path, DWORD* verdict, DWORD bufferSize) {
  if (verdict != nullptr) *verdict = 0xFFFFFFFFu;
  if (path == nullptr) return 0;
  // Sharing reads alone keeps others from opening the file for writing or deletion while this
  // handle is open; the open fails if a writer already has it.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ErrorTrace::ReportError(0, 0, "", 0);
    return 0;
  }
  // A failed allocation gives null instead of an exception, so the file handle is still closed
  // below and the answer stays 0.
  BYTE* buffer = new (std::nothrow) BYTE[bufferSize];
  int answer = 0;
  if (buffer != nullptr) {
    SignatureInfo info{};
    info.buffer = buffer;
    info.bufferSize = bufferSize;
    DWORD status = 0;
    // A non-zero return alone is not enough: the status must also be neither "none" nor "bad". The
    // caller receives the method, not this status.
    if (ModuleSignature::VerifyFileSignature(file, &status, &info) != 0 &&
        status != kSignatureVerdictNone && status != kSignatureVerdictBad) {
      if (verdict != nullptr) *verdict = info.method;
      answer = 1;
    }
    delete[] buffer;
  }
  CloseHandle(file);
  return answer;
}

int AcceptedBy(int (*check)(const char16_t*, DWORD*), const char16_t* path) {
  DWORD method = 0xFFFFFFFFu;
  if (check(path, &method) != 1) return 0;
  return method != kSignatureMethodResource && method != 0xFFFFFFFFu ? 1 : 0;
}

// The process-wide binding: made by the first GetBaseLibrary, destroyed by the module's unload.
std::mutex g_bindingCreation;
// Written only under g_bindingCreation; being atomic, it can be read without that mutex on the
// fast path of GetBaseLibrary.
std::atomic<BaseLibraryBinding*> g_binding{nullptr};

// The unload clean-up: frees both libraries, deletes the lock and frees the strings with the
// binding itself. A later request (none comes from a module that is gone) makes a new binding.
void BaseLibraryBindingCleanUp() {
  std::lock_guard<std::mutex> hold(g_bindingCreation);
  // Taking the pointer out first means that a later GetBaseLibrary finds null and builds a new
  // binding rather than returning the deleted one.
  BaseLibraryBinding* binding = g_binding.exchange(nullptr);
  if (binding == nullptr) return;
  if (binding->baseModule != nullptr) FreeLibrary(binding->baseModule);
  if (binding->configModule != nullptr) FreeLibrary(binding->configModule);
  DeleteCriticalSection(&binding->lock);
  delete binding;
}

}  // namespace

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the filled fields. The second load catches a thread that waited while another one created the
// binding; it can be relaxed because the mutex already orders the two.
BaseLibraryBinding& GetBaseLibrary() {
  if (BaseLibraryBinding* binding = g_binding.load(std::memory_order_acquire)) return *binding;
  std::lock_guard<std::mutex> hold(g_bindingCreation);
  if (BaseLibraryBinding* binding = g_binding.load(std::memory_order_relaxed)) return *binding;
  auto* created = new BaseLibraryBinding;
  BaseLibraryBindingInit(*created);
  RegisterUnloadCleanUp(&BaseLibraryBindingCleanUp);
  g_binding.store(created, std::memory_order_release);
  return *created;
}

void BaseLibrarySetModuleHandle(HMODULE module) { SetSelfModule(module); }

int BaseLibraryLoad() {
  BaseLibraryBinding& b = GetBaseLibrary();
  // Exchanging 0 for 0 changes nothing and serves as an atomic read with a full barrier. The flag
  // is set after the entries are stored, so a non-zero value means they can be read without the
  // lock.
  if (InterlockedCompareExchange(&b.attempted, 0, 0) != 0) return BothBound(b);
  EnterCriticalSection(&b.lock);
  // Asked again under the lock, since another thread may have finished the search while this one
  // waited.
  if (InterlockedCompareExchange(&b.attempted, 0, 0) == 0) {
    bool inDeepscan = false;
    // The base library must be searched first: its call sets inDeepscan, which the next search
    // reads to judge its own parent-folder candidate.
    LoadAndBind(FindLibrary(b.baseName, &inDeepscan, true), b.baseName, &b.basePath, &b.baseModule,
                &b.baseCreateObject, &b.baseInitLibs);
    LoadAndBind(FindLibrary(b.configName, &inDeepscan, false), b.configName, &b.configPath,
                &b.configModule, &b.configCreateObject, &b.configInitLibs);
    // Set even when nothing was found, so a failed search is not repeated until BaseLibraryUnload
    // clears the flag.
    InterlockedExchange(&b.attempted, 1);
  }
  const int answer = BothBound(b);
  LeaveCriticalSection(&b.lock);
  return answer;
}

HRESULT BaseLibraryCreateObject(const IID& iid, void** object) {
  // The answer is ignored on purpose of the checks below: one bound library is enough here, while
  // BaseLibraryLoad answers 1 only for both.
  BaseLibraryLoad();
  const BaseLibraryBinding& b = GetBaseLibrary();
  HRESULT answer = E_NOTIMPL;
  if (b.baseCreateObject != nullptr) {
    answer = b.baseCreateObject(&iid, object);
    // Other success codes, such as S_FALSE, also go on to the configuration library, whose answer
    // then replaces this one.
    if (answer == S_OK) return answer;
  }
  if (b.configCreateObject != nullptr) answer = b.configCreateObject(&iid, object);
  return answer;
}

HRESULT BaseLibraryGetFunction(unsigned index, void** function) {
  if (function == nullptr) return E_FAIL;
  *function = nullptr;
  BaseLibraryLoad();
  const BaseLibraryBinding& b = GetBaseLibrary();
  if (b.baseInitLibs == nullptr) return E_FAIL;
  BaseFunctionTable table{};
  table.count = kBaseFunctionSlots;
  b.baseInitLibs(&table);
  // The count is capped at the number of slots handed in, whatever "InitLibs" wrote there. A
  // returned count of 5 admits indexes 0 to 4.
  const DWORD count = table.count < kBaseFunctionSlots ? table.count : kBaseFunctionSlots;
  if (index >= count || table.functions[index] == nullptr) return E_FAIL;
  *function = table.functions[index];
  return S_OK;
}

int VerifyFileSignature(const char16_t* path, DWORD* verdict) { return CheckSignature(path, verdict, 2048); }

int GetFileSignatureVerdict(const char16_t* path, DWORD* verdict) { return CheckSignature(path, verdict, 8192); }

int IsSignatureAccepted(const char16_t* path) { return AcceptedBy(&VerifyFileSignature, path); }

int IsFileSignatureAccepted(const char16_t* path) { return AcceptedBy(&GetFileSignatureVerdict, path); }

HMODULE LoadLibraryVerified(const char16_t* path) {
  if (path == nullptr) return nullptr;
  std::u16string name;
  if (HMODULE loaded = GetModuleHandleW(path)) {
    char16_t buffer[kModuleNameUnits] = {};
    const DWORD n = GetModuleFileNameW(loaded, buffer, kModuleNameUnits);
    // A cut-off name (n equal to 520) is not used; the name stays empty and the path is treated
    // like that of a module not yet loaded.
    if (n > 0 && n < kModuleNameUnits) name.assign(buffer, n);
  }
  if (name.empty()) {
    if (SelfProtectionKnowsCurrentProcess() == 0 && IsFileSignatureAccepted(path) == 0) return nullptr;
    name = path;
  }
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Error 87 is how a Windows without this search flag refuses it. After other errors there is no
  // second try, and the caller gets null.
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) module = LoadLibraryW(name.c_str());
  return module;
}

void BaseLibraryUnload() {
  BaseLibraryBinding& b = GetBaseLibrary();
  EnterCriticalSection(&b.lock);
  b.baseCreateObject = b.configCreateObject = nullptr;
  b.baseInitLibs = b.configInitLibs = nullptr;
  if (b.baseModule != nullptr) FreeLibrary(b.baseModule);
  if (b.configModule != nullptr) FreeLibrary(b.configModule);
  b.baseModule = b.configModule = nullptr;
  b.basePath = b.baseName;
  b.configPath = b.configName;
  // Cleared while the lock is held, so a load that sees 0 waits until both modules are freed and
  // then searches anew.
  InterlockedExchange(&b.attempted, 0);
  LeaveCriticalSection(&b.lock);
}

}  // namespace pellan3
