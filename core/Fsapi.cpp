// The wrappers: each takes the access library's entry of the same shape when the library is bound
// and the system call otherwise.
#include "core/Fsapi.h"

#include <cstring>

#include "core/FsapiBinding.h"
#include "winsim/handle.h"
#include "winsim/shlwapi.h"

namespace pellan3 {
namespace {

// The bound entry `name` with the shape `Function`; null when the library is not bound.
template <typename Function>
Function Bound(unsigned index) {
  // The cast checks nothing: Function must match the entry's real parameters and result, or the
  // call through it is undefined.
  return reinterpret_cast<Function>(CFSAPIHelper::Instance().Entry(index));
}
// Looks the entry up on every use, so the wrappers keep no pointer and choose between library and
// system afresh on each call.
#define FSAPI_ENTRY(name, Function) Bound<Function>(FsapiEntryIndex(name))

// Ample for a key name, which the registry limits to 255 characters.
constexpr DWORD kRegNameUnits = 1024;
constexpr DWORD kCrxReadSize = 32;

}  // namespace

BOOL FsapiPathFileExists(LPCWSTR path) {
  if (auto f = FSAPI_ENTRY("FSPathFileExistsW", BOOL (*)(LPCWSTR))) return f(path);
  return PathFileExistsW(path);
}

BOOL FsapiPathIsDirectory(LPCWSTR path) {
  if (auto f = FSAPI_ENTRY("FSPathIsDirectoryW", BOOL (*)(LPCWSTR))) return f(path);
  return PathIsDirectoryW(path);
}

DWORD FsapiGetFileAttributes(LPCWSTR path) {
  if (auto f = FSAPI_ENTRY("FSGetFileAttributesW", DWORD (*)(LPCWSTR))) return f(path);
  return GetFileAttributesW(path);
}

BOOL FsapiGetFileAttributesEx(LPCWSTR path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  using Function = BOOL (*)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
  if (auto f = FSAPI_ENTRY("FSGetFileAttributesExW", Function)) return f(path, GetFileExInfoStandard, data);
  return GetFileAttributesExW(path, GetFileExInfoStandard, data);
}

DWORD FsapiGetLongPathName(LPCWSTR path, LPWSTR buffer, DWORD size) {
  if (auto f = FSAPI_ENTRY("FSGetLongPathNameW", DWORD (*)(LPCWSTR, LPWSTR, DWORD))) return f(path, buffer, size);
  return GetLongPathNameW(path, buffer, size);
}

// The buffer must hold MAX_PATH (260) characters, as that size is passed on without a check. The
// null search path selects the system's own search order, and the extension is added only to a
// name that has none, so "tool" is looked up as "tool.exe".
DWORD FsapiSearchPath(LPCWSTR name, LPWSTR buffer260) {
  using Function = DWORD (*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPWSTR, LPWSTR*);
  if (auto f = FSAPI_ENTRY("FSSearchPathW", Function)) return f(nullptr, name, u".exe", MAX_PATH, buffer260, nullptr);
  return SearchPathW(nullptr, name, u".exe", MAX_PATH, buffer260, nullptr);
}

HANDLE FsapiFindFirstFile(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (auto f = FSAPI_ENTRY("FSFindFirstFileW", HANDLE (*)(LPCWSTR, WIN32_FIND_DATAW*))) return f(pattern, data);
  return FindFirstFileW(pattern, data);
}

BOOL FsapiFindClose(HANDLE find) {
  if (auto f = FSAPI_ENTRY("FSFindClose", BOOL (*)(HANDLE))) return f(find);
  return FindClose(find);
}

HANDLE FsapiCreateFile(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) {
  using Function = HANDLE (*)(LPCWSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE);
  if (auto f = FSAPI_ENTRY("FSCreateFileW", Function)) return f(path, access, share, security, disposition, flags, templateFile);
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL FsapiReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  using Function = BOOL (*)(HANDLE, LPVOID, DWORD, DWORD*, OVERLAPPED*);
  if (auto f = FSAPI_ENTRY("FSReadFile", Function)) return f(file, buffer, toRead, read, overlapped);
  return ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL FsapiCloseHandle(HANDLE handle) {
  if (auto f = FSAPI_ENTRY("FSCloseHandle", BOOL (*)(HANDLE))) return f(handle);
  return CloseHandle(handle);
}

BOOL FsapiDeleteFile(LPCWSTR path) {
  if (auto f = FSAPI_ENTRY("FSDeleteFileW", BOOL (*)(LPCWSTR))) return f(path);
  return DeleteFileW(path);
}

LSTATUS FsapiRegOpenKey(HKEY key, LPCWSTR subKey, HKEY* result) {
  if (auto f = FSAPI_ENTRY("BRegOpenKeyW", LSTATUS (*)(HKEY, LPCWSTR, HKEY*))) return f(key, subKey, result);
  return RegOpenKeyW(key, subKey, result);
}

// The caller's options are dropped: both routes receive 0.
LSTATUS FsapiRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  using Function = LSTATUS (*)(HKEY, LPCWSTR, DWORD, REGSAM, HKEY*);
  if (auto f = FSAPI_ENTRY("BRegOpenKeyExW", Function)) return f(key, subKey, 0, access, result);
  return RegOpenKeyExW(key, subKey, 0, access, result);
}

LSTATUS FsapiRegQueryValueEx(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  using Function = LSTATUS (*)(HKEY, LPCWSTR, DWORD*, DWORD*, BYTE*, DWORD*);
  if (auto f = FSAPI_ENTRY("BRegQueryValueExW", Function)) return f(key, name, reserved, type, data, size);
  return RegQueryValueExW(key, name, reserved, type, data, size);
}

// As with the options of FsapiRegOpenKeyEx, the reserved argument is ignored and 0 is passed on.
LSTATUS FsapiRegSetValueEx(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                           DWORD size) {
  using Function = LSTATUS (*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
  if (auto f = FSAPI_ENTRY("BRegSetValueExW", Function)) return f(key, name, 0, type, data, size);
  return RegSetValueExW(key, name, 0, type, data, size);
}

LSTATUS FsapiRegDeleteKey(HKEY key, LPCWSTR subKey) {
  if (auto f = FSAPI_ENTRY("BRegDeleteKeyW", LSTATUS (*)(HKEY, LPCWSTR))) return f(key, subKey);
  return RegDeleteKeyW(key, subKey);
}

LSTATUS FsapiRegCloseKey(HKEY key) {
  if (auto f = FSAPI_ENTRY("BRegCloseKey", LSTATUS (*)(HKEY))) return f(key);
  return RegCloseKey(key);
}

// nameSize counts characters while dataSize counts bytes. Both are overwritten by the call, so a
// caller's loop has to set them again before each round.
LSTATUS FsapiRegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                          BYTE* data, DWORD* dataSize) {
  using Function = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*);
  if (auto f = FSAPI_ENTRY("BRegEnumValueW", Function)) return f(key, index, name, nameSize, reserved, type, data, dataSize);
  return RegEnumValueW(key, index, name, nameSize, reserved, type, data, dataSize);
}

