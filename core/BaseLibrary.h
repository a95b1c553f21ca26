// The binding of the suite's base library ("zorbase.dll") and configuration library
// ("zorconf.dll"): one process-wide instance that finds both siblings once, admits each through a
// load gate, and offers objects by interface identifier and numbered functions. Also the module
// signature checks used before loading other siblings. Every call is safe from any thread; the
// search runs once per process (serialised by the binding's lock).
#pragma once

#include <string>

#include "pellan3/BaseLibraryAbi.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

// The process-wide binding. Fields keep the order of the original record.
struct BaseLibraryBinding {
  DWORD reserved = 0;
  BaseCreateObjectEntry baseCreateObject = nullptr;
  BaseCreateObjectEntry configCreateObject = nullptr;
  BaseInitLibsEntry baseInitLibs = nullptr;
  BaseInitLibsEntry configInitLibs = nullptr;
  volatile LONG attempted = 0;
  HMODULE baseModule = nullptr;
  HMODULE configModule = nullptr;
  // This library's own module comes from SelfModule() (core/SelfModule.h), the one source of truth.
  CRITICAL_SECTION lock;
  std::u16string baseName;   // "zorbase.dll"
  std::u16string basePath;   // the found path; the name until found
  std::u16string configName; // "zorconf.dll"
  std::u16string configPath;
  std::u16string reservedText;
};

inline constexpr char16_t kBaseLibraryName[] = u"zorbase.dll";
inline constexpr char16_t kConfigLibraryName[] = u"zorconf.dll";
// Registry key whose value "path" names the suite's installation folder (third candidate).
inline constexpr char16_t kAppPathsKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zorsafe.exe";

// The binding, created on first call (under a process-wide lock): fields cleared, the lock ready,
// the two names set, the unload clean-up registered. Later calls return it without locking.
BaseLibraryBinding& GetBaseLibrary();

// Stores this library's module handle (SetSelfModule), at process attach before any load.
void BaseLibrarySetModuleHandle(HMODULE module);

// Runs the search and the load gate once per process (later calls only answer). 1 when both
// libraries' "CreateObject" entries are bound, else 0.
int BaseLibraryLoad();

// A new object of interface `iid` into *object: the base library's "CreateObject" first and,
// when that is missing or fails, the configuration library's. E_NOTIMPL (0x80004001) when
// neither is bound; otherwise the last answer (S_OK with the object).
HRESULT BaseLibraryCreateObject(const IID& iid, void** object);

// Function `index` of the base library into *function: S_OK with the pointer; E_FAIL (0x80004005)
// with *function null when the library or its "InitLibs" is missing, `function` is null, the index
// is not below the count "InitLibs" returned, or the entry is null. Each call hands a fresh table
// to "InitLibs"; nothing is cached.
HRESULT BaseLibraryGetFunction(unsigned index, void** function);

// The same as a plain pointer: null when not available.
inline void* BaseLibraryGetFunction(unsigned index) {
  void* function = nullptr;
  return SUCCEEDED(BaseLibraryGetFunction(index, &function)) ? function : nullptr;
}

// Module signature checks of a PE file (the maker's signature, core/ModuleSignature.h).
// *verdict (when given) is set to 0xFFFFFFFF first. 1 when the file was opened, the check ran
// and its verdict is 2 (expired) or 3 (valid); *verdict then holds the check's method word
// (kSignatureMethod*). 0 otherwise; a file that cannot be opened is recorded in the calling
// thread's error record. VerifyFileSignature uses a 2,048-byte record buffer (the load gate),
// GetFileSignatureVerdict an 8,192-byte one (LoadLibraryVerified).
int VerifyFileSignature(const char16_t* path, DWORD* verdict);
int GetFileSignatureVerdict(const char16_t* path, DWORD* verdict);

// 1 when the twin above answers 1 and the method is neither 3 (the embedded resource record)
// nor 0xFFFFFFFF; else 0.
int IsSignatureAccepted(const char16_t* path);      // over VerifyFileSignature
int IsFileSignatureAccepted(const char16_t* path);  // over GetFileSignatureVerdict

// Loads a library after the signature check: a module already loaded is loaded again by its full
// file name; otherwise, when the self-protection device does not know the current process, the
// file must pass IsFileSignatureAccepted. The load searches the system folder for dependencies
// (LOAD_LIBRARY_SEARCH_SYSTEM32), falling back to the plain load on error 87. The module, or null.
HMODULE LoadLibraryVerified(const char16_t* path);

// Frees both modules and forgets the search, so a later request searches again (tests call it
// between machines). The module's unload clean-up, registered when the binding is made, also
// deletes the lock and the binding itself.
void BaseLibraryUnload();

}  // namespace pellan3
