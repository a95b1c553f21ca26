// Finding resources of modules (PE data files and shared objects that registered theirs), the
// version-information calls and LoadStringW.
#include "winsim/resource.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "module_internal.h"
#include "pe_resources.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/sysinfo.h"
#include "winsim/versionres.h"

namespace {

using winsim::internal::ResourceData;
using winsim::internal::ResourceKey;
using winsim::internal::ResourceLookup;

// Looks up module resources by type, name and language, and serves strings and version data from
// them. Look-ups go through Find: Collect gathers the candidates from the registered copies or the
// PE data, one language is picked, and HandleFor turns it into a handle. RecordOf leads from such
// a handle back to the bytes. The version calls copy the block out, and VerQueryValueW walks that
// copy without touching a module. Registrations and handles share one State; its mutex is not
// recursive, so a helper that takes it must not be called with it held.
struct RegisteredResource {
  ResourceKey type;
  ResourceKey name;
  WORD language = 0;
  // Shared ownership keeps the bytes at one address when `resources` grows and its elements move,
  // so growth does not disturb data pointers already handed out.
  std::shared_ptr<const std::vector<BYTE>> data;
};

struct Registration {
  std::u16string windowsPath;  // the module the resources belong to
  std::vector<RegisteredResource> resources;
};

// What an HRSRC points to. `module` and `data` are also its key in `handles`, so only `size` may
// change after creation.
struct ResourceHandleRecord {
  HMODULE module;
  const BYTE* data;
  DWORD size;
};

struct State {
  std::mutex lock;
  // A later module can get the same handle value, so Collect and RegisterModuleResource compare
  // the stored path before they use an entry.
  std::map<HMODULE, Registration> registrations;
  // Handles given out, never freed: one per distinct (module, data) so repeated look-ups reuse it.
  std::map<std::pair<HMODULE, const BYTE*>, std::unique_ptr<ResourceHandleRecord>> handles;
  // Addresses of the records in `handles`, so that RecordOf can test a caller's HRSRC without
  // dereferencing it.
  std::set<const void*> known;
};

State& Resources() {
  static auto* state = new State;
  return *state;
}

// Resolves a null module to the host executable.
HMODULE ModuleOrMain(HMODULE module) { return module != nullptr ? module : GetModuleHandleW(nullptr); }

// Every language of (type, name) in the module; the lookup outcome for errors.
ResourceLookup Collect(HMODULE module, const ResourceKey& type, const ResourceKey& name,
                       std::vector<ResourceData>* found, bool* moduleKnown) {
  // An unknown module is reported apart from the outcome, so that Find can set ERROR_MOD_NOT_FOUND
  // instead of a resource error.
  auto description = winsim::internal::DescribeModule(module);
  *moduleKnown = description.has_value();
  if (!description) return ResourceLookup::NoResources;
  ResourceLookup outcome = ResourceLookup::NoResources;
  {
    State& s = Resources();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.registrations.find(module);
    // The same handle with another path means the module was replaced; the old registration is
    // dropped so that it cannot answer for the new module.
    if (it != s.registrations.end() && !winsim::EqualsNoCase(it->second.windowsPath, description->windowsPath))
      s.registrations.erase(it), it = s.registrations.end();
    if (it != s.registrations.end() && !it->second.resources.empty()) {
      // The outcome climbs from TypeNotFound to NameNotFound to Found and never falls back, so the
      // error tells the deepest level that any entry reached.
      outcome = ResourceLookup::TypeNotFound;
      for (const RegisteredResource& r : it->second.resources) {
        if (!winsim::internal::KeysMatch(r.type, type)) continue;
        if (outcome == ResourceLookup::TypeNotFound) outcome = ResourceLookup::NameNotFound;
        if (!winsim::internal::KeysMatch(r.name, name)) continue;
        outcome = ResourceLookup::Found;
        found->push_back(ResourceData{r.language, r.data->data(), r.data->size()});
      }
    }
  }
  // Registered resources come first: PE data is searched only when they gave no match, so
  // languages from the two sources are not mixed.
  if (description->kind == winsim::internal::ModuleDescription::Kind::DataFile && outcome != ResourceLookup::Found) {
    const ResourceLookup pe = winsim::internal::FindPeResource(description->data, description->size, type, name, found);
    // Of two failures the deeper one is kept: TypeNotFound from the registrations and NameNotFound
    // from the PE data give NameNotFound, and so does the reverse.
    if (pe == ResourceLookup::Found || outcome == ResourceLookup::NoResources ||
        (outcome == ResourceLookup::TypeNotFound && pe == ResourceLookup::NameNotFound))
      outcome = pe;
  }
  return outcome;
}

// A missing language has no case here, because Find detects it only after Collect has succeeded.
DWORD LookupError(ResourceLookup outcome) {
  switch (outcome) {
    case ResourceLookup::NoResources: return ERROR_RESOURCE_DATA_NOT_FOUND;
    case ResourceLookup::TypeNotFound: return ERROR_RESOURCE_TYPE_NOT_FOUND;
    case ResourceLookup::NameNotFound: return ERROR_RESOURCE_NAME_NOT_FOUND;
    case ResourceLookup::Found: break;
  }
  return ERROR_SUCCESS;
}

// Finding the same resource twice yields the same HRSRC, because the record is looked up by module
// and data address and made only on first use.
HRSRC HandleFor(HMODULE module, const ResourceData& data) {
  State& s = Resources();
  std::lock_guard<std::mutex> guard(s.lock);
  auto& slot = s.handles[{module, data.data}];
  if (!slot) {
    slot = std::make_unique<ResourceHandleRecord>(
        ResourceHandleRecord{module, data.data, static_cast<DWORD>(data.size)});
    s.known.insert(slot.get());
  }
  // Readers of a handle (LoadStringW, SizeofResource) read the record without the lock: it is
  // written again only when its data's memory now holds a resource of another size (a module
  // loaded anew at the same address), never while the same resource is being read.
  if (slot->size != static_cast<DWORD>(data.size)) slot->size = static_cast<DWORD>(data.size);
  return reinterpret_cast<HRSRC>(slot.get());
}

// Null and values that HandleFor never gave out yield null. Records are not freed, so the result
// may be read after the lock is released.
const ResourceHandleRecord* RecordOf(HRSRC resource) {
  State& s = Resources();
  std::lock_guard<std::mutex> guard(s.lock);
  if (resource == nullptr || s.known.count(resource) == 0) return nullptr;
  return reinterpret_cast<const ResourceHandleRecord*>(resource);
}

// `language` counts only when `anyLanguage` is false, and must then match exactly. Each failure
// returns null with the last error set.
HRSRC Find(HMODULE module, LPCWSTR type, LPCWSTR name, bool anyLanguage, WORD language) {
  ResourceKey typeKey, nameKey;
  if (!winsim::internal::ToResourceKey(type, &typeKey) || !winsim::internal::ToResourceKey(name, &nameKey)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  module = ModuleOrMain(module);
  std::vector<ResourceData> found;
  bool known = false;
  const ResourceLookup outcome = Collect(module, typeKey, nameKey, &found, &known);
  if (!known) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (outcome != ResourceLookup::Found) {
    SetLastError(LookupError(outcome));
    return nullptr;
  }
  const ResourceData* chosen = nullptr;
  if (anyLanguage) {
    // Neutral comes first, then the user's interface language, then US English. With entries
    // 0x0407 and 0x0409 and a French interface, the first two passes miss and 0x0409 is taken.
    for (WORD preferred : {WORD{0}, GetUserDefaultUILanguage(), WORD{0x0409}}) {
      auto it = std::find_if(found.begin(), found.end(), [&](const ResourceData& d) { return d.language == preferred; });
      if (it != found.end()) {
        chosen = &*it;
        break;
      }
    }
    if (chosen == nullptr) chosen = &found.front();
  } else {
    auto it = std::find_if(found.begin(), found.end(), [&](const ResourceData& d) { return d.language == language; });
    if (it == found.end()) {
      SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
      return nullptr;
    }
    chosen = &*it;
  }
  return HandleFor(module, *chosen);
}

// The version resource of a file, copied; empty with the last error set.
std::vector<BYTE> ReadVersionResource(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  // A loaded module answers with what it registered; any other file is read as data.
  HMODULE module = nullptr;
  char16_t hostPath[MAX_PATH];
  const DWORD hostLength = GetModuleFileNameW(nullptr, hostPath, MAX_PATH);
  // A length of zero or MAX_PATH means a failed or cut-off path, which is not compared.
  if (hostLength != 0 && hostLength < MAX_PATH && winsim::EqualsNoCase(hostPath, fileName)) {
    // Flags of zero take a reference on the module, as loading it does below, so the one
    // FreeLibrary at the end balances every branch.
    GetModuleHandleExW(0, nullptr, &module);  // the host executable has no file in the machine
  } else if (!GetModuleHandleExW(0, fileName, &module)) {
    if (GetFileAttributesW(fileName) == INVALID_FILE_ATTRIBUTES) return {};
    module = LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }
  if (module == nullptr) return {};
  std::vector<BYTE> copy;
  DWORD error = ERROR_SUCCESS;
  if (HRSRC resource = Find(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), true, 0)) {
    // Not null, since Find has just obtained this handle from HandleFor.
    const ResourceHandleRecord* record = RecordOf(resource);
    copy.assign(record->data, record->data + record->size);
  } else {
    // Saved because the calls that follow may change the last error; it is put back after
    // FreeLibrary.
    error = GetLastError();
    // A shared object read as data: the version record it embeds, as it registers it when loaded.
    auto description = winsim::internal::DescribeModule(module);
    winsim::EmbeddedVersion embedded{};
    if (description && description->kind == winsim::internal::ModuleDescription::Kind::DataFile &&
        winsim::ReadEmbeddedVersion(description->data, description->size, &embedded)) {
      copy = winsim::BuildVersionResource(winsim::EmbeddedVersionFacts(embedded));
      error = ERROR_SUCCESS;
    }
  }
  // Must follow the copying: giving up the reference may unload the module and its data.
  FreeLibrary(module);
  SetLastError(error);
  return copy;
}

// One node of a version block, read within `limit` bytes from `at`.
struct VersionNode {
  // This and the other offsets count from the start of the block, because the four-byte alignment
  // is measured from there.
  std::size_t at = 0;
  std::size_t length = 0;  // whole node, bytes
  // In characters when `type` is 1 (text), otherwise in bytes.
  WORD valueLength = 0;
  WORD type = 0;
  std::u16string key;
  std::size_t valueAt = 0;
  std::size_t childrenAt = 0;
};

WORD Load16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Checks that header, key and value lie within the node's length, and the node within `limit`; on
// false, `node` may be partly filled. In a root node the 6-byte header and the 32 bytes of
// VS_VERSION_INFO with its terminator end at 38, so the value starts at 40, and 52 value bytes put
// the children at 92.
bool ReadNode(const BYTE* block, std::size_t limit, std::size_t at, VersionNode* node) {
  if (at > limit || limit - at < 6) return false;
  node->at = at;
  node->length = Load16(block + at);
  node->valueLength = Load16(block + at + 2);
  node->type = Load16(block + at + 4);
  // A length of at least 6 also guarantees that VerQueryValueW moves forward from child to child.
  if (node->length < 6 || node->length > limit - at) return false;
  const std::size_t end = at + node->length;
  std::size_t p = at + 6;
  node->key.clear();
  for (;;) {
    if (p + 2 > end) return false;
    const WORD c = Load16(block + p);
    p += 2;
    if (c == 0) break;
    node->key.push_back(static_cast<char16_t>(c));
  }
  p = (p + 3) & ~std::size_t{3};
  // Padding may reach past a node that stops right after its key. Holding the offset at `end`
  // keeps the subtraction below from wrapping.
  node->valueAt = std::min(p, end);
  const std::size_t valueBytes = node->type == 1 ? std::size_t{node->valueLength} * 2 : node->valueLength;
  if (valueBytes > end - node->valueAt) return false;
  node->childrenAt = std::min((node->valueAt + valueBytes + 3) & ~std::size_t{3}, end);
  return true;
}

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (auto e = winsim::internal::TakeFault("FindResourceW")) {
    SetLastError(*e);
    return nullptr;
  }
  // This call takes the name before the type; Find takes them the other way round.
  return Find(module, type, name, true, 0);
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  if (auto e = winsim::internal::TakeFault("FindResourceExW")) {
    SetLastError(*e);
    return nullptr;
  }
  // Language 0 asks for Find's order of preference, not for the neutral entry alone.
  return Find(module, type, name, language == 0, language);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (auto e = winsim::internal::TakeFault("LoadResource")) {
    SetLastError(*e);
    return nullptr;
  }
  const ResourceHandleRecord* record = RecordOf(resource);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle is the address of the bytes themselves, which is why LockResource can return its
  // argument.
  return const_cast<BYTE*>(record->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  const ResourceHandleRecord* record = RecordOf(resource);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return record->size;
}

// Zero is this call's success value; the bytes stay with their module, so nothing is released.
BOOL FreeResource(HGLOBAL) { return FALSE; }

// Strings lie in blocks of 16, each a length word followed by that many UTF-16 units without a
// terminator. Id 1000 is in block 62 + 1 = 63 at index 8, so eight strings are stepped over to
// reach it.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Leaves an empty string for the failure paths. With size 0 `buffer` is to receive a pointer, so
  // it is not touched yet.
  if (bufferMax > 0) buffer[0] = 0;
  HRSRC resource = Find(instance, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>((id >> 4) + 1)), true, 0);
  const ResourceHandleRecord* record = resource != nullptr ? RecordOf(resource) : nullptr;
  if (record == nullptr) return 0;
  std::size_t at = 0;
  for (UINT i = 0; i < 16; ++i) {
    if (at + 2 > record->size) return 0;
    const std::size_t length = Load16(record->data + at);
    at += 2;
    if (length > (record->size - at) / 2) return 0;
    if (i == (id & 15)) {
      const auto* text = reinterpret_cast<const char16_t*>(record->data + at);
      // A block has to fill all 16 positions, so an empty one stands for a string that does not
      // exist.
      if (length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
      }
      // Size 0 asks for the text in place: `buffer` is then the address of a pointer, which gets
      // the start of the text. The returned length is its only bound.
      if (bufferMax == 0) {
        std::memcpy(buffer, &text, sizeof text);
        return static_cast<int>(length);
      }
      // One unit is kept for the terminator: 10 units into a buffer of 5 give 4 units, a zero and
      // the result 4.
      const std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(bufferMax) - 1);
      std::memcpy(buffer, text, n * 2);
      buffer[n] = 0;
      return static_cast<int>(n);
    }
    at += length * 2;
  }
  return 0;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  if (auto e = winsim::internal::TakeFault("GetFileVersionInfoSizeW")) {
    SetLastError(*e);
    return 0;
  }
  if (handle != nullptr) *handle = 0;
  // The whole block is read just to measure it; an empty one gives 0, with the error left by
  // ReadVersionResource.
  return static_cast<DWORD>(ReadVersionResource(fileName).size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (auto e = winsim::internal::TakeFault("GetFileVersionInfoW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<BYTE> block = ReadVersionResource(fileName);
  if (block.empty()) return FALSE;
  // A buffer shorter than the block gets its first `length` bytes, and the call still succeeds.
  std::memcpy(data, block.data(), std::min<std::size_t>(length, block.size()));
  return TRUE;
}

// The result points into `block` itself, so it lasts only as long as the caller's buffer.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr) return FALSE;
  const auto* bytes = static_cast<const BYTE*>(block);
  // The caller passes no size, so the root's own length word sets the limit for reading.
  const std::size_t limit = Load16(bytes);
  VersionNode node;
  if (!ReadNode(bytes, limit, 0, &node) || node.key != u"VS_VERSION_INFO") return FALSE;
  std::u16string_view path(subBlock);
  while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  // An empty path, or one of backslashes only, asks for the root's value, the fixed file
  // information.
  if (path.empty()) {
    if (node.valueLength < sizeof(VS_FIXEDFILEINFO)) return FALSE;
    DWORD signature = 0;
    std::memcpy(&signature, bytes + node.valueAt, 4);
    if (signature != VS_FFI_SIGNATURE) return FALSE;
    *buffer = const_cast<BYTE*>(bytes + node.valueAt);
    if (length != nullptr) *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  // Each pass takes one path part and descends one level; \VarFileInfo\Translation needs two.
  // Repeated backslashes count as one.
  while (!path.empty()) {
    const std::size_t slash = path.find(u'\\');
    const std::u16string_view part = path.substr(0, slash);
    path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
    const std::size_t end = node.at + node.length;
    std::size_t at = node.childrenAt;
    bool matched = false;
    VersionNode child;
    while (at < end && ReadNode(bytes, end, at, &child)) {
      if (winsim::EqualsNoCase(child.key, part)) {
        matched = true;
        break;
      }
      // Siblings start on four-byte boundaries: a child at 92 with length 37 ends at 129, so the
      // next is read at 132.
      at = (at + child.length + 3) & ~std::size_t{3};
    }
    if (!matched) return FALSE;
    node = child;
    while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  }
  *buffer = const_cast<BYTE*>(bytes + node.valueAt);
  // Counted as the block stores it: characters for text, bytes for binary values.
  if (length != nullptr) *length = node.valueLength;
  return TRUE;
}

namespace winsim {

// Registering the same type, name and language again replaces the data. False means a bad key, or
// a module that is unknown or a pseudo module.
bool RegisterModuleResource(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, const void* data,
                            std::size_t size) {
  ResourceKey typeKey, nameKey;
  if (!internal::ToResourceKey(type, &typeKey) || !internal::ToResourceKey(name, &nameKey)) return false;
  auto description = internal::DescribeModule(module);
  if (!description || description->kind == internal::ModuleDescription::Kind::Pseudo) return false;
  // Copied, so the caller's buffer need not outlive the call.
  auto bytes = std::make_shared<const std::vector<BYTE>>(static_cast<const BYTE*>(data),
                                                          static_cast<const BYTE*>(data) + size);
  State& s = Resources();
  std::lock_guard<std::mutex> guard(s.lock);
  Registration& registration = s.registrations[module];
  // A new entry has an empty path and so takes this branch too; for a reused handle it discards
  // the earlier module's resources.
  if (!EqualsNoCase(registration.windowsPath, description->windowsPath)) {
    registration = Registration{};
    registration.windowsPath = description->windowsPath;
  }
  for (RegisteredResource& r : registration.resources)
    if (internal::KeysMatch(r.type, typeKey) && internal::KeysMatch(r.name, nameKey) && r.language == language) {
      r.data = std::move(bytes);
      return true;
    }
  registration.resources.push_back(RegisteredResource{typeKey, nameKey, language, std::move(bytes)});
  return true;
}

// Registers whole blocks: a later call that touches a block replaces all 16 strings of it in that
// language. If one block fails, those before it stay registered.
bool RegisterModuleStrings(HMODULE module, WORD language, const std::vector<ResourceString>& strings) {
  std::map<UINT, std::vector<std::pair<UINT, std::u16string_view>>> blocks;
  // Id 15 goes to block 1 at index 15, id 16 to block 2 at index 0.
  for (const ResourceString& s : strings) blocks[(s.id >> 4) + 1].emplace_back(s.id & 15, s.text);
  for (const auto& [block, entries] : blocks) {
    std::u16string texts[16];
    // Indexes without a string stay empty, which LoadStringW reports as not found; of duplicate
    // ids the last one wins.
    for (const auto& [index, text] : entries) texts[index] = text;
    const std::vector<BYTE> bytes = BuildStringTableBlock(texts);
    if (!RegisterModuleResource(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(block)), language, bytes.data(),
                                bytes.size()))
      return false;
  }
  return true;
}

void UnregisterModuleResources(HMODULE module) {
  State& s = Resources();
  std::lock_guard<std::mutex> guard(s.lock);
  s.registrations.erase(module);
}

}  // namespace winsim
