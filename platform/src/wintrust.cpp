// Catalog administration over the machine's catalog table, as entries of the "wintrust.dll"
// pseudo-module. Contexts are objects of this process, kept in one table under one lock.
#include "winsim/wintrust.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fault.h"
#include "root_lists.h"
#include "system_dlls.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/format.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

constexpr char kCatalogTable[] = "catalogs.txt";

struct TableEntry {
  std::vector<BYTE> digest;
  std::u16string catalogPath;
};

struct CatalogContext {
  // The admin that found this catalog. A call that names another admin is refused, and releasing
  // this admin erases the context.
  HCATADMIN admin = nullptr;
  std::u16string catalogPath;
  std::vector<BYTE> digest;
  std::size_t tableIndex = 0;  // the entry's place in the table when it was found
};

struct AdminContext {
  std::u16string algorithm;
};

// One lock guards both maps, and the maps own their objects. A handle is the address of its
// object, so each call looks it up in a map first; an unknown value fails the lookup instead of
// being dereferenced.
struct Contexts {
  std::mutex lock;
  std::map<HCATADMIN, std::unique_ptr<AdminContext>> admins;
  std::map<HCATINFO, std::unique_ptr<CatalogContext>> catalogs;
};
Contexts& Open() {
  // Held by pointer and never deleted, so a call made while static objects are being destroyed
  // still finds a live lock and live maps.
  static auto* contexts = new Contexts;
  return *contexts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The table's well-formed entries, in file order: lines whose first word is an even number of
// hexadecimal digits followed by a path.
std::vector<TableEntry> ReadTable() {
  std::vector<TableEntry> table;
  for (const std::string& line : winsim::internal::ReadRootLines(kCatalogTable)) {
    // The digest ends at the first blank, and the pairwise loop below needs its length to be even
    // and non-zero. For "0AFF C:\a.cat" the cut is 4, the digest becomes 0x0A, 0xFF and the path
    // starts at index 5.
    const std::size_t cut = line.find_first_of(" \t");
    if (cut == std::string::npos || cut == 0 || cut % 2 != 0) continue;
    const std::size_t pathStart = line.find_first_not_of(" \t", cut);
    if (pathStart == std::string::npos) continue;
    TableEntry entry;
    bool ok = true;
    for (std::size_t i = 0; i < cut && ok; i += 2) {
      const int high = HexValue(line[i]);
      const int low = HexValue(line[i + 1]);
      ok = high >= 0 && low >= 0;
      // A bad digit still pushes a byte here, but it has also cleared `ok`, so the loop stops and
      // the whole entry is dropped.
      entry.digest.push_back(static_cast<BYTE>(high * 16 + low));
    }
    if (!ok) continue;
    // The path is the rest of the line, so it may contain blanks itself.
    entry.catalogPath = winsim::Utf8ToUtf16(line.substr(pathStart));
    table.push_back(std::move(entry));
  }
  return table;
}

// Asks for a pending fault under the call's name. When there is one, its error becomes the last
// error and the caller returns its failure value before it checks an argument or touches a
// context.
bool Failed(const char* call) {
  if (auto e = winsim::internal::TakeFault(call)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

// Sets the last error and passes the failure value through, so a refusal is one statement. Callers
// that return a null handle name T, since a bare nullptr would deduce std::nullptr_t.
template <class T>
T Fail(T value, DWORD error) {
  SetLastError(error);
  return value;
}

BOOL AcquireAdmin(HCATADMIN* admin, std::u16string algorithm, DWORD flags) {
  if (admin == nullptr || flags != 0) return Fail(FALSE, ERROR_INVALID_PARAMETER);
  *admin = nullptr;
  auto context = std::make_unique<AdminContext>();
  context->algorithm = std::move(algorithm);
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  // Taken before the move, which leaves `context` null. The object stays at its address when
  // ownership passes to the map, so the key remains right.
  HCATADMIN handle = context.get();
  c.admins.emplace(handle, std::move(context));
  *admin = handle;
  return TRUE;
}

// Registered when the platform library loads, so the DLL is there before any caller asks.
const bool g_registered = [] {
  auto entry = [](auto* function) { return reinterpret_cast<FARPROC>(function); };
  winsim::internal::AddSystemDllEntries(
      "wintrust", {
                      {"CryptCATAdminAcquireContext", 0, entry(&CryptCATAdminAcquireContext)},
                      {"CryptCATAdminAcquireContext2", 0, entry(&CryptCATAdminAcquireContext2)},
                      {"CryptCATAdminEnumCatalogFromHash", 0, entry(&CryptCATAdminEnumCatalogFromHash)},
                      {"CryptCATCatalogInfoFromContext", 0, entry(&CryptCATCatalogInfoFromContext)},
                      {"CryptCATAdminReleaseCatalogContext", 0, entry(&CryptCATAdminReleaseCatalogContext)},
                      {"CryptCATAdminReleaseContext", 0, entry(&CryptCATAdminReleaseContext)},
                  });
  return true;
}();

}  // namespace

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID*, DWORD flags) {
  if (Failed("CryptCATAdminAcquireContext")) return FALSE;
  return AcquireAdmin(admin, BCRYPT_SHA1_ALGORITHM, flags);
}

BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID*, LPCWSTR hashAlgorithm, const void*, DWORD flags) {
  if (Failed("CryptCATAdminAcquireContext2")) return FALSE;
  // A null name keeps SHA-1, the algorithm of the older call. Names are compared without case, and
  // a name other than SHA-1 or SHA-256 is refused.
  std::u16string algorithm = BCRYPT_SHA1_ALGORITHM;
  if (hashAlgorithm != nullptr) {
    if (winsim::EqualsNoCase(hashAlgorithm, BCRYPT_SHA256_ALGORITHM)) {
      algorithm = BCRYPT_SHA256_ALGORITHM;
    } else if (!winsim::EqualsNoCase(hashAlgorithm, BCRYPT_SHA1_ALGORITHM)) {
      return Fail(FALSE, ERROR_INVALID_PARAMETER);
    }
  }
  return AcquireAdmin(admin, std::move(algorithm), flags);
}

