// File and registry wrappers with the shapes of the ordinary system calls. Each takes the suite's
// low-level access library's entry when the library is bound (core/FsapiBinding.h) and the system
// call otherwise, passing its arguments through unchanged and returning what was called (the last
// error included), plus a few file operations built only on them. Safe from any thread.
#pragma once

#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/types.h"

namespace pellan3 {

BOOL FsapiPathFileExists(LPCWSTR path);
BOOL FsapiPathIsDirectory(LPCWSTR path);
DWORD FsapiGetFileAttributes(LPCWSTR path);
// Standard information level only.
BOOL FsapiGetFileAttributesEx(LPCWSTR path, WIN32_FILE_ATTRIBUTE_DATA* data);
DWORD FsapiGetLongPathName(LPCWSTR path, LPWSTR buffer, DWORD size);
// SearchPathW with no search path, default extension ".exe", a 260-character buffer and no
// file-part pointer.
DWORD FsapiSearchPath(LPCWSTR name, LPWSTR buffer260);
HANDLE FsapiFindFirstFile(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FsapiFindClose(HANDLE find);
HANDLE FsapiCreateFile(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL FsapiReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL FsapiCloseHandle(HANDLE handle);
BOOL FsapiDeleteFile(LPCWSTR path);

LSTATUS FsapiRegOpenKey(HKEY key, LPCWSTR subKey, HKEY* result);
// The options argument is always passed as 0.
LSTATUS FsapiRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS FsapiRegQueryValueEx(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// The reserved argument is always passed as 0.
LSTATUS FsapiRegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS FsapiRegDeleteKey(HKEY key, LPCWSTR subKey);
LSTATUS FsapiRegCloseKey(HKEY key);
// The eight arguments of RegEnumValueW.
LSTATUS FsapiRegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                          BYTE* data, DWORD* dataSize);
// RegCreateKeyW's three arguments.
LSTATUS FsapiRegCreateKey(HKEY key, LPCWSTR subKey, HKEY* result);

// Entry `index` (0-78) of the access library when it is bound; null otherwise (the caller then
// uses the system call itself).
void* FsapiGetFunction(unsigned index);

// Deletes `subKey` of `key` with everything below it through the wrappers (sub-keys enumerated
// through the library's BRegEnumKeyExW when bound). 0 on success; the open error (2 for a missing
// key) when the key neither deletes nor opens; else the final delete's error.
LSTATUS FsapiRegDeleteTree(HKEY key, LPCWSTR subKey);

// S_OK when the file's first four bytes are "Cr24" (read through the library when bound);
// E_INVALIDARG for a null path; E_FAIL when the file can't be opened, reads no byte, holds fewer
// than four bytes or starts otherwise.
HRESULT IsCrxPackageFile(LPCWSTR path);

// Low 32 bits of the file's last-write time through the plain system call; false when the file
// can't be queried or an argument is null.
bool GetFileLastWriteTimeLow(LPCWSTR path, DWORD* value);

// True when the path names an existing file (found by FsapiFindFirstFile, directory bit clear);
// false for a null or empty path.
bool IsExistingFile(LPCWSTR path);

// Owns a file handle; closes it through FsapiCloseHandle unless it is INVALID_HANDLE_VALUE.
class FsapiHandleHolder {
 public:
  explicit FsapiHandleHolder(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~FsapiHandleHolder();
  FsapiHandleHolder(const FsapiHandleHolder&) = delete;
  FsapiHandleHolder& operator=(const FsapiHandleHolder&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace pellan3
