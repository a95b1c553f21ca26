// Stand-in of the suite's engine-host library "enghost.dll": "CreateEngine" answers the table of
// pellan3/EngineHostTable.h, whose entries do their work through the simulated machine's own
// file and registry calls. Switches (machine settings, section [enghost], read on every call):
//   null (unset): entries left null, as decimal numbers separated by ',';
//   count = 20: the table's entry count;
//   create = 1: 0 makes CreateEngine answer null;
//   readlimit (unset): the most bytes one read entry call gives back.
// Entry 15 given a key of entry 10 lists the key's values (type, data size); else the folder.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "pellan3/EngineHostTable.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace {

// CreateEngine fills a table whose slot number is the entry number, with slot 0 for the count, and
// callers reach the functions below through those slots. Files and keys travel as plain integers,
// with 0 for a failed open. The functions share one piece of state, the set of open keys under
// this lock: OpenKey adds to it, CloseKey removes from it, and List consults it to tell a key from
// a path.
std::mutex g_lock;
std::set<ULONG_PTR> g_keys;  // keys handed out by entry 10

ULONG_PTR OpenFile(const char16_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Turns INVALID_HANDLE_VALUE, which is not zero, into the 0 that means failure in this table.
  return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<ULONG_PTR>(h);
}
BOOL FileSize(ULONG_PTR file, ULONGLONG* size) {
  LARGE_INTEGER s{};
  if (size == nullptr || !GetFileSizeEx(reinterpret_cast<HANDLE>(file), &s)) return FALSE;
  *size = static_cast<ULONGLONG>(s.QuadPart);
  return TRUE;
}
// Reads on from the file's current position; the unnamed argument is ignored. With "readlimit" 4 a
// request for 10 bytes gives back at most 4, so callers must go by `read`, not by the length they
// asked for.
BOOL Read(ULONG_PTR file, void* buffer, DWORD length, DWORD, ULONGLONG* read) {
  const long long limit = winsim::MachineSettingInt("enghost", "readlimit", 0);
  if (limit > 0 && length > limit) length = static_cast<DWORD>(limit);
  DWORD got = 0;
  const BOOL ok = ReadFile(reinterpret_cast<HANDLE>(file), buffer, length, &got, nullptr);
  if (read != nullptr) *read = got;
  return ok;
}
void CloseFile(ULONG_PTR file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }
// Gives entries 6, 12 and 16 an address that is not null.
void Unused() {}
ULONG_PTR OpenKey(HKEY root, const char16_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  g_keys.insert(reinterpret_cast<ULONG_PTR>(key));
  return reinterpret_cast<ULONG_PTR>(key);
}
void CloseKey(ULONG_PTR key) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Forgotten before it is closed: once closed, the same number may be handed out again by
    // OpenKey on another thread, and a later erase would drop that new key.
    g_keys.erase(key);
  }
  RegCloseKey(reinterpret_cast<HKEY>(key));
}
BOOL QueryValue(ULONG_PTR key, const char16_t* name, DWORD* type, void* data, DWORD dataSize, DWORD* size) {
  DWORD n = dataSize;
  const LSTATUS s = RegQueryValueExW(reinterpret_cast<HKEY>(key), name, nullptr, type, static_cast<BYTE*>(data), &n);
  // Written on failure too: when the buffer is too small, it holds the size needed.
  if (size != nullptr) *size = n;
  return s == ERROR_SUCCESS;
}
// The first argument is either a key from OpenKey or a pointer to a folder path. A folder that
// cannot be listed gives TRUE with a count of 0.
BOOL List(ULONG_PTR pathOrKey, EngineHostFolderRecord* records, DWORD capacity, DWORD* count) {
  if (count == nullptr) return FALSE;
  bool isKey = false;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    isKey = g_keys.count(pathOrKey) != 0;
  }
  DWORD found = 0;
  // Counts each entry but writes only those that fit. Names are cut to 259 units, and the memset
  // supplies the terminator.
  auto add = [&](const char16_t* name, DWORD v1, DWORD v2) {
    if (records != nullptr && found < capacity) {
      EngineHostFolderRecord& r = records[found];
      std::memset(&r, 0, sizeof r);
      for (int i = 0; i < 259 && name[i]; ++i) r.name[i] = name[i];
      r.value1 = v1;
      r.value2 = v2;
    }
    ++found;
  };
  if (isKey) {
    for (DWORD i = 0;; ++i) {
      // Room for the longest value name the registry allows, 16383 units, and its terminator.
      char16_t name[16384];
      DWORD length = 16384, type = 0, size = 0;
      // The null data pointer asks for the type and size alone.
      if (RegEnumValueW(reinterpret_cast<HKEY>(pathOrKey), i, name, &length, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS)
        break;
      name[259] = 0;
      add(name, type, size);
    }
  } else {
    const std::u16string pattern = std::u16string(reinterpret_cast<const char16_t*>(pathOrKey)) + u"\\*";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do add(data.cFileName, data.dwFileAttributes, data.nFileSizeLow);
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }
  *count = records == nullptr ? found : (found < capacity ? found : capacity);
  return TRUE;
}
// Expands the path within the caller's own buffer. 0 means failure; an answer above the capacity
// is the size needed.
ULONG_PTR PathOp(char16_t* path, DWORD capacity) {
  return path == nullptr ? 0 : static_cast<ULONG_PTR>(GetLongPathNameW(path, path, capacity));
}

// For "3,15" the pieces are "3" and "15". A piece that is not a number reads as 0, which matches
// none of the entries set below.
bool IsNull(unsigned entry) {
  const std::string list = winsim::MachineSettingOr("enghost", "null", "");
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (std::strtoul(list.substr(at, end - at).c_str(), nullptr, 10) == entry) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" EngineHostTable* CreateEngine() {
  if (winsim::MachineSettingInt("enghost", "create", 1) == 0) return nullptr;
  // One table serves all callers: a further call clears and refills it, which also changes what
  // holders of an earlier pointer see.
  static EngineHostTable table;
  std::memset(&table, 0, sizeof table);
  table.slots[0] = static_cast<std::uintptr_t>(winsim::MachineSettingInt("enghost", "count", 20));
  // Takes the function as `auto` because the signatures differ. An entry named in "null" is
  // skipped and keeps the zero from the memset, like the slots that are not set at all.
  auto set = [](unsigned entry, auto function) {
    if (!IsNull(entry)) table.slots[entry] = reinterpret_cast<std::uintptr_t>(function);
  };
  set(2, &OpenFile);
  set(3, &FileSize);
  set(4, &Read);
  set(5, &CloseFile);
  set(6, &Unused);
  set(10, &OpenKey);
  set(11, &CloseKey);
  set(12, &Unused);
  set(13, &QueryValue);
  set(15, &List);
  set(16, &Unused);
  set(20, &PathOp);
  return &table;
}
