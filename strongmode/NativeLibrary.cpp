/*
 * Implements the script library as a table of Lua C functions, with a parallel table of their
 * names. Register pairs the two by index after NativeName has restored the names. A typical
 * function checks its argument kinds, converts texts to UTF-16, calls a helper from another module
 * and pushes its answer; where no answer can be had, several return no results, which the script
 * sees as nil. SetScriptOwner stores the checker in the Lua registry, and OwnerArgument compares
 * script arguments with it before the checker is used.
 */
#include "strongmode/NativeLibrary.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "config/ScriptFunctions.h"
#include "core/FileFacts.h"
#include "core/Fsapi.h"
#include "core/HexText.h"
#include "core/OsVersion.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "repair/EngineHost.h"
#include "repair/MemoryStreams.h"
#include "repair/PeHeaders.h"
#include "repair/ServiceValues.h"
#include "strongmode/NativeArguments.h"
#include "strongmode/NativeFileReader.h"
#include "strongmode/ScrambledNames.h"
#include "strongmode/ScriptBuffer.h"
#include "strongmode/ShiftCipher.h"
#include "winsim/debug.h"
#include "winsim/module.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/symlink.h"
#include "winsim/sysdir.h"

namespace pellan3 {

namespace {

// Registry field of the checker the script may name.
constexpr char kScriptOwnerKey[] = "pellan3.checker";

// Used both when the slots are made and when they are restored; the two uses must agree on key and
// mode or the names come out wrong.
constexpr char kNativeNameKey[] = "t4Bq9";
using NativeSlot = ScrambledSlot<char, 8>;
template <std::size_t N>
constexpr NativeSlot S(const char (&plain)[N]) {
  return NativeSlot::FromPlain(plain, kNativeNameKey, kNameRestoreSubtract);
}
// The seventeen function names in table order, then the library's name.
ScrambledGroup<char, 8, kNativeFunctionCount + 1> g_nativeNames{
    S("dprint"), S("dbgout"), S("rdfile"), S("iswow64"), S("osver"),  S("regex"),
    S("split"),  S("drvpath"), S("readreg"), S("finfo"),  S("stopped"), S("kread"),
    S("trust"),  S("ehpath"), S("symlink"), S("cipher"), S("khash"),   S("kdrv")};

// Every name is read through here, because the slots are readable only after RestoreOnce. Index 0
// to 16 is a function and 17 the library. The pointer leads into the global table, so it can be
// kept after the call.
const char* NativeName(std::size_t index) {
  g_nativeNames.RestoreOnce(kNativeNameKey, kNameRestoreSubtract);
  return g_nativeNames.slots[index].c_str();
}

// The checker argument at `index` when it is the state's own checker, else null.
IStrongModeScriptOwner* OwnerArgument(lua_State* L, int index) {
  // The script's pointer is only compared, never followed; a call is made on it only once it
  // equals the registered one. The null test covers a state with no owner, where both sides could
  // be null.
  void* given = lua::ToUserdata(L, index);
  lua::GetField(L, kLuaRegistryIndex, kScriptOwnerKey);
  void* own = lua::ToUserdata(L, -1);
  // Removes the registry value again, so the caller's argument positions and results are not
  // shifted.
  lua::Pop(L);
  return given != nullptr && given == own ? static_cast<IStrongModeScriptOwner*>(own) : nullptr;
}

int ScriptDebugPrint(lua_State* L) {
  if (!native::IsText(L, 1)) return lua::RaiseError(L, "error: 001");
  std::string text = native::NarrowArgument(L, 1);
  for (char& c : text)
    if (c == '%') c = '$';  // the text was once a format; a percent sign must not read as one
  // The line break is added only when a debugger is attached. With one, the text 100% becomes
  // :::::::: 100$ followed by the break.
  const std::string line = ":::::::: " + text + (IsDebuggerPresent() ? "\r\n" : "");
  OutputDebugStringA(line.c_str());
  return 0;
}

int ScriptIsWow64(lua_State* L) {
  lua::PushBoolean(L, CWow64Helper::Instance().isWow64 != 0);
  return 1;
}

int ScriptGetOsVersion(lua_State* L) {
  OSVERSIONINFOEXW info{};
  // The size must be set before the call, as it tells Windows that the longer structure is meant;
  // the suite, product type and service pack fields belong to that form only.
  info.dwOSVersionInfoSize = sizeof(info);
  // No results at all on failure, so the script gets nil for the major version rather than a
  // made-up 0.
  if (!COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&info))) return 0;
  lua::PushNumber(L, info.dwMajorVersion);
  lua::PushNumber(L, info.dwMinorVersion);
  lua::PushNumber(L, info.dwBuildNumber);
  lua::PushNumber(L, info.wSuiteMask);
  lua::PushNumber(L, info.wProductType);
  lua::PushNumber(L, info.wServicePackMajor);
  return 6;
}

