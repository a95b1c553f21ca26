// The binding to the suite's engine-host library "enghost.dll" beside this library, and small
// wrappers shaped like the Windows calls they stand in for: a registry key open that resolves the
// current control set, a value query, a key close, a directory listing, and an in-memory file
// handle that holds the whole file (up to 23,000,000 bytes). The binding is made once per process
// under a lock; a file handle object is used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "pellan3/EngineHostTable.h"
#include "repair/PeSources.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kEngineHostFileLimit = 23000000;

// The in-memory file handle.
struct EngineHostFile {
  DWORD ownSize = 40;
  ULONG_PTR file = 0;
  char16_t* path = nullptr;
  DWORD contentSize = 0;  // bytes actually held
  DWORD position = 0;
  std::uint8_t* content = nullptr;
  ULONGLONG fileSize = ~0ull;
  ULONGLONG bytesRead = ~0ull;
};

// Loads the library (once) and answers its table; null when it cannot be had. A failed creation
// is not retried.
EngineHostTable* EngineHost_EnsureLoaded();
// 1 when the table holds entries 2, 3, 4, 5, 6, 10, 11, 12, 13 and 16.
int EngineHost_IsComplete();

// Registry: 0 success, 87 invalid parameter, 110 open failed.
LSTATUS EngineHost_RegOpenKey(HKEY root, const char16_t* path, DWORD, DWORD, ULONG_PTR* key);
LSTATUS EngineHost_RegOpenKeySimple(HKEY root, const char16_t* path, ULONG_PTR* key);
LSTATUS EngineHost_RegQueryValue(ULONG_PTR key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* size);
LSTATUS EngineHost_RegCloseKey(ULONG_PTR key);

// Calls `callback` (context, index, name, first value, second value) for each record of entry 15
// for `path` (a folder path, or a key of EngineHost_RegOpenKey), stopping when it answers 0. The
// count the library gives back is capped at the records allocated for it. 1 when a callback
// answered non-zero.
using EngineHostEnumCallback = int (*)(void* context, DWORD index, const char16_t* name, DWORD value1, DWORD value2);
int EngineHost_EnumDirectory(ULONG_PTR path, EngineHostEnumCallback callback, void* context);

// Files, shaped like the Windows calls. CreateFile accepts only read access, read sharing, no
// security attributes, open-existing and no template; the invalid-handle value otherwise.
EngineHostFile* EngineHost_CreateFile(const char16_t* path, DWORD access, DWORD share, void* security,
                                      DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL EngineHost_CloseHandle(EngineHostFile* file);
BOOL EngineHost_ReadFile(EngineHostFile* file, void* buffer, DWORD length, DWORD* read, void* overlapped);
DWORD EngineHost_GetFileSize(EngineHostFile* file, DWORD* high);
// Moves the position of a held file (method 0, no high part) to min(distance, content size);
// 0xFFFFFFFF on refusal.
DWORD EngineHost_SetFilePointer(EngineHostFile* file, LONG distance, LONG* high, DWORD method);
// The MD5 of the held content; 0 when the file is invalid or holds less than the whole file.
BOOL EngineHost_GetFileMd5(EngineHostFile* file, BYTE* digest16);
BOOL EngineHost_IsBuffered(const EngineHostFile* file);
ULONG_PTR EngineHost_PathOp(char16_t* path260);

inline EngineHostFile* const kInvalidEngineHostFile = reinterpret_cast<EngineHostFile*>(~std::uintptr_t{0});

// The engine-host file as a PE reader source. A held file is read through the position calls;
// otherwise "offset + n from the start" is read by reopening the file (there is no seek entry),
// so an earlier read never shifts the bytes. Offset + n of 15,728,640 or more is refused.
class EngineHostSource {
 public:
  static constexpr bool kLoaded = false;
  explicit EngineHostSource(EngineHostFile* file) : file_(file) {}
  bool Valid() const { return file_ != nullptr && file_ != kInvalidEngineHostFile; }
  bool ReadNext(void* buffer, DWORD n, DWORD* got);
  bool SeekTo(DWORD offset);
  bool ReadAt(std::uint64_t offset, DWORD n, void* buffer);
  bool ReadSomeAt(std::uint64_t offset, DWORD n, void* buffer, DWORD* got);

 private:
  EngineHostFile* file_;
};

namespace testing {
// Forgets the binding and the control-set cache (for tests that build several machines).
void ResetEngineHost();
}  // namespace testing

}  // namespace pellan3