// Returns a new context for the next table entry with this digest; the caller releases it or
// passes it back through `previous`. The lock is taken twice, with the table read between, so file
// access does not hold up other calls.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const BYTE* hash, DWORD hashSize, DWORD,
                                          HCATINFO* previous) {
  if (Failed("CryptCATAdminEnumCatalogFromHash")) return nullptr;
  if (hash == nullptr || hashSize == 0) return Fail<HCATINFO>(nullptr, ERROR_INVALID_PARAMETER);
  const std::vector<BYTE> digest(hash, hash + hashSize);
  std::size_t start = 0;
  {
    Contexts& c = Open();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.admins.count(admin) == 0) return Fail<HCATINFO>(nullptr, ERROR_INVALID_PARAMETER);
    if (previous != nullptr && *previous != nullptr) {
      auto it = c.catalogs.find(*previous);
      if (it == c.catalogs.end() || it->second->admin != admin) return Fail<HCATINFO>(nullptr, ERROR_INVALID_PARAMETER);
      // The search goes on after the previous catalog; a previous context of another digest starts
      // it from the top.
      if (it->second->digest == digest) start = it->second->tableIndex + 1;
      // The previous context is used up here even when the search then finds nothing, so the
      // caller must not use or release that handle again.
      c.catalogs.erase(it);
    }
  }
  const std::vector<TableEntry> table = ReadTable();
  // The search resumes by position, so the table should keep its order during an enumeration. With
  // matches at 1 and 4, the first call returns 1, the next starts at 2 and returns 4, and the
  // third starts at 5 and ends with ERROR_NOT_FOUND.
  for (std::size_t i = start; i < table.size(); ++i) {
    // Whole vectors are compared, length included, so a 20-byte hash cannot match the start of a
    // 32-byte digest.
    if (table[i].digest != digest) continue;
    auto context = std::make_unique<CatalogContext>();
    context->admin = admin;
    context->catalogPath = table[i].catalogPath;
    context->digest = digest;
    context->tableIndex = i;
    Contexts& c = Open();
    std::lock_guard<std::mutex> guard(c.lock);
    // Checked again because the lock was free during the table read and another thread may have
    // released the admin. Without this, a catalog could be added that no admin release would
    // erase.
    if (c.admins.count(admin) == 0) return Fail<HCATINFO>(nullptr, ERROR_INVALID_PARAMETER);
    HCATINFO handle = context.get();
    c.catalogs.emplace(handle, std::move(context));
    return handle;
  }
  return Fail<HCATINFO>(nullptr, ERROR_NOT_FOUND);
}

BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD) {
  if (Failed("CryptCATCatalogInfoFromContext")) return FALSE;
  // The caller must fill in cbStruct beforehand; a larger structure is accepted, a smaller one
  // refused.
  if (info == nullptr || info->cbStruct < sizeof(CATALOG_INFO)) return Fail(FALSE, ERROR_INVALID_PARAMETER);
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.catalogs.find(catalog);
  if (it == c.catalogs.end()) return Fail(FALSE, ERROR_INVALID_PARAMETER);
  const std::u16string& path = it->second->catalogPath;
  // A longer path is cut to MAX_PATH - 1 units, which leaves room for the terminator.
  const std::size_t n = std::min<std::size_t>(path.size(), MAX_PATH - 1);
  std::copy_n(path.begin(), n, info->wszCatalogFile);
  info->wszCatalogFile[n] = 0;
  return TRUE;
}

BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD) {
  if (Failed("CryptCATAdminReleaseCatalogContext")) return FALSE;
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.catalogs.find(catalog);
  // A catalog is released only through the admin that found it; with another admin the call fails
  // and the context stays open.
  if (c.admins.count(admin) == 0 || it == c.catalogs.end() || it->second->admin != admin)
    return Fail(FALSE, ERROR_INVALID_PARAMETER);
  c.catalogs.erase(it);
  return TRUE;
}

BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD) {
  if (Failed("CryptCATAdminReleaseContext")) return FALSE;
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.admins.erase(admin) == 0) return Fail(FALSE, ERROR_INVALID_PARAMETER);
  // erase returns the iterator after the removed element, so the walk never steps from an erased
  // one.
  for (auto it = c.catalogs.begin(); it != c.catalogs.end();) {
    it = it->second->admin == admin ? c.catalogs.erase(it) : std::next(it);
  }
  return TRUE;
}

namespace winsim::test {
// Writes the line form that ReadTable parses: two hex digits per byte, a tab, then the path in
// UTF-8. An entry with an empty digest is written too, but its line starts with the tab and
// ReadTable skips it.
void SetCatalogTable(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> lines;
  for (const CatalogEntry& e : entries) {
    std::string line;
    char pair[3];
    for (BYTE b : e.digest) {
      wsprintfA(pair, "%02X", b);
      line += pair;
    }
    lines.push_back(line + '\t' + Utf16ToUtf8(e.catalogPath));
  }
  internal::WriteRootLines(kCatalogTable, lines);
}
std::size_t OpenCatalogAdminContexts() {
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.admins.size();
}
std::size_t OpenCatalogContexts() {
  Contexts& c = Open();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.catalogs.size();
}
}  // namespace winsim::test

BOOL CryptSIPRetrieveSubjectGuidForCatalogFile(LPCWSTR fileName, HANDLE file, GUID* subject) {
  if (Failed("CryptSIPRetrieveSubjectGuidForCatalogFile")) return FALSE;
  if (subject == nullptr || (fileName == nullptr && (file == nullptr || file == INVALID_HANDLE_VALUE)))
    return Fail(FALSE, ERROR_INVALID_PARAMETER);
  // Set only when the file is opened here, so the caller's own handle is never closed.
  HANDLE opened = nullptr;
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    opened = CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return FALSE;
    file = opened;
  }
  // Succeeds only when all `count` bytes arrive; a short read at the end of the file counts as a
  // failure.
  auto readAt = [file](LONGLONG offset, BYTE* out, DWORD count) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, out, count, &got, nullptr) &&
           got == count;
  };
  BYTE head[64] = {};
  *subject = kSipSubjectFlat;
  // Four bytes are tried before the 64-byte header, so a cabinet shorter than 64 bytes is still
  // recognised. A file that passes no test keeps the flat subject, which is also a success.
  if (readAt(0, head, 4) && std::equal(head, head + 4, "MSCF")) {
    *subject = kSipSubjectCabinet;
  } else if (readAt(0, head, sizeof head) && head[0] == 'M' && head[1] == 'Z') {
    // The PE header's offset is stored little-endian at byte 60 of the DOS header: bytes 80 00 00
    // 00 in hex give offset 128.
    const DWORD offset = static_cast<DWORD>(head[60]) | static_cast<DWORD>(head[61]) << 8 |
                         static_cast<DWORD>(head[62]) << 16 | static_cast<DWORD>(head[63]) << 24;
    BYTE signature[4] = {};
    if (readAt(offset, signature, sizeof signature) && std::equal(signature, signature + 4, "PE\0\0"))
      *subject = kSipSubjectPeImage;
  }
  if (opened != nullptr) CloseHandle(opened);
  return TRUE;
}
