#include "zorquarant_store.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pellan3/QuarantineLibrary.h"
#include "winsim/error.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"
#include "winsim/sync.h"
#include "winsim/sysdir.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/process.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace zorquarant {
namespace {

constexpr char kMagic[4] = {'Z', 'Q', '3', 'Q'};
constexpr unsigned char kDataKey = 0x5A;
constexpr DWORD kChunk = 64 * 1024;

std::mutex& IndexLock() {
  static std::mutex lock;
  return lock;
}

// The store's machine-wide lock: index changes of every process on the machine take it, so no
// process writes the index from a stale reading. Named after the store folder (without regard to
// case, as the folder is found), since a mutex name cannot hold its backslashes.
class StoreLock {
 public:
  explicit StoreLock(const std::u16string& folder) : inProcess_(IndexLock()) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char16_t c : folder) {
      hash ^= static_cast<std::uint64_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
      hash *= 1099511628211ull;
    }
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string name = u"Global\\ZorQuarantStore-";
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xF];
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD waited = mutex_ != nullptr ? WaitForSingleObject(mutex_, INFINITE) : WAIT_FAILED;
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~StoreLock() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return owned_; }

 private:
  std::lock_guard<std::mutex> inProcess_;
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

std::u16string IndexPath(const std::u16string& folder) {
  std::u16string path = folder;
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  return path + pellan3::kQuarantineIndexName;
}

// A handle closed when the holder goes.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

bool WriteAll(HANDLE file, const void* data, DWORD size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) && written == size;
}

// Whole file as bytes; false when it cannot be opened or read.
bool ReadAll(const std::u16string& path, std::string* out) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  char buffer[4096];
  DWORD read = 0;
  out->clear();
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) out->append(buffer, read);
  return true;
}

bool ParseLine(const std::string& line, StoredEntry* entry) {
  std::size_t fields[3];
  std::size_t from = 0;
  for (std::size_t& f : fields) {
    f = line.find('|', from);
    if (f == std::string::npos) return false;
    from = f + 1;
  }
  char* end = nullptr;
  const std::string group = line.substr(0, fields[0]);
  entry->group = std::strtoul(group.c_str(), &end, 10);
  if (group.empty() || *end != 0) return false;
  const std::string size = line.substr(fields[1] + 1, fields[2] - fields[1] - 1);
  entry->size = std::strtoull(size.c_str(), &end, 10);
  if (size.empty() || *end != 0) return false;
  entry->original = winsim::Utf8ToUtf16(line.substr(fields[0] + 1, fields[1] - fields[0] - 1));
  entry->stored = winsim::Utf8ToUtf16(line.substr(fields[2] + 1));
  return !entry->stored.empty();
}

// A stored-file name that is not taken yet in `section`.
std::u16string FreshStoredPath(const std::u16string& section) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const ULONGLONG value = (GetTickCount64() << 20) ^ (static_cast<ULONGLONG>(GetCurrentProcessId()) << 40) ^
                            counter.fetch_add(1);
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string name;
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(value >> shift) & 0xF];
    std::u16string path = section + name + pellan3::kQuarantineStoredExtension;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return path;
  }
}

// The drive whose "$ZorSection" keeps the stored copies of `source`: its own, unless that drive
// shows the host's files from outside the machine (as Z: does); those copies go to the system
// drive, inside the machine, and nothing is made in the host's folders.
std::u16string SectionDrive(const std::u16string& source) {
  const std::u16string root = source.substr(0, 3);
  const std::string rootHost = winsim::test::HostPathOf(root);
  std::string machine = winsim::MachineRoot();
  if (!machine.empty() && machine.back() != '/') machine += '/';
  if (!rootHost.empty() && (rootHost + "/").compare(0, machine.size(), machine) == 0) return root;
  char16_t windows[MAX_PATH] = {};
  if (GetWindowsDirectoryW(windows, MAX_PATH) < 3 || windows[1] != u':') return u"C:\\";
  return std::u16string(windows, 2) + u"\\";
}

// The section folder "X:\$ZorSection\" (or its "ZorSD\" folder) on SectionDrive's drive, created
// hidden when missing. 0 or the Win32 error.
DWORD PrepareSection(const std::u16string& source, bool machine, std::u16string* section) {
  if (source.size() < 3 || source[1] != u':' || source[2] != u'\\') return ERROR_INVALID_PARAMETER;
  std::u16string folder = SectionDrive(source) + u"$ZorSection\\";
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (machine) {
    folder += u"ZorSD\\";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  }
  *section = folder;
  return 0;
}

