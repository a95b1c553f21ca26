/*
 * Loads an engine library once per process and offers its function table through calls shaped like
 * the Windows file and registry functions. Each wrapper fetches its entry by slot number and
 * answers with a failure when the library or the slot is absent. Opening a file tries to read its
 * content into memory; reads, seeks and digests then use that copy, while a file without one is
 * read through the engine. EngineHostSource builds reads at an offset on top of these calls. The
 * table and the resolved control set live in one shared binding.
 */
#include "repair/EngineHost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/FileFacts.h"
#include "core/FormatBounded.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "core/WideText.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {

constexpr DWORD kReadAccess = 0x80000000u;
// Limit for files without a memory copy: offset plus length must stay below it, because ReadSomeAt
// reads everything from the start of the file.
constexpr DWORD kUnbufferedLimit = 0xF00000;
constexpr char16_t kControlSetPrefix[] = u"SYSTEM\\CurrentControlSet\\";
// Counts the closing backslash: 7 characters for the first part and 18 for the second. Cutting
// this many leaves the path relative to the control set.
constexpr std::size_t kControlSetPrefixLength = 25;

struct Binding {
  _BaseModule::CCriticalSection lock;
  bool initialised = false;
  EngineHostTable* table = nullptr;
  HMODULE module = nullptr;
  bool controlSetCached = false;
  std::u16string controlSet;
};

// Never deleted, so code that runs during process shutdown can still use the binding.
Binding& TheBinding() {
  static auto* binding = new Binding;  // kept until the process ends
  return *binding;
}

// Slot 0 holds the highest usable index, not a function. With 13 there, index 13 is fetched and 15
// gives null. A slot holding zero also comes back as null, so callers need a single check.
template <class Fn>
Fn Entry(unsigned index) {
  EngineHostTable* table = EngineHost_EnsureLoaded();
  if (table == nullptr || index >= kEngineHostSlots || index > table->slots[0]) return nullptr;
  return reinterpret_cast<Fn>(table->slots[index]);
}

bool ValidFile(const EngineHostFile* file) { return file != nullptr && file != kInvalidEngineHostFile; }

// Reads the whole file (at most 23,000,000 bytes) into a new buffer; null on failure.
std::uint8_t* ReadWholeFile(ULONG_PTR file, DWORD* contentSize, ULONGLONG* fileSize, ULONGLONG* bytesRead) {
  auto size = Entry<EngineHostFileSizeFn>(3);
  auto read = Entry<EngineHostReadFn>(4);
  if (file == 0 || size == nullptr || read == nullptr) return nullptr;
  ULONGLONG total = 0;
  if (!size(file, &total)) return nullptr;
  *fileSize = total;
  // Larger files are cut at the limit while `fileSize` keeps the full size; comparing the two
  // sizes later shows whether the content is whole.
  const DWORD wanted = static_cast<DWORD>(std::min<ULONGLONG>(total, kEngineHostFileLimit));
  // At least one byte is requested, so an empty file also gets a non-null buffer and counts as
  // buffered. The buffer comes from malloc and must be released with free.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(std::max<DWORD>(wanted, 1)));
  if (buffer == nullptr) return nullptr;
  ULONGLONG got = 0;
  // A reported count above the requested one is treated as a failure, since it would make
  // `contentSize` larger than the buffer.
  if (!read(file, buffer, wanted, 0, &got) || got > wanted) {
    *contentSize = 0;
    std::free(buffer);
    return nullptr;
  }
  *bytesRead = got;
  *contentSize = static_cast<DWORD>(got);
  return buffer;
}

}  // namespace

// The lock covers loading and table creation, so threads arriving together wait for one attempt
// and share its result.
EngineHostTable* EngineHost_EnsureLoaded() {
  Binding& b = TheBinding();
  _BaseModule::CAutoLocker guard(&b.lock);
  if (!b.initialised) {
    if (b.table == nullptr) {
      const std::u16string path = SelfModuleRelativePath(u"..\\enghost.dll");
      if (!path.empty()) b.module = LoadModuleTrusted(path.c_str());
      auto create = b.module == nullptr
                        ? nullptr
                        : reinterpret_cast<EngineHostCreateEngineFn>(GetProcAddress(b.module, "CreateEngine"));
      if (create != nullptr) b.table = create();
    }
    // Set after a failed attempt as well, so the library is tried once and later calls get null at
    // once.
    b.initialised = true;
  }
  return b.table;
}