int ScriptRegexMatch(lua_State* L) {
  if (!native::IsText(L, 1) || !native::IsText(L, 2) || !native::IsTruth(L, 3)) return lua::RaiseError(L, "error 011");
  const std::u16string text = native::TextArgument(L, 1);
  const std::u16string pattern = native::TextArgument(L, 2);
  const bool matched = BaseRegexMatch(text.c_str(), pattern.c_str(), native::TruthArgument(L, 3));
  lua::PushBoolean(L, matched);
  return 1;
}

int ScriptSplitPath(lua_State* L) {
  if (!native::IsText(L, 1)) return lua::RaiseError(L, "error 012");
  const std::u16string path = native::TextArgument(L, 1);
  // The drive buffer holds a letter, a colon and the terminator. C:\Windows\notepad.exe splits
  // into C:, \Windows\, notepad and .exe, with the separators and the dot kept.
  char16_t drive[3] = {}, dir[256] = {}, name[256] = {}, ext[256] = {};
  // Components that do not fit give four empty texts.
  if (_wsplitpath_s(path.c_str(), drive, 3, dir, 256, name, 256, ext, 256) != 0) drive[0] = dir[0] = name[0] = ext[0] = 0;
  for (const char16_t* part : {drive, dir, name, ext}) native::PushText(L, part);
  return 4;
}

// Asks Windows once and keeps the answer for the process, so a failure is kept too: the folder
// then stays empty on later calls.
const std::u16string& SystemWindowsFolder() {
  static std::once_flag once;
  static std::u16string folder;
  std::call_once(once, [] {
    char16_t buffer[260] = {};
    const UINT length = GetSystemWindowsDirectoryW(buffer, 260);
    // On success the length excludes the terminator; if the buffer is too small, the call returns
    // the size it needs, which is 260 or more here and is rejected.
    if (length > 0 && length < 260) folder.assign(buffer, length);
  });
  return folder;
}

int ScriptResolveDriverPath(lua_State* L) {
  if (!native::IsText(L, 1)) return lua::RaiseError(L, "error 013");
  const std::u16string path = native::TextArgument(L, 1);
  std::u16string resolved;
  ResolveDriverImagePath(SystemWindowsFolder().c_str(), path.c_str(), resolved);
  native::PushText(L, resolved);
  return 1;
}

// These four wrappers give the Windows registry calls the form the shared value reader takes as
// callbacks, so that it can run over different registry interfaces.
LSTATUS OpenKeyPlain(HKEY root, LPCWSTR path, HKEY* key) { return RegOpenKeyW(root, path, key); }
LSTATUS CloseKeyPlain(HKEY key) { return RegCloseKey(key); }
LSTATUS EnumValuePlain(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                       DWORD* dataSize) {
  return RegEnumValueW(key, index, name, nameSize, reserved, type, data, dataSize);
}
LSTATUS QueryValuePlain(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return RegQueryValueExW(key, name, reserved, type, data, size);
}

// Builds the result table: flags under number keys, registry values under their names as text
// keys. Lua keeps the number 8 and the text "8" apart, so a value named 8 cannot overwrite the
// opened flag.
void PushRegistryValues(lua_State* L, const RegistryValueMap& map, bool openOnly, int opened, int stored) {
  lua::NewTable(L);
  native::SetField(L, 8, [&] { lua::PushBoolean(L, opened != 0); });
  if (openOnly) return;
  native::SetField(L, 1, [&] { lua::PushBoolean(L, stored != 0); });
  for (const auto& entry : map) {
    const RegistryValue& value = entry.second;
    // The key is text, so SetField, which takes number keys, does not fit. Key and inner table are
    // pushed by hand and stored by the SetTable at the end of the loop.
    native::PushText(L, entry.first);
    lua::NewTable(L);
    native::SetField(L, 110, [&] { lua::PushNumber(L, value.Type); });
    native::SetField(L, 112, [&] { native::PushText(L, value.Name); });
    native::SetField(L, 111, [&] {
      // Integers go over as the 64-bit userdata type, since a Lua number held as a double is exact
      // only up to 2^53.
      if (value.Type == REG_DWORD || value.Type == REG_QWORD)
        script_int64::Push(L, value.Number);
      else
        native::PushText(L, value.Text);  // the text, or the type's name for other types
    });
    lua::SetTable(L, -3);
  }
}

