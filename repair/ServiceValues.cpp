/*
 * Reads the values of registry keys under HKEY_LOCAL_MACHINE through several routes and repairs
 * service entries on which two routes disagree. Each EnumKeyValues function opens a key, and its
 * listing passes every record to OnRegistryValue, which queries the data and stores it in a map
 * under the lower-cased name. RestoreServiceValues compares the ordinary view with the engine
 * host's and writes the latter back. The listing functions sit in process-wide slots that
 * SetListingSlot must fill before a slot is used. The remaining functions are small helpers for
 * file redirection, file positions and name descrambling.
 */
#include "repair/ServiceValues.h"

#include <algorithm>
#include <cstring>

#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "core/RegistryText.h"
#include "repair/EngineHost.h"
#include "winsim/error.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// Bounds the listing loop, so a listing function that never reports an end cannot hold it forever.
// Names skipped as too long use up an index too.
constexpr DWORD kMaxValues = 1000;
constexpr DWORD kNameUnits = 256;
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\";
// The largest string value stored (data sizes come from the listing, which is outside input).
constexpr DWORD kMaxStringBytes = 1u << 20;

// Slot 0 serves EnumKeyValuesPlain, 1 EnumKeyValuesAccessLibrary and 2 EnumKeyValuesWithApi. A
// slot left null makes its listing answer 0.
RegEnumValueFn g_slots[3] = {nullptr, nullptr, nullptr};

// The engine-host listing's records reach OnRegistryValue through this callback.
int OnEngineHostValue(void* context, DWORD, const char16_t* name, DWORD type, DWORD dataSize) {
  OnRegistryValue(static_cast<RegistryListing*>(context), name, type, dataSize);
  return 1;
}

// Gives the engine host's query the shape of RegQueryValueFn, so OnRegistryValue can work with an
// engine-host key, which travels as an HKEY only by cast.
LSTATUS EngineHostQuery(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return EngineHost_RegQueryValue(reinterpret_cast<ULONG_PTR>(key), name, reserved, type, data, size);
}

// Answers 1 only when at least one value reached the map; a listing whose values were all dropped
// gives 0.
int ListWith(int slot, HKEY key, RegistryValueMap* map, RegQueryValueFn query) {
  RegistryListing listing{key, map, 0, query};
  return EnumRegistryValues(slot, &listing) == 1 ? listing.stored : 0;
}

// `name` must be in lower case, as the map's keys are. A missing value and an empty one look the
// same here.
std::u16string TextOf(const RegistryValueMap& map, const char16_t* name) {
  auto it = map.find(name);
  return it == map.end() ? std::u16string() : it->second.Text;
}
// A missing value gives 0xFFFFFFFF, so a value present on one side only, say 3, compares as
// different, while one missing on both sides compares as equal.
DWORD NumberOf(const RegistryValueMap& map, const char16_t* name) {
  auto it = map.find(name);
  return it == map.end() ? 0xFFFFFFFFu : static_cast<DWORD>(it->second.Number);
}

}  // namespace

// Names only the types that OnRegistryValue does not read as a number or text; any type without a
// case becomes "UnknownType".
std::u16string RegistryTypeName(DWORD type) {
  switch (type) {
    case 3: return u"REG_BINARY";
    case 5: return u"REG_DWORD_BIG_ENDIAN";
    case 6: return u"REG_LINK";
    case 7: return u"REG_MULTI_SZ";
    case 8: return u"REG_RESOURCE_LIST";
    case 9: return u"REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return u"REG_RESOURCE_REQUIREMENTS_LIST";
    default: return u"UnknownType";
  }
}

void SetListingSlot(int slot, RegEnumValueFn listing) {
  if (slot >= 0 && slot < 3) g_slots[slot] = listing;
}

