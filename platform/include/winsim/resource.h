// Resources of modules: found, loaded and locked as on Windows, from PE files mapped with
// LOAD_LIBRARY_AS_DATAFILE (read by a bounds-checked PE resource reader) and from shared objects
// that register their resources with the platform when they load (string tables, version, custom
// types). Also the version-information calls over a version resource and LoadStringW.
// Every call is thread-safe; resource data stays valid while its module is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "winsim/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// An integer resource id in place of a name (ids are below 0x10000).
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

#define RT_STRING_ID 6
#define RT_RCDATA_ID 10
#define RT_VERSION_ID 16
#define RT_STRING MAKEINTRESOURCEW(RT_STRING_ID)
#define RT_RCDATA MAKEINTRESOURCEW(RT_RCDATA_ID)
#define RT_VERSION MAKEINTRESOURCEW(RT_VERSION_ID)
#define VS_VERSION_INFO 1

// Names and types are integer ids or texts; a text "#123" stands for the id 123; texts compare
// without case. Null module: the host executable.
// The resource, preferring language-neutral data, then the thread's UI language, then any.
// Null with ERROR_RESOURCE_DATA_NOT_FOUND (1812: the module has no resources at all),
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813), ERROR_RESOURCE_NAME_NOT_FOUND (1814),
// ERROR_MOD_NOT_FOUND (not a loaded module), ERROR_INVALID_PARAMETER (null name or type).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource in exactly that language; language 0 (neutral) accepts any, as FindResourceW.
// Errors as FindResourceW plus ERROR_RESOURCE_LANG_NOT_FOUND (1815).
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The data of a found resource (its address); null with ERROR_INVALID_HANDLE for a null or
// unknown resource handle.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The address of loaded data (the argument itself); null for null.
LPVOID LockResource(HGLOBAL data);
// The size in bytes; 0 with ERROR_INVALID_HANDLE for a null or unknown handle.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Nothing to free; FALSE.
BOOL FreeResource(HGLOBAL data);

// String `id` of the module's string tables (block id / 16 + 1, entry id % 16). Copies at most
// bufferMax - 1 units and a terminator; the answer is the number copied. With bufferMax 0 the
// buffer receives a read-only pointer to the text (not terminated) and the answer is its length.
// 0 with ERROR_RESOURCE_NAME_NOT_FOUND / _TYPE_NOT_FOUND (no such string; an empty string also
// answers 0), ERROR_INVALID_PARAMETER (null buffer).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;

// Size in bytes of the file's version resource (type 16, id 1) as GetFileVersionInfoW copies it;
// *handle (optional) is set to 0. 0 with ERROR_RESOURCE_TYPE_NOT_FOUND (1813) or
// ERROR_RESOURCE_DATA_NOT_FOUND (1812) when the file has none, ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND, ERROR_BAD_EXE_FORMAT (neither a PE file nor a module with registered
// resources).
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
// Copies up to `length` bytes of that resource into `data`. FALSE with the errors above,
// ERROR_INVALID_PARAMETER (null data).
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// Reads a copied version block: "\\" gives the VS_FIXEDFILEINFO; "\\VarFileInfo\\Translation"
// the language/code-page pairs; "\\StringFileInfo\\<lang+codepage as 8 hex digits>\\<name>" a
// text (its length in units with the terminator). Every read stays within the block's own length.
// FALSE when the value is absent or the block is malformed.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

namespace winsim {

// Registers a resource of a loaded shared object (call it from DllMain's DLL_PROCESS_ATTACH or
// later); FindResourceW and the calls above then find it. `type` and `name`: an integer id, or a
// text. The bytes are copied. Adding the same type, name and language again replaces the data.
// False when `module` is not a loaded module or a data-file mapping.
bool RegisterModuleResource(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                            const void* data, std::size_t size);
// Registers the texts as string-table blocks (ids grouped by sixteen) of that language.
struct ResourceString {
  UINT id;
  std::u16string_view text;
};
bool RegisterModuleStrings(HMODULE module, WORD language, const std::vector<ResourceString>& strings);
// Forgets every resource registered for the module (also done implicitly when a new module is
// loaded at the same address under another path).
void UnregisterModuleResources(HMODULE module);

}  // namespace winsim