int ScriptReadRegistry(lua_State* L) {
  if (!native::IsText(L, 1) || !native::IsNumber(L, 2) || !native::IsTruth(L, 3)) return lua::RaiseError(L, "error 009");
  // The script names only the part below the services key: Tcpip is read as
  // system\CurrentControlSet\Services\Tcpip.
  const std::u16string keyPath = u"system\\CurrentControlSet\\Services\\" + native::TextArgument(L, 1);
  const std::int32_t accessPath = native::NumberArgument(L, 2);
  const bool openOnly = native::TruthArgument(L, 3);
  RegistryValueMap map;
  int opened = 0;
  int stored = 0;
  switch (accessPath) {
    case 0:
      // The enumeration function is not among the arguments of the next call; it is put into a
      // slot, which has to happen first. The access library path does the same with slot 1.
      SetListingSlot(2, &EnumValuePlain);
      stored = EnumKeyValuesWithApi(keyPath, &map, openOnly, &opened, &OpenKeyPlain, &CloseKeyPlain, &QueryValuePlain);
      break;
    case 1:
      SetListingSlot(1, &FsapiRegEnumValue);
      stored = EnumKeyValuesAccessLibrary(keyPath, &map, openOnly, &opened); break;
    case 2: stored = EnumKeyValuesLowLevel(keyPath, &map, openOnly, &opened); break;
    default: break;  // no such access path: nothing is read
  }
  PushRegistryValues(L, map, openOnly, opened, stored);
  return 1;
}

int ScriptGetFileInfoText(lua_State* L) {
  if (!native::IsText(L, 1) || !native::IsTruth(L, 2) || !native::IsTruth(L, 3)) return lua::RaiseError(L, "error 008");
  std::u16string path = native::TextArgument(L, 1);
  std::u16string mapped;
  // For a 32-bit process, Windows redirects System32 to another folder; the Sysnative alias
  // reaches the real one. The path is replaced only when the mapping reports success.
  if (System32ToSysnative(path.c_str(), mapped)) path = mapped;
  char16_t text[kSignerNameChars] = {};
  DWORD status = 0;
  if (!GetFileInfoText(path.c_str(), text, native::TruthArgument(L, 2) ? 1 : 0, native::TruthArgument(L, 3) ? 1 : 0,
                       &status))
    text[0] = 0;
  native::PushText(L, text);
  lua::PushBoolean(L, status != 0);
  return 2;
}

int ScriptIsStopRequested(lua_State* L) {
  if (!native::IsCheckerArgument(L, 1)) return lua::RaiseError(L, "error 003");
  // The process-wide flag is enough by itself; the checker is asked only while the flag is clear.
  // A userdata that is not the registered checker adds nothing, so the answer is then false.
  bool stop = StrongModeState::stop.load() != 0;
  if (!stop) {
    IStrongModeScriptOwner* owner = OwnerArgument(L, 1);
    stop = owner != nullptr && owner->IsStopRequested() != 0;
  }
  lua::PushBoolean(L, stop);
  return 1;
}

int ScriptReadKernelMemory(lua_State* L) {
  if (!native::IsInt64(L, 1) || !native::IsNumber(L, 2)) return lua::RaiseError(L, "error 010");
  const std::uint64_t address = native::Int64Argument(L, 1);
  const std::int32_t size = native::NumberArgument(L, 2);
  bool pushed = false;
  // The size is tested while still signed, so -1 fails here instead of turning into 4294967295 in
  // the cast below.
  if (address != 0 && size >= 1 && size <= kScriptKernelReadMax) {
    KernelMemStream* stream = KernelMemStream::Create(static_cast<DWORD>(size), static_cast<DWORD>(address),
                                                      static_cast<DWORD>(address >> 32));
    if (stream != nullptr) {
      // Allocated without throwing, and resized inside the try, so that running out of memory
      // still reaches the Close and the delete below and gives false.
      std::vector<std::uint8_t>* bytes = new (std::nothrow) std::vector<std::uint8_t>;
      DWORD read = 0;
      bool ok = false;
      if (bytes != nullptr) {
        try {
          bytes->resize(static_cast<std::size_t>(size));
          ok = KernelMemStream::Read(stream, bytes->data(), static_cast<DWORD>(size), &read, nullptr) != 0;
        } catch (const std::bad_alloc&) {
          ok = false;
        }
      }
      KernelMemStream::Close(stream);
      // Only the bytes reported as read are handed over, so a partial read gives a shorter buffer.
      // A true ok also implies that bytes is not null.
      if (ok && read >= 1 && read <= static_cast<DWORD>(kScriptKernelReadMax))
        pushed = script_buffer::Push(L, bytes->data(), read) != 0;
      delete bytes;
    }
  }
  if (!pushed) lua::PushBoolean(L, false);
  return 1;
}