int EnumRegistryValues(int slot, RegistryListing* listing) {
  if (slot < 0 || slot > 2 || listing == nullptr || listing->key == nullptr || g_slots[slot] == nullptr) return 0;
  int any = 0;
  for (DWORD index = 0; index < kMaxValues; ++index) {
    char16_t name[kNameUnits] = {};
    // Set anew on each turn because the call overwrites the length. One unit is held back, so the
    // zero-filled name stays terminated.
    DWORD length = kNameUnits - 1, type = 0, dataSize = 0;
    const LSTATUS status = g_slots[slot](listing->key, index, name, &length, nullptr, &type, nullptr, &dataSize);
    // A name too long for the buffer is skipped: the values after it are still listed.
    if (status == ERROR_MORE_DATA) continue;
    // Any other status ends the listing, the normal end of the values included; what was stored
    // before it stays.
    if (status != ERROR_SUCCESS) break;
    OnRegistryValue(listing, name, type, dataSize);
    any = 1;
  }
  return any;
}

void OnRegistryValue(RegistryListing* listing, const char16_t* name, DWORD type, DWORD dataSize) {
  if (listing == nullptr || name == nullptr || listing->key == nullptr || listing->map == nullptr ||
      listing->query == nullptr)
    return;
  RegistryValue value;
  value.Name = name;
  if (type == REG_DWORD || type == REG_QWORD) {
    // Zeroed first, since a REG_DWORD fills only the low four of the eight bytes.
    std::uint64_t number = 0;
    DWORD size = 8, queried = 0;
    if (listing->query(listing->key, name, nullptr, &queried, reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS)
      return;
    value.Type = queried;
    value.Number = number;
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    if (dataSize > kMaxStringBytes) return;
    // Room for the listed bytes and one more unit: 8 bytes give 5 units, so 10 bytes are offered
    // to the query. A value that has outgrown this since it was listed fails the query and is
    // dropped.
    std::u16string text(dataSize / 2 + 1, u'\0');
    DWORD size = static_cast<DWORD>(text.size() * 2), queried = 0;
    if (listing->query(listing->key, name, nullptr, &queried, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
      return;
    value.Type = queried;
    // Cuts at the first zero. Without one, find gives npos and min falls back to the whole text.
    value.Text = text.substr(0, std::min(text.find(u'\0'), text.size()));
  } else {
    // The data of other types is not queried; the type's name stands in as the text.
    value.Type = type;
    value.Text = RegistryTypeName(type);
  }
  (*listing->map)[LowerCaseRegistryText(value.Name)] = std::move(value);
  // Stays set once one value is stored. Names that differ only in case share a map entry, and the
  // later one wins.
  listing->stored = 1;
}

int EnumKeyValuesPlain(const std::u16string& keyPath, RegistryValueMap* map, int* opened) {
  HKEY key = nullptr;
  if (FsapiRegOpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS || key == nullptr) return 0;
  // Set only on success and otherwise left alone, so the caller must start it at 0. It tells a key
  // that opened without stored values from one that did not open.
  if (opened != nullptr) *opened = 1;
  const int stored = ListWith(0, key, map, &FsapiRegQueryValueEx);
  FsapiRegCloseKey(key);
  return stored;
}

int EnumKeyValuesAccessLibrary(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened) {
  HKEY key = nullptr;
  if (FsapiRegOpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS || key == nullptr) return 0;
  if (opened != nullptr) *opened = 1;
  // With `openOnly` the answer is 0 even for a key that exists; the caller learns of it through
  // `opened`.
  const int stored = openOnly ? 0 : ListWith(1, key, map, &FsapiRegQueryValueEx);
  FsapiRegCloseKey(key);
  return stored;
}

// The key is opened, queried and closed through the caller's own functions, while the names come
// from slot 2. A null `query` stores nothing, because OnRegistryValue then returns at once.
int EnumKeyValuesWithApi(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened,
                         RegOpenKeyFn open, RegCloseKeyFn close, RegQueryValueFn query) {
  HKEY key = nullptr;
  if (open == nullptr || close == nullptr || open(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS ||
      key == nullptr)
    return 0;
  if (opened != nullptr) *opened = 1;
  const int stored = openOnly ? 0 : ListWith(2, key, map, query);
  close(key);
  return stored;
}

int EnumKeyValuesLowLevel(const std::u16string& keyPath, RegistryValueMap* map, bool openOnly, int* opened) {
  ULONG_PTR key = 0;
  if (EngineHost_RegOpenKeySimple(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS || key == 0) return 0;
  if (opened != nullptr) *opened = 1;
  int stored = 0;
  if (!openOnly) {
    // This route uses no slot: the engine host drives the listing and calls back per value. The
    // key must go back to engine-host functions only, for the query and the close alike.
    RegistryListing listing{reinterpret_cast<HKEY>(key), map, 0, &EngineHostQuery};
    stored = EngineHost_EnumDirectory(key, &OnEngineHostValue, &listing) == 1 ? listing.stored : 0;
  }
  EngineHost_RegCloseKey(key);
  return stored;
}

// Creates the key when it does not exist. `size` is in bytes and, for string types, must include
// the terminator.
bool SetServiceValue(const std::u16string& keyPath, const char16_t* name, const BYTE* data, DWORD size, DWORD type) {
  if (keyPath.empty() || name == nullptr || data == nullptr || size == 0 || type == 0) return false;
  HKEY key = nullptr;
  if (FsapiRegCreateKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS || key == nullptr) return false;
  const bool ok = FsapiRegSetValueEx(key, name, 0, type, data, size) == ERROR_SUCCESS;
  FsapiRegCloseKey(key);
  return ok;
}

std::u16string ReadServiceImagePath(const std::u16string& serviceName) {
  if (serviceName.empty()) return {};
  const std::u16string path = kServicesKey + serviceName;
  auto read = [&](auto open, auto query, auto close) {
    std::u16string text;
    HKEY key = nullptr;
    if (open(&key) != ERROR_SUCCESS) return text;
    std::vector<char16_t> buffer(1024, u'\0');
    // Two bytes less than the buffer's 2048, so the last unit stays zero and the text ends even
    // when the stored value has no terminator. A longer value fails the query and gives an empty
    // text.
    DWORD size = 2046, type = 0;
    if (query(key, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
      text = buffer.data();
    close(key);
    return text;
  };
  std::u16string text = read([&](HKEY* key) { return FsapiRegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key); },
                             [](HKEY key, DWORD* type, BYTE* data, DWORD* size) {
                               return FsapiRegQueryValueEx(key, u"ImagePath", nullptr, type, data, size);
                             },
                             [](HKEY key) { FsapiRegCloseKey(key); });
  // The second attempt goes straight to the Win32 registry functions. It runs for any empty
  // result, be it a failed open, a failed query or another type.
  if (text.empty())
    text = read([&](HKEY* key) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0x2001F, key); },
                [](HKEY key, DWORD* type, BYTE* data, DWORD* size) {
                  return RegQueryValueExW(key, u"ImagePath", nullptr, type, data, size);
                },
                [](HKEY key) { RegCloseKey(key); });
  return text;
}

void RestoreServiceValues(const std::vector<std::u16string>& serviceNames) {
  for (std::u16string name : serviceNames) {
    // Slashes become backslashes first, so the check below refuses both: "a/b" is skipped and
    // cannot reach a subkey, while " Spooler " is trimmed to "Spooler".
    std::replace(name.begin(), name.end(), u'/', u'\\');
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!name.empty() && blank(name.front())) name.erase(name.begin());
    while (!name.empty() && blank(name.back())) name.pop_back();
    if (name.empty() || name.find(u'\\') != std::u16string::npos) continue;
    const std::u16string keyPath = kServicesKey + name;
    RegistryValueMap ordinary, engineHost;
    int opened = 0;
    // EnumKeyValuesPlain lists through slot 0 and would find nothing if it were empty.
    SetListingSlot(0, &FsapiRegEnumValue);
    EnumKeyValuesPlain(keyPath, &ordinary, &opened);
    EnumKeyValuesLowLevel(keyPath, &engineHost, false, &opened);
    const std::u16string imageB = TextOf(engineHost, u"imagepath");
    // Without an image path from the engine host there is nothing to restore from. This also
    // guarantees the entry that at() reads further down.
    if (imageB.empty()) continue;
    // One difference is enough to write all three values. If Start is 4 in the ordinary view and 2
    // in the engine host's, ImagePath and Type are written as well.
    const bool differs = !winsim::EqualsNoCase(TextOf(ordinary, u"imagepath"), imageB) ||
                         NumberOf(ordinary, u"type") != NumberOf(engineHost, u"type") ||
                         NumberOf(ordinary, u"start") != NumberOf(engineHost, u"start");
    if (!differs) continue;
    // The size counts the terminator: "a.sys" takes (5 + 1) * 2 = 12 bytes.
    SetServiceValue(keyPath, u"ImagePath", reinterpret_cast<const BYTE*>(imageB.c_str()),
                    static_cast<DWORD>((imageB.size() + 1) * sizeof(char16_t)), engineHost.at(u"imagepath").Type);
    // The lower-case name finds the map entry, the other is the one written. A value that the
    // engine host does not list is left as it is in the registry.
    for (const auto& [key, valueName] : {std::pair{u"type", u"Type"}, std::pair{u"start", u"Start"}}) {
      auto it = engineHost.find(key);
      if (it == engineHost.end()) continue;
      const DWORD number = static_cast<DWORD>(it->second.Number);
      SetServiceValue(keyPath, valueName, reinterpret_cast<const BYTE*>(&number), 4, REG_DWORD);
    }
  }
}

DWORD DisableWow64FsRedirection(Wow64FsRedirectionGuard* guard) {
  if (guard == nullptr) return 0;
  // A second disable call would overwrite oldValue, which the revert needs, so a guard already in
  // force is left alone.
  if (guard->disabled != 0) return 1;
  // Looked up at run time, so a kernel32 without the function just gives 0. The redirection
  // setting belongs to the calling thread, so the revert must run on the same one.
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  using Disable = BOOL (*)(void**);
  auto disable = kernel32 == nullptr ? nullptr
                                     : reinterpret_cast<Disable>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
  if (disable != nullptr) guard->disabled = disable(&guard->oldValue) ? 1 : 0;
  return guard->disabled;
}

void RevertWow64FsRedirection(Wow64FsRedirectionGuard* guard) {
  if (guard == nullptr) return;
  if (guard->disabled != 0) {
    HMODULE kernel32 = GetModuleHandleW(u"kernel32");
    using Revert = BOOL (*)(void*);
    auto revert = kernel32 == nullptr ? nullptr
                                      : reinterpret_cast<Revert>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
    // Cleared only when the revert succeeds.
    if (revert != nullptr && revert(guard->oldValue)) guard->disabled = 0;
  }
  guard->oldValue = nullptr;
}

DWORD FsapiSetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method) {
  using Function = DWORD (*)(HANDLE, LONG, LONG*, DWORD);
  // Prefers the bound library's entry and falls back to the Win32 call when the lookup gives null.
  if (auto f = reinterpret_cast<Function>(FsapiGetFunction(FsapiEntryIndex("FSSetFilePointer"))))
    return f(file, distance, high, method);
  return SetFilePointer(file, distance, high, method);
}

void DescrambleWideName(char16_t* slot16) {
  if (slot16 == nullptr) return;
  // Handles exactly 16 units and does not stop at a zero, so the caller's buffer must hold them
  // all. The key repeats from position 11 on.
  for (int p = 0; p < 16; ++p) {
    const int k = static_cast<unsigned char>(kDescrambleKey[p % 11]);
    char16_t& x = slot16[p];
    // Each character shifts forward within its own class and wraps: with k = 3, "Y" becomes "B"
    // (24 + 3 = 27, 27 % 26 = 1) and "9" becomes "2". Other characters stay but still use up a key
    // position.
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(u'A' + (x - u'A' + k) % 26);
    else if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(u'a' + (x - u'a' + k) % 26);
    else if (x >= u'0' && x <= u'9') x = static_cast<char16_t>(u'0' + (x - u'0' + k) % 10);
  }
}

}  // namespace pellan3