LSTATUS FsapiRegCreateKey(HKEY key, LPCWSTR subKey, HKEY* result) {
  if (auto f = FSAPI_ENTRY("BRegCreateKeyW", LSTATUS (*)(HKEY, LPCWSTR, HKEY*))) return f(key, subKey, result);
  return RegCreateKeyW(key, subKey, result);
}

void* FsapiGetFunction(unsigned index) { return CFSAPIHelper::Instance().Entry(index); }

// Deletes a key with everything below it, depth first. A key without subkeys goes with the first
// delete; otherwise the key is opened, its subkeys are removed by recursion and the delete is
// tried again. For a key holding B and C, B goes first, C then moves to index 0 and goes next, the
// enumeration runs out, and the last call removes the emptied key.
LSTATUS FsapiRegDeleteTree(HKEY key, LPCWSTR subKey) {
  if (FsapiRegDeleteKey(key, subKey) == ERROR_SUCCESS) return ERROR_SUCCESS;
  HKEY opened = nullptr;
  const LSTATUS openError = FsapiRegOpenKeyEx(key, subKey, 0, KEY_ALL_ACCESS, &opened);
  // The open's error is returned here, not that of the delete that failed before it.
  if (openError != ERROR_SUCCESS) return openError;
  using EnumFunction = LSTATUS (*)(HKEY, DWORD, LPWSTR, DWORD*, DWORD*, LPWSTR, DWORD*, FILETIME*);
  const EnumFunction enumerate = FSAPI_ENTRY("BRegEnumKeyExW", EnumFunction);
  for (;;) {
    char16_t name[kRegNameUnits] = {};
    // The call replaces this capacity with the length of the name found, so it is set anew each
    // round.
    DWORD units = kRegNameUnits;
    // The index stays 0 because each round deletes the subkey it found and the remaining ones move
    // down; counting up would skip some.
    const LSTATUS enumError = enumerate != nullptr
                                  ? enumerate(opened, 0, name, &units, nullptr, nullptr, nullptr, nullptr)
                                  : RegEnumKeyExW(opened, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
    // Running out of subkeys and a real failure both end the loop here; the final delete tells
    // them apart.
    if (enumError != ERROR_SUCCESS) break;
    // A subkey that cannot be deleted would come back at index 0 for ever, so the loop has to
    // stop.
    if (FsapiRegDeleteTree(opened, name) != ERROR_SUCCESS) break;
  }
  // Closed before the last delete, since the registry keeps a deleted key until its last handle is
  // closed.
  FsapiRegCloseKey(opened);
  // If a subkey is left, this delete fails and its error becomes the answer; subkeys already
  // removed are not restored.
  return FsapiRegDeleteKey(key, subKey);
}

bool IsExistingFile(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) return false;
  WIN32_FIND_DATAW data{};
  // The path is taken as a search pattern, so with wildcards the first match decides the answer.
  HANDLE find = FsapiFindFirstFile(path, &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  // The attributes are already in data, so the search can be closed before they are tested.
  FsapiFindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HRESULT IsCrxPackageFile(LPCWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  // The holder closes the file on every return below. Sharing for reading only makes the open
  // fail, and the answer E_FAIL, while another handle has the file open for writing.
  FsapiHandleHolder file(
      FsapiCreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return E_FAIL;
  BYTE head[kCrxReadSize] = {};
  DWORD read = 0;
  // Only the four bytes compared below are required: a 10-byte file passes this test although 32
  // were asked for, and a 3-byte one does not.
  if (!FsapiReadFile(file.get(), head, kCrxReadSize, &read, nullptr) || read < 4) return E_FAIL;
  return std::memcmp(head, "Cr24", 4) == 0 ? S_OK : E_FAIL;
}

// Gives only the low half of a count of 100 ns steps, which wraps about every 429 seconds. Two
// values can show that a file's time changed, but not which is later.
bool GetFileLastWriteTimeLow(LPCWSTR path, DWORD* value) {
  if (path == nullptr || value == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Calls the system directly, even when the access library is bound.
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  *value = data.ftLastWriteTime.dwLowDateTime;
  return true;
}

FsapiHandleHolder::~FsapiHandleHolder() {
  // INVALID_HANDLE_VALUE marks an empty holder, as after a failed open, and must not reach the
  // close call.
  if (handle_ != INVALID_HANDLE_VALUE) FsapiCloseHandle(handle_);
}

}  // namespace pellan3