int ScriptQueryTrust(lua_State* L) {
  if (!native::IsCheckerArgument(L, 1) || !native::IsText(L, 2) || !native::IsNumber(L, 3) || !native::IsNumber(L, 4))
    return lua::RaiseError(L, "error 014");
  // A pending stop or a foreign checker gives no results, which the script can tell apart from the
  // false of a file that was asked about and not trusted.
  if (StrongModeState::stop.load() != 0) return 0;
  IStrongModeScriptOwner* owner = OwnerArgument(L, 1);
  if (owner == nullptr) return 0;
  const std::u16string path = native::TextArgument(L, 2);
  DWORD result = 0;
  const int trusted = owner->QueryTrust(path.c_str(), static_cast<DWORD>(native::NumberArgument(L, 3)),
                                        static_cast<DWORD>(native::NumberArgument(L, 4)), &result);
  lua::PushBoolean(L, trusted != 0);
  lua::PushNumber(L, result);
  return 2;
}

int ScriptGetEngineHostPath(lua_State* L) {
  char16_t path[260] = {};
  if (EngineHost_PathOp(path) == 0) return 0;
  // Guarantees a terminator, because PushText measures the text by searching for one.
  path[259] = 0;
  native::PushText(L, path);
  return 1;
}

int ScriptQuerySymbolicLink(lua_State* L) {
  if (!native::IsText(L, 1)) return lua::RaiseError(L, "error 013q");
  // Uses the thread's ANSI code page, not the CP_ACP of TextArgument. PushText writes in the same
  // page, so a link target returned here can be passed back in to follow a chain of links.
  const std::u16string name = winsim::MultiByteToWide(CP_THREAD_ACP, native::NarrowArgument(L, 1));
  std::u16string target;
  if (!QuerySymbolicLinkTarget(name.c_str(), &target)) return 0;
  native::PushText(L, target);
  return 1;
}

int ScriptShiftCipher(lua_State* L) {
  if (!native::IsText(L, 1) || !native::IsText(L, 2) || !native::IsNumber(L, 3) || !native::IsNumber(L, 4))
    return lua::RaiseError(L, "error 002cc");
  const std::string text = native::NarrowArgument(L, 1);
  std::string key = native::NarrowArgument(L, 2);
  const bool decode = native::NumberArgument(L, 3) != 0;
  const std::int32_t limit = native::NumberArgument(L, 4);
  // Cuts the key to at most limit characters: secret with 3 becomes sec, with 10 it stays whole,
  // and a negative limit empties it. The comparison is made in signed 64 bits because against an
  // unsigned size -1 would count as huge and leave the key uncut.
  if (limit < static_cast<std::int64_t>(key.size())) key.resize(limit < 0 ? 0 : static_cast<std::size_t>(limit));
  const std::string result = ShiftCipher(decode, text, key);
  // Pushed with its length, so zero bytes in the result do not cut it short.
  lua::PushLString(L, result.data(), result.size());
  return 1;
}

int ScriptHashKernelImageHeaders(lua_State* L) {
  if (!native::IsInt64(L, 1) || !native::IsNumber(L, 2)) return lua::RaiseError(L, "error 004_m");
  const std::uint64_t address = native::Int64Argument(L, 1);
  const std::int32_t size = native::NumberArgument(L, 2);
  // Tested before the cast to DWORD, which would turn a negative size into a very large one.
  if (size <= 0) return 0;
  BYTE digest[16] = {};
  if (HashKernelImageHeadersGuarded(static_cast<DWORD>(size), digest, static_cast<DWORD>(address),
                                    static_cast<DWORD>(address >> 32)) == 0)
    return 0;
  char16_t hex[33];
  BytesToHexW(hex, digest, sizeof(digest));
  native::PushText(L, hex);
  return 1;
}

