// The table of the suite's engine-host library "enghost.dll", returned by its "CreateEngine"
// export: slot 0 holds the number of entries, slot k (1 to the count) entry k. The engine host
// reads files, folders and registry keys by itself. Entries (arguments -> result):
//   2  open file (path) -> file handle, 0 on failure
//   3  file size (file, ULONGLONG* size) -> non-zero on success
//   4  read (file, buffer, length, 0, ULONGLONG* read) -> non-zero on success
//   5  close file (file)
//   6, 12, 16  present, not called
//   10 open key (root, path) -> key, 0 on failure
//   11 close key (key)
//   13 query value (key, name, DWORD* type, data, data size, DWORD* size) -> non-zero on success
//   15 list (folder path or key, record buffer or null, capacity in records, DWORD* count) ->
//      non-zero on success; a key lists its values (first value the type, second the data size)
//   20 path operation (path buffer, 260) -> result (only when the count is at least 20)
#pragma once

#include <cstdint>

#include "winsim/types.h"

inline constexpr unsigned kEngineHostSlots = 21;
struct EngineHostTable {
  std::uintptr_t slots[kEngineHostSlots];
};

// One record of entry 15 (528 bytes as the library fills them).
struct EngineHostFolderRecord {
  char16_t name[260];
  DWORD value1;
  DWORD value2;
};
static_assert(sizeof(EngineHostFolderRecord) == 528);

using EngineHostOpenFileFn = ULONG_PTR (*)(const char16_t* path);
using EngineHostFileSizeFn = BOOL (*)(ULONG_PTR file, ULONGLONG* size);
using EngineHostReadFn = BOOL (*)(ULONG_PTR file, void* buffer, DWORD length, DWORD zero, ULONGLONG* read);
using EngineHostCloseFileFn = void (*)(ULONG_PTR file);
using EngineHostOpenKeyFn = ULONG_PTR (*)(HKEY root, const char16_t* path);
using EngineHostCloseKeyFn = void (*)(ULONG_PTR key);
using EngineHostQueryValueFn = BOOL (*)(ULONG_PTR key, const char16_t* name, DWORD* type, void* data, DWORD dataSize,
                                        DWORD* size);
using EngineHostListFn = BOOL (*)(ULONG_PTR pathOrKey, EngineHostFolderRecord* records, DWORD capacity, DWORD* count);
using EngineHostPathOpFn = ULONG_PTR (*)(char16_t* path, DWORD capacity);
using EngineHostCreateEngineFn = EngineHostTable* (*)();