// Writes the stored form of `source` to `target`. 0 with *size the original size, or the error.
DWORD WriteStoredFile(const std::u16string& source, const std::u16string& target, ULONGLONG* size) {
  FileHandle in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) return GetLastError();
  FileHandle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return GetLastError();
  const DWORD pathBytes = static_cast<DWORD>(source.size() * sizeof(char16_t));
  if (!WriteAll(out.get(), kMagic, sizeof kMagic) || !WriteAll(out.get(), &pathBytes, sizeof pathBytes) ||
      !WriteAll(out.get(), source.data(), pathBytes))
    return GetLastError();
  std::string buffer(kChunk, '\0');
  DWORD read = 0;
  *size = 0;
  while (ReadFile(in.get(), buffer.data(), kChunk, &read, nullptr) && read > 0) {
    for (DWORD i = 0; i < read; ++i) buffer[i] = static_cast<char>(static_cast<unsigned char>(buffer[i]) ^ kDataKey);
    if (!WriteAll(out.get(), buffer.data(), read)) return GetLastError();
    *size += read;
  }
  return 0;
}

DWORD AppendIndexLine(const std::u16string& folder, const StoredEntry& entry) {
  const std::string line = std::to_string(entry.group) + "|" + winsim::Utf16ToUtf8(entry.original) + "|" +
                           std::to_string(entry.size) + "|" + winsim::Utf16ToUtf8(entry.stored) + "\n";
  FileHandle index(CreateFileW(IndexPath(folder).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!index.valid()) return GetLastError();
  return WriteAll(index.get(), line.data(), static_cast<DWORD>(line.size())) ? 0 : GetLastError();
}

// Takes the line of `stored` out of the index again, from the index as it is now (read under the
// store's lock, so the lines of other stores' appends stay); the index goes when nothing is left.
void RemoveIndexLine(const std::u16string& folder, const std::u16string& stored) {
  const std::u16string path = IndexPath(folder);
  std::string text;
  if (!ReadAll(path, &text)) return;
  std::string kept;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(from, end - from);
    StoredEntry entry;
    if (!ParseLine(line.substr(0, line.find_last_not_of("\r\n") + 1), &entry) || entry.stored != stored) kept += line;
    from = end;
  }
  if (kept.empty()) {
    DeleteFileW(path.c_str());
    return;
  }
  FileHandle index(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (index.valid()) WriteAll(index.get(), kept.data(), static_cast<DWORD>(kept.size()));
}


}  // namespace

DWORD PrepareStoreFolder(const std::u16string& folder) {
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
  // Create each missing folder on the way, from the drive root down.
  for (std::size_t at = folder.find(u'\\', 3); ; at = folder.find(u'\\', at + 1)) {
    const std::u16string part = folder.substr(0, at);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
    if (at == std::u16string::npos) return 0;
  }
}

std::vector<StoredEntry> ReadIndex(const std::u16string& folder) {
  std::vector<StoredEntry> entries;
  std::string text;
  if (!ReadAll(IndexPath(folder), &text)) return entries;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    StoredEntry entry;
    if (ParseLine(line, &entry)) entries.push_back(std::move(entry));
    from = end + 1;
  }
  return entries;
}

DWORD PutFile(const std::u16string& folder, bool machine, const std::u16string& source, bool removeSource,
              StoredEntry* entry) {
  std::u16string section;
  if (DWORD error = PrepareSection(source, machine, &section)) return error;
  StoreLock lock(folder);
  if (!lock.held()) return GetLastError() != 0 ? GetLastError() : ERROR_LOCK_VIOLATION;
  StoredEntry made;
  made.original = source;
  made.stored = FreshStoredPath(section);
  for (const StoredEntry& e : ReadIndex(folder)) made.group = std::max(made.group, e.group + 1);
  DWORD error = WriteStoredFile(source, made.stored, &made.size);
  if (error == 0) error = AppendIndexLine(folder, made);
  // The original goes only once its stored copy is listed; when it cannot go, the copy and its
  // index line are taken back, so the store never lists a file that was not quarantined.
  if (error == 0 && removeSource && !DeleteFileW(source.c_str())) {
    error = GetLastError();
    RemoveIndexLine(folder, made.stored);
  }
  if (error != 0) {
    DeleteFileW(made.stored.c_str());
    return error;
  }
  *entry = std::move(made);
  return 0;
}

}  // namespace zorquarant
