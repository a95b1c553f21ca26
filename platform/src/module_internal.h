// Internal: what other parts of the platform need from the module table.
// - The system's own DLLs ("kernel32", "ntdll", "shlwapi", ...) are pseudo-modules: the platform
//   registers each by name with its entry points, and LoadLibraryW / GetModuleHandleW /
//   GetProcAddress then find them like loaded files.
// - The resource reader asks what a module handle stands for (a mapped data file, a loaded shared
//   object, a pseudo-module).
// Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

namespace winsim::internal {

struct PseudoEntry {
  std::string name;       // exported name; empty for an entry reached by ordinal only
  WORD ordinal = 0;       // 0: no ordinal
  FARPROC address = nullptr;
};

// Registers the system DLL `name` ("kernel32" or "kernel32.dll"; ".dll" is added when the name has
// no extension) with its entries, or replaces the entries of one registered before (its handle
// stays). Its Windows path is "<Windows>\System32\<name>" ("SysWOW64" in a WOW64 process). It is
// always loaded: LoadLibrary finds it by name before any file, FreeLibrary never unloads it.
HMODULE RegisterPseudoModule(std::string_view name, std::vector<PseudoEntry> entries);

struct ModuleDescription {
  enum class Kind {
    SharedObject,  // loaded with LoadLibrary (or by the host's own loader)
    DataFile,      // mapped with LOAD_LIBRARY_AS_DATAFILE / LOAD_LIBRARY_AS_IMAGE_RESOURCE
    Pseudo,        // a system DLL of the platform
  };
  Kind kind = Kind::SharedObject;
  std::string hostPath;       // empty for a pseudo-module
  std::u16string windowsPath;
  const BYTE* data = nullptr; // DataFile: the file's bytes, valid while the module is loaded
  std::size_t size = 0;
};
// What `module` stands for; nullopt when it is not a loaded module.
std::optional<ModuleDescription> DescribeModule(HMODULE module);

}  // namespace winsim::internal
