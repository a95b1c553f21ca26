// The values of a driver's service key, read through three access paths (the Windows registry
// calls, the low-level access library's wrappers, and the engine host that reads the registry by
// itself) into one ordered map; the restore that writes the engine-host view back when the
// ordinary view differs; and the reader of a service's image path. Used by the strong-mode
// thread only: the listing slots are process-wide and written just before each listing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "winsim/registry.h"
#include "winsim/types.h"

namespace pellan3 {

struct RegistryValue {
  std::u16string Name;
  DWORD Type = 0;
  std::uint64_t Number = 0;  // REG_DWORD and REG_QWORD
  std::u16string Text;       // strings up to their first zero; the type's name for other types
};
// Keyed by the name lower-cased (A-Z only), ordered by UTF-16 code units.
using RegistryValueMap = std::map<std::u16string, RegistryValue>;

// The name of a registry type that is not read ("REG_BINARY", ..., "UnknownType").
std::u16string RegistryTypeName(DWORD type);

using RegEnumValueFn = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*);
using RegQueryValueFn = LSTATUS (*)(HKEY, LPCWSTR, DWORD*, DWORD*, BYTE*, DWORD*);
using RegOpenKeyFn = LSTATUS (*)(HKEY, LPCWSTR, HKEY*);
using RegCloseKeyFn = LSTATUS (*)(HKEY);

// The context of one listing.
struct RegistryListing {
  HKEY key = nullptr;
  RegistryValueMap* map = nullptr;
  int stored = 0;
  RegQueryValueFn query = nullptr;
};

// The three listing slots (0-2): the value-listing operation each instance of the listing uses.
void SetListingSlot(int slot, RegEnumValueFn listing);

// Lists the key's values through the slot's operation (at most 1,000; a name longer than the
// 255-character buffer is skipped, not taken for the end), calling OnRegistryValue for each.
// 1 when at least one value was handed on.
int EnumRegistryValues(int slot, RegistryListing* listing);
// Stores one value into the listing's map (numbers and strings queried; other types by name).
void OnRegistryValue(RegistryListing* listing, const char16_t* name, DWORD type, DWORD dataSize);

// HKEY_LOCAL_MACHINE\keyPath through the access library (or RegOpenKeyW) and its value listing
// in slot 0: the stored flag.
int EnumKeyValuesPlain(const std::u16string& keyPath, RegistryValueMap* map, int* opened);
// The same through the access library's wrappers and slot 1; only opened with `openOnly`.
int EnumKeyValuesAccessLibrary(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened);
// The same with the caller's operations and slot 2; only opened with `openOnly`.
int EnumKeyValuesWithApi(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened,
                         RegOpenKeyFn open, RegCloseKeyFn close, RegQueryValueFn query);
// The same through the engine host (EngineHost_RegOpenKeySimple and its listing).
int EnumKeyValuesLowLevel(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened);

// Creates or opens HKEY_LOCAL_MACHINE\keyPath and sets the value: true when the set answered 0.
bool SetServiceValue(const std::u16string& keyPath, const char16_t* name, const BYTE* data, DWORD size, DWORD type);

// The ImagePath of the service (REG_SZ or REG_EXPAND_SZ only), through the access library, else
// the Windows calls; empty when absent.
std::u16string ReadServiceImagePath(const std::u16string& serviceName);

// For each name: when the engine-host view of its service key has an image path and differs from
// the ordinary view in image path (without case), type or start, writes the engine-host values
// back through the ordinary calls (never a value the engine host does not hold).
void RestoreServiceValues(const std::vector<std::u16string>& serviceNames);

// WOW64 file-system redirection switched off around one file open, through kernel32's entries
// looked up by name (absent entries leave redirection on). Lives on its user's stack; a guard
// that was disabled is reverted before it is dropped.
struct Wow64FsRedirectionGuard {
  void* oldValue = nullptr;
  DWORD disabled = 0;
};
DWORD DisableWow64FsRedirection(Wow64FsRedirectionGuard* guard);
void RevertWow64FsRedirection(Wow64FsRedirectionGuard* guard);

// SetFilePointer through the access library's entry when it is bound, else the system call.
DWORD FsapiSetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method);

// Restores a scrambled name in place: letters and digits of the 16-character slot are shifted
// by the key's character at their position (mod 11); every other character stays.
void DescrambleWideName(char16_t* slot16);
// The 11-character key of DescrambleWideName (the package names are scrambled with it).
inline constexpr char kDescrambleKey[] = "pellan3Zrz1";

}  // namespace pellan3