// Must stay in the order of g_nativeNames, as Register joins the two by index: slot 2 is rdfile
// and entry 2 is ScriptReadFile. A function added to one list needs its name at the same place in
// the other, ahead of the library's name.
constexpr LuaCFunction kNativeFunctions[kNativeFunctionCount] = {
    L_DPrint,          ScriptDebugPrint,      ScriptReadFile,         ScriptIsWow64,
    ScriptGetOsVersion, ScriptRegexMatch,     ScriptSplitPath,        ScriptResolveDriverPath,
    ScriptReadRegistry, ScriptGetFileInfoText, ScriptIsStopRequested, ScriptReadKernelMemory,
    ScriptQueryTrust,  ScriptGetEngineHostPath, ScriptQuerySymbolicLink, ScriptShiftCipher,
    ScriptHashKernelImageHeaders};

// ntdll's three entries, looked up once per process.
struct SymbolicLinkEntries {
  using InitFn = void (*)(UNICODE_STRING*, const char16_t*);
  using OpenFn = NTSTATUS (*)(HANDLE*, DWORD, OBJECT_ATTRIBUTES*);
  using QueryFn = NTSTATUS (*)(HANDLE, UNICODE_STRING*, ULONG*);
  // Each stays null when ntdll does not export the name, so users must test all three before
  // calling.
  InitFn init = nullptr;
  OpenFn open = nullptr;
  QueryFn query = nullptr;
};

const SymbolicLinkEntries& LinkEntries() {
  static std::once_flag once;
  static SymbolicLinkEntries entries;
  std::call_once(once, [] {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return;
    entries.init = reinterpret_cast<SymbolicLinkEntries::InitFn>(GetProcAddress(ntdll, "RtlInitUnicodeString"));
    entries.open = reinterpret_cast<SymbolicLinkEntries::OpenFn>(GetProcAddress(ntdll, "ZwOpenSymbolicLinkObject"));
    entries.query = reinterpret_cast<SymbolicLinkEntries::QueryFn>(GetProcAddress(ntdll, "ZwQuerySymbolicLinkObject"));
  });
  return entries;
}

}  // namespace

// Opens the link object, queries its target and closes it again. The target is written only on
// success; otherwise the caller's text is left as it was.
bool QuerySymbolicLinkTarget(const char16_t* name, std::u16string* target) {
  const SymbolicLinkEntries& entries = LinkEntries();
  if (entries.init == nullptr || entries.open == nullptr || entries.query == nullptr || name == nullptr) return false;
  UNICODE_STRING counted{};
  // Stores a pointer to the caller's text and its length without copying, so name must stay valid
  // until the open has returned.
  entries.init(&counted, name);
  OBJECT_ATTRIBUTES attributes{};
  // The size of this structure when pointers take 4 bytes: six fields of 4 bytes each.
  attributes.Length = 24;
  attributes.ObjectName = &counted;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  HANDLE link = nullptr;
  if (entries.open(&link, SYMBOLIC_LINK_QUERY, &attributes) != STATUS_SUCCESS) return false;
  char16_t buffer[130] = {};  // a counted text of 260 bytes
  UNICODE_STRING answer{260, 260, buffer};
  // Nothing is in the buffer yet; the maximum length of 260 bytes tells the query how much room it
  // has. A longer target makes the query fail.
  answer.Length = 0;
  const bool read = entries.query(link, &answer, nullptr) == STATUS_SUCCESS;
  // The length is in bytes and the result need not be terminated, so the characters are counted:
  // \Device\HarddiskVolume1 comes back as 46 bytes, which is 23 characters.
  if (read) target->assign(buffer, std::min<std::size_t>(answer.Length / sizeof(char16_t), 259));
  NtClose(link);
  return read;
}

namespace native_library {

const char* LibraryName() { return NativeName(kNativeFunctionCount); }
// Positions count from 1 and slots from 0: position 3 gives slot 2, rdfile. Position 0 is not
// allowed, as the subtraction would wrap around.
const char* FunctionName(std::size_t position) { return NativeName(position - 1); }

void Register(lua_State* L) {
  std::vector<LuaRegEntry> entries;
  for (std::size_t i = 0; i < kNativeFunctionCount; ++i) entries.push_back({NativeName(i), kNativeFunctions[i]});
  // The entry with a null name ends the list; registration has no count to go by.
  entries.push_back({nullptr, nullptr});
  ScriptRegister(L, LibraryName(), entries.data());
}

void SetScriptOwner(lua_State* L, IStrongModeScriptOwner* owner) {
  // Light userdata is only a pointer: Lua neither owns nor frees the checker, so it must live as
  // long as scripts in this state can name it. A second call replaces the first owner.
  lua::PushLightUserdata(L, owner);
  lua::SetField(L, kLuaRegistryIndex, kScriptOwnerKey);
}

}  // namespace native_library

}  // namespace pellan3