int EngineHost_IsComplete() {
  EngineHostTable* table = EngineHost_EnsureLoaded();
  if (table == nullptr) return 0;
  // Slots 15 and 20 are not required here; EnumDirectory and PathOp check their own entry and
  // answer 0 without it.
  for (unsigned i : {2u, 3u, 4u, 5u, 6u, 10u, 11u, 12u, 13u, 16u})
    if (i > table->slots[0] || table->slots[i] == 0) return 0;
  return 1;
}

// The two unnamed numbers are ignored. Close and query entries are demanded before opening, so no
// key is opened that could not be read or closed. `key` is written only on success.
LSTATUS EngineHost_RegOpenKey(HKEY root, const char16_t* path, DWORD, DWORD, ULONG_PTR* key) {
  auto open = Entry<EngineHostOpenKeyFn>(10);
  if (key == nullptr || open == nullptr || Entry<EngineHostCloseKeyFn>(11) == nullptr ||
      Entry<EngineHostQueryValueFn>(13) == nullptr || path == nullptr)
    return ERROR_INVALID_PARAMETER;
  const std::u16string_view text(path);
  auto direct = [&](const std::u16string& full) -> LSTATUS {
    const ULONG_PTR opened = open(root, full.c_str());
    // 110 is the Windows code ERROR_OPEN_FAILED; the engine itself gives nothing but a zero key.
    if (opened == 0) return 110;
    *key = opened;
    return ERROR_SUCCESS;
  };
  // CurrentControlSet is a link that Windows resolves to a numbered set, so this wrapper replaces
  // it with the real key name. Other paths go through unchanged, including the link's name without
  // a closing backslash, which is one character too short.
  if (root != HKEY_LOCAL_MACHINE || text.size() < kControlSetPrefixLength ||
      !winsim::StartsWithNoCase(text, kControlSetPrefix))
    return direct(std::u16string(text));
  const std::u16string rest(text.substr(kControlSetPrefixLength));
  Binding& b = TheBinding();
  if (b.controlSetCached) return direct(b.controlSet + u"\\" + rest);
  ULONG_PTR select = 0;
  // This inner call cannot recurse further, because its path does not start with the control set
  // prefix.
  const LSTATUS opened = EngineHost_RegOpenKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\Select", 0x20019, 0, &select);
  if (opened != ERROR_SUCCESS) return opened;
  DWORD type = 0, current = 0, size = 4;
  const LSTATUS queried =
      EngineHost_RegQueryValue(select, u"Current", nullptr, &type, reinterpret_cast<BYTE*>(&current), &size);
  if (queried != ERROR_SUCCESS || type != REG_DWORD || size != 4) {
    EngineHost_RegCloseKey(select);
    return queried != ERROR_SUCCESS ? queried : static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  char16_t set[260] = {};
  // With Current equal to 1 the set is SYSTEM\ControlSet001, and a path ending in Services\X opens
  // SYSTEM\ControlSet001\Services\X. The result is cached, so later calls skip the lookup.
  FormatBoundedF(set, 260, u"SYSTEM\\ControlSet%03d", static_cast<int>(current));
  b.controlSet = set;
  b.controlSetCached = true;
  EngineHost_RegCloseKey(select);
  return direct(b.controlSet + u"\\" + rest);
}

LSTATUS EngineHost_RegOpenKeySimple(HKEY root, const char16_t* path, ULONG_PTR* key) {
  return EngineHost_RegOpenKey(root, path, 0, 0, key);
}

// Unlike the Windows function, this needs a data buffer, so a size-only query is refused. `size`
// gives the capacity on entry and is handed to the engine for the result; each engine failure
// becomes ERROR_INVALID_PARAMETER.
LSTATUS EngineHost_RegQueryValue(ULONG_PTR key, const char16_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  auto query = Entry<EngineHostQueryValueFn>(13);
  if (key == 0 || query == nullptr || name == nullptr || type == nullptr || data == nullptr || size == nullptr)
    return ERROR_INVALID_PARAMETER;
  return query(key, name, type, data, *size, size) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

LSTATUS EngineHost_RegCloseKey(ULONG_PTR key) {
  auto close = Entry<EngineHostCloseKeyFn>(11);
  if (key == 0 || close == nullptr) return ERROR_INVALID_PARAMETER;
  close(key);
  return ERROR_SUCCESS;
}

int EngineHost_EnumDirectory(ULONG_PTR path, EngineHostEnumCallback callback, void* context) {
  auto list = Entry<EngineHostListFn>(15);
  if (path == 0 || callback == nullptr || list == nullptr) return 0;
  DWORD count = 0;
  // The first call only counts. An empty folder, a failed count and more than 1,000,000 entries
  // all answer 0 without reaching the callback.
  if (!list(path, nullptr, 0, &count) || count == 0 || count > 1000000) return 0;
  std::vector<EngineHostFolderRecord> records;
  try {
    records.resize(count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The second call overwrites `count`, so the allocated number is kept aside to limit it if the
  // folder grew in between.
  const DWORD capacity = count;
  int any = 0;
  if (list(path, records.data(), capacity, &count) && count != 0) {
    count = std::min(count, capacity);  // never more records than were allocated
    for (DWORD i = 0; i < count; ++i) {
      records[i].name[259] = u'\0';
      if (callback(context, i, records[i].name, records[i].value1, records[i].value2) == 0) break;
      // Reached only when the callback asked to go on, so a callback that stops at the first
      // record makes the whole call answer 0.
      any = 1;
    }
  }
  return any;
}

EngineHostFile* EngineHost_CreateFile(const char16_t* path, DWORD access, DWORD share, void* security,
                                      DWORD disposition, DWORD, HANDLE templateFile) {
  // Accepts just one way of opening: generic read access, shared reading (1) and an existing file
  // (3), with no security attributes or template.
  if (path == nullptr || access != kReadAccess || share != 1 || security != nullptr || disposition != 3 ||
      templateFile != nullptr)
    return kInvalidEngineHostFile;
  auto open = Entry<EngineHostOpenFileFn>(2);
  auto close = Entry<EngineHostCloseFileFn>(5);
  if (open == nullptr || Entry<EngineHostReadFn>(4) == nullptr || close == nullptr) return kInvalidEngineHostFile;
  const ULONG_PTR handle = open(path);
  if (handle == 0) return kInvalidEngineHostFile;
  auto* file = new (std::nothrow) EngineHostFile;
  const std::size_t length = std::char_traits<char16_t>::length(path);
  char16_t* copy = file == nullptr ? nullptr : new (std::nothrow) char16_t[length + 1];
  if (copy == nullptr) {
    delete file;
    close(handle);
    return kInvalidEngineHostFile;
  }
  std::memcpy(copy, path, (length + 1) * sizeof(char16_t));
  file->file = handle;
  file->path = copy;
  // A failed read leaves `content` null but the open still succeeds; such a file is read through
  // the engine. The path copy is kept because SeekTo may have to open the file again.
  file->content = ReadWholeFile(handle, &file->contentSize, &file->fileSize, &file->bytesRead);
  return file;
}

BOOL EngineHost_CloseHandle(EngineHostFile* file) {
  auto close = Entry<EngineHostCloseFileFn>(5);
  if (!ValidFile(file) || close == nullptr) return FALSE;
  if (file->file != 0) close(file->file);
  delete[] file->path;
  std::free(file->content);
  delete file;
  return TRUE;
}

BOOL EngineHost_ReadFile(EngineHostFile* file, void* buffer, DWORD length, DWORD* read, void* overlapped) {
  auto readEntry = Entry<EngineHostReadFn>(4);
  if (!ValidFile(file) || readEntry == nullptr || buffer == nullptr || read == nullptr || overlapped != nullptr) return FALSE;
  if (file->content != nullptr && file->contentSize != 0) {
    // Unlike the Windows function, a read at the end answers FALSE with a count of 0. The check
    // also keeps the subtraction below from wrapping.
    if (file->position >= file->contentSize) {
      *read = 0;
      return FALSE;
    }
    // With 100 bytes of content, position 90 and length 20, this gives 10, so a short read near
    // the end succeeds.
    const DWORD n = std::min(length, file->contentSize - file->position);
    std::memcpy(buffer, file->content + file->position, n);
    file->position += n;
    *read = n;
    return TRUE;
  }
  ULONGLONG got = 0;
  const BOOL ok = readEntry(file->file, buffer, length, 0, &got);
  *read = static_cast<DWORD>(std::min<ULONGLONG>(got, length));
  return ok;
}

// Asks the engine rather than the memory copy, so a file cut at the limit still reports its full
// size. The last error is set only when `high` is given; a caller needs it to tell a low half of
// all ones from failure.
DWORD EngineHost_GetFileSize(EngineHostFile* file, DWORD* high) {
  auto size = Entry<EngineHostFileSizeFn>(3);
  ULONGLONG total = 0;
  if (!ValidFile(file) || size == nullptr || !size(file->file, &total)) {
    if (high != nullptr) SetLastError(110);
    return 0xFFFFFFFFu;
  }
  if (high != nullptr) {
    *high = static_cast<DWORD>(total >> 32);
    SetLastError(0);
  }
  return static_cast<DWORD>(total);
}

DWORD EngineHost_SetFilePointer(EngineHostFile* file, LONG distance, LONG* high, DWORD method) {
  if (!ValidFile(file) || file->content == nullptr || high != nullptr || method != 0) return 0xFFFFFFFFu;
  // A target past the end is moved to the end: 500 in a 100-byte file gives 100. SeekTo sees the
  // difference and reports failure.
  file->position = std::min(static_cast<DWORD>(distance), file->contentSize);
  return file->position;
}

BOOL EngineHost_GetFileMd5(EngineHostFile* file, BYTE* digest16) {
  if (!ValidFile(file) || digest16 == nullptr) return FALSE;
  // A digest of a truncated file would name another file: only whole content is digested.
  if (file->fileSize == ~0ull || file->contentSize != file->fileSize) return FALSE;
  // An empty file has a fixed digest, which is copied without calling the hash routine.
  if (file->contentSize == 0) {
    static constexpr BYTE kEmptyMd5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                           0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    std::memcpy(digest16, kEmptyMd5, 16);
    return TRUE;
  }
  if (file->content == nullptr) return FALSE;
  return HashBufferMd5(file->content, file->contentSize, digest16) ? TRUE : FALSE;
}

BOOL EngineHost_IsBuffered(const EngineHostFile* file) { return ValidFile(file) && file->content != nullptr; }

// The engine is told the buffer holds 260 characters, so the caller must pass one of at least that
// size.
ULONG_PTR EngineHost_PathOp(char16_t* path260) {
  if (path260 == nullptr) return 0;
  auto op = Entry<EngineHostPathOpFn>(20);
  EngineHostTable* table = EngineHost_EnsureLoaded();
  if (table == nullptr || table->slots[0] < 20 || op == nullptr) return 0;
  return op(path260, 260);
}

bool EngineHostSource::ReadNext(void* buffer, DWORD n, DWORD* got) {
  return EngineHost_ReadFile(file_, buffer, n, got, nullptr) != 0;
}

bool EngineHostSource::SeekTo(DWORD offset) {
  if (EngineHost_IsBuffered(file_)) return EngineHost_SetFilePointer(file_, static_cast<LONG>(offset), nullptr, 0) == offset;
  if (offset != 0) return false;
  // No seek entry: back to the start by opening the file again.
  auto open = Entry<EngineHostOpenFileFn>(2);
  auto close = Entry<EngineHostCloseFileFn>(5);
  if (!ValidFile(file_) || open == nullptr || close == nullptr || file_->path == nullptr) return false;
  // The new handle is opened before the old one is closed, so a failed attempt leaves the file
  // usable.
  const ULONG_PTR again = open(file_->path);
  if (again == 0) return false;
  close(file_->file);
  file_->file = again;
  return true;
}

bool EngineHostSource::ReadSomeAt(std::uint64_t offset, DWORD n, void* buffer, DWORD* got) {
  if (n == 0 || !Valid()) return false;
  if (EngineHost_IsBuffered(file_)) {
    // The offset limit is the largest value a signed 32-bit distance can carry to SetFilePointer.
    if (offset > 0x7FFFFFFFu || !SeekTo(0) || !SeekTo(static_cast<DWORD>(offset))) return false;
    return ReadNext(buffer, n, got) && *got > 0;
  }
  // Without a memory copy the data is read from the start and the front part dropped. For offset
  // 100 and length 50 it asks for 150 bytes; if 120 arrive, the caller gets 20. Reaching no
  // further than the offset is a failure.
  const std::uint64_t total = offset + n;
  if (total >= kUnbufferedLimit || !SeekTo(0)) return false;
  std::vector<std::uint8_t> temporary(static_cast<std::size_t>(total));
  DWORD read = 0;
  if (!ReadNext(temporary.data(), static_cast<DWORD>(total), &read) || read <= offset) return false;
  *got = static_cast<DWORD>(read - offset);
  std::memcpy(buffer, temporary.data() + offset, *got);
  return true;
}

bool EngineHostSource::ReadAt(std::uint64_t offset, DWORD n, void* buffer) {
  DWORD got = 0;
  return ReadSomeAt(offset, n, buffer, &got) && got == n;
}

namespace testing {
// Clears the table under the lock before unloading the module it came from. Close files and keys
// opened earlier before calling this, since their handles belong to the old library.
void ResetEngineHost() {
  Binding& b = TheBinding();
  _BaseModule::CAutoLocker guard(&b.lock);
  b.initialised = false;
  b.table = nullptr;
  if (b.module != nullptr) FreeLibrary(b.module);
  b.module = nullptr;
  b.controlSetCached = false;
  b.controlSet.clear();
}
}  // namespace testing

}  // namespace pellan3
