// Questions about loaded modules: handles by name or address, entry points, file names.
#include <algorithm>

#include "fault.h"
#include "module_table.h"
#include "winsim/codepage.h"
#include "winsim/error.h"

using namespace winsim::internal;

namespace {

// The record of a handle that GetProcAddress / GetModuleFileNameW accept (null: the executable).
ModulePtr CodeModule(HMODULE module) {
  // MainProgram takes the table lock itself, and that lock is a plain std::mutex, so the null case
  // has to return before the guard below is taken.
  if (module == nullptr) return MainProgram();
  std::lock_guard<std::mutex> guard(Modules().lock);
  ModulePtr record = FindByHandleLocked(module);
  // A data-file mapping counts as no module here: it has bytes but no code entry points, and the
  // callers report its handle as ERROR_MOD_NOT_FOUND.
  return record && record->kind != ModuleKind::DataFile ? record : nullptr;
}

// The opening of GetModuleFileNameW / A: the test fault set for `call`, then the module's record.
// Null with the last error set when either fails.
ModulePtr ModuleForCall(const char* call, HMODULE module) {
  // The fault is taken before the handle is looked at, so a set fault decides the result even for
  // a bad handle.
  if (auto e = TakeFault(call)) {
    SetLastError(*e);
    return nullptr;
  }
  ModulePtr record = CodeModule(module);
  if (!record) SetLastError(ERROR_MOD_NOT_FOUND);
  return record;
}

// Copies a name the way GetModuleFileName does: cut to size-1 units and terminated when too long.
template <class Char>
DWORD CopyName(const std::basic_string<Char>& name, Char* buffer, DWORD size) {
  // Size zero must be turned away first, since size - 1 further down would wrap around.
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The strict comparison keeps one unit for the terminator. A 5-unit name with size 6 is copied
  // whole and returns 5; with size 5 it is cut to 4 units plus the terminator, and also returns 5
  // but sets ERROR_INSUFFICIENT_BUFFER. Only the last error tells the two results apart.
  if (name.size() < size) {
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    return static_cast<DWORD>(name.size());
  }
  std::copy(name.begin(), name.begin() + (size - 1), buffer);
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

ModulePtr FindForHandleCall(LPCWSTR moduleName) {
  if (moduleName == nullptr) return MainProgram();
  return FindLoadedModule(moduleName);
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (auto e = TakeFault("GetModuleHandleW")) {
    SetLastError(*e);
    return nullptr;
  }
  ModulePtr record = FindForHandleCall(moduleName);
  if (!record) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // No reference is added, unlike in LoadLibraryW, so the caller has none to give back through
  // FreeLibrary.
  return record->handle;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  if (auto e = TakeFault("GetModuleHandleExW")) {
    if (module != nullptr) *module = nullptr;
    SetLastError(*e);
    return FALSE;
  }
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  const bool pinAndUnchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
                               (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  // Pinning and leaving the count unchanged contradict each other, so the pair is refused. The out
  // parameter is nulled on each failure path where it can be written.
  if (module == nullptr || (flags & ~kKnown) != 0 || pinAndUnchanged) {
    if (module != nullptr) *module = nullptr;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  // With FROM_ADDRESS the name argument is really an address and must not be read as a string.
  // That look-up can also add a record for an object the host loader brought in.
  ModulePtr record = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
                         ? ModuleContaining(reinterpret_cast<const void*>(moduleName))
                         : FindForHandleCall(moduleName);
  if (!record) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
    std::lock_guard<std::mutex> guard(Modules().lock);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN)
      record->pinned = true;
    else if (record->Unloadable())
      ++record->refs;
  }
  *module = record->handle;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (auto e = TakeFault("GetProcAddress")) {
    SetLastError(*e);
    return nullptr;
  }
  ModulePtr record = CodeModule(module);
  if (!record) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const auto value = reinterpret_cast<std::uintptr_t>(procName);
  FARPROC found = nullptr;
  // Names and ordinals share one parameter: a value below 0x10000 is an ordinal, so 5 means
  // ordinal 5. A null name arrives as ordinal 0, which RegisterPseudoModule never stores, and so
  // ends in ERROR_PROC_NOT_FOUND.
  if (value < 0x10000) {
    // Ordinals exist only in the system's own DLLs; shared objects export by name.
    auto it = record->ordinals.find(static_cast<WORD>(value));
    if (record->kind == ModuleKind::Pseudo && it != record->ordinals.end()) found = it->second;
  } else {
    bool hidden;
    {
      // The lock covers only the hidden-entry check and is released before the symbol search.
      std::lock_guard<std::mutex> guard(Modules().lock);
      hidden = IsEntryHiddenLocked(FileNameOf(WindowsPathOf(*record)), procName);
    }
    if (hidden) {
      found = nullptr;
    } else if (record->kind == ModuleKind::Pseudo) {
      auto it = record->entries.find(procName);
      if (it != record->entries.end()) found = it->second;
    } else {
      found = reinterpret_cast<FARPROC>(OwnSymbol(record->dl, record->handle, procName));
    }
  }
  if (found == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return found;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  ModulePtr record = ModuleForCall("GetModuleFileNameW", module);
  if (!record) return 0;
  return CopyName(WindowsPathOf(*record), fileName, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  ModulePtr record = ModuleForCall("GetModuleFileNameA", module);
  if (!record) return 0;
  // Conversion comes before the copy, so size and the returned length count bytes of the ANSI code
  // page, not UTF-16 units.
  return CopyName(winsim::WideToMultiByte(CP_ACP, WindowsPathOf(*record)), fileName, size);
}
