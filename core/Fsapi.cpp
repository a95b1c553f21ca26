// The access library is not bound yet (its binding, CFSAPIHelper, comes with the access layer), so
// every wrapper takes the system call. The binding replaces these bodies with "entry when bound,
// system call otherwise".
#include "core/Fsapi.h"

#include "winsim/handle.h"
#include "winsim/shlwapi.h"

namespace pellan3 {

BOOL FsapiPathFileExists(LPCWSTR path) { return PathFileExistsW(path); }

BOOL FsapiPathIsDirectory(LPCWSTR path) { return PathIsDirectoryW(path); }

DWORD FsapiGetFileAttributes(LPCWSTR path) { return GetFileAttributesW(path); }

BOOL FsapiGetFileAttributesEx(LPCWSTR path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return GetFileAttributesExW(path, GetFileExInfoStandard, data);
}

DWORD FsapiGetLongPathName(LPCWSTR path, LPWSTR buffer, DWORD size) {
  return GetLongPathNameW(path, buffer, size);
}

DWORD FsapiSearchPath(LPCWSTR name, LPWSTR buffer260) {
  return SearchPathW(nullptr, name, u".exe", MAX_PATH, buffer260, nullptr);
}

HANDLE FsapiFindFirstFile(LPCWSTR pattern, WIN32_FIND_DATAW* data) { return FindFirstFileW(pattern, data); }

BOOL FsapiFindClose(HANDLE find) { return FindClose(find); }

HANDLE FsapiCreateFile(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL FsapiReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  return ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL FsapiCloseHandle(HANDLE handle) { return CloseHandle(handle); }

BOOL FsapiDeleteFile(LPCWSTR path) { return DeleteFileW(path); }

LSTATUS FsapiRegOpenKey(HKEY key, LPCWSTR subKey, HKEY* result) { return RegOpenKeyW(key, subKey, result); }

LSTATUS FsapiRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  return RegOpenKeyExW(key, subKey, 0, access, result);
}

LSTATUS FsapiRegQueryValueEx(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return RegQueryValueExW(key, name, reserved, type, data, size);
}

LSTATUS FsapiRegSetValueEx(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                           DWORD size) {
  return RegSetValueExW(key, name, 0, type, data, size);
}

LSTATUS FsapiRegDeleteKey(HKEY key, LPCWSTR subKey) { return RegDeleteKeyW(key, subKey); }

LSTATUS FsapiRegCloseKey(HKEY key) { return RegCloseKey(key); }

void* FsapiGetFunction(unsigned /*index*/) { return nullptr; }

bool IsExistingFile(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) return false;
  WIN32_FIND_DATAW data{};
  HANDLE find = FsapiFindFirstFile(path, &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FsapiFindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FsapiHandleHolder::~FsapiHandleHolder() {
  if (handle_ != INVALID_HANDLE_VALUE) FsapiCloseHandle(handle_);
}

}  // namespace pellan3
