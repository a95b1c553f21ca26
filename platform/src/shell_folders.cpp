// The shell's special folders by CSIDL, derived from the machine's facts like the environment's
// profile variables, each overridable in [shellfolders] by its shell name.
#include <cstring>
#include <optional>
#include <string>

#include "fault.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

std::u16string Setting(const char* key, const char* fallback) {
  return winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", key, fallback));
}

// The comparison ignores case, an unset value counts as amd64, and a value outside the three names
// means a 32-bit machine.
bool Native64() {
  const std::u16string native = winsim::ToLower(Setting("native", "amd64"));
  return native == u"amd64" || native == u"x64" || native == u"arm64";
}

struct ShellFolder {
  int csidl;
  const char* shellName;  // the key of its [shellfolders] override
};

// This table decides which CSIDLs are known: FolderOf reports a CSIDL without a row as not found.
// A new row also needs a case in DefaultFolder, whose default branch gives an empty string that
// would pass for a found folder.
constexpr ShellFolder kFolders[] = {
    {CSIDL_DESKTOPDIRECTORY, "Desktop"},   {CSIDL_APPDATA, "AppData"},
    {CSIDL_LOCAL_APPDATA, "Local AppData"}, {CSIDL_INTERNET_CACHE, "Cache"},
    {CSIDL_COMMON_APPDATA, "Common AppData"}, {CSIDL_WINDOWS, "Windows"},
    {CSIDL_SYSTEM, "System"},              {CSIDL_PROGRAM_FILES, "Program Files"},
    {CSIDL_PROFILE, "Profile"},            {CSIDL_SYSTEMX86, "SystemX86"},
    {CSIDL_PROGRAM_FILESX86, "Program Files (x86)"},
};

// The folder's default text from the machine's facts.
std::u16string DefaultFolder(int csidl) {
  const std::u16string windir = Setting("windir", "C:\\Windows");
  // The drive follows the Windows folder, so "D:\WINNT" puts the profile under "D:\Users". A value
  // without a colon in second place falls back to "C:".
  const std::u16string drive = (windir.size() >= 2 && windir[1] == u':') ? windir.substr(0, 2) : u"C:";
  const std::u16string profile = drive + u"\\Users\\" + Setting("username", "User");
  const bool native64 = Native64();
  const bool wow64 = winsim::MachineSettingInt("machine", "wow64", 1) != 0;
  const std::u16string programFiles = drive + u"\\Program Files";
  // A 32-bit machine has a single program folder, so both names lead to "\Program Files" there.
  const std::u16string programFilesX86 = native64 ? drive + u"\\Program Files (x86)" : programFiles;
  switch (csidl) {
    case CSIDL_DESKTOPDIRECTORY: return profile + u"\\Desktop";
    case CSIDL_APPDATA: return profile + u"\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return profile + u"\\AppData\\Local";
    case CSIDL_INTERNET_CACHE: return profile + u"\\AppData\\Local\\Microsoft\\Windows\\INetCache";
    case CSIDL_COMMON_APPDATA: return drive + u"\\ProgramData";
    case CSIDL_WINDOWS: return windir;
    case CSIDL_SYSTEM: return windir + u"\\system32";
    // With wow64 on (the default) and a 64-bit machine, the caller is answered as a 32-bit process
    // and gets the x86 folder. CSIDL_SYSTEM above is not redirected this way; CSIDL_SYSTEMX86
    // names the SysWOW64 folder instead.
    case CSIDL_PROGRAM_FILES: return native64 && wow64 ? programFilesX86 : programFiles;
    case CSIDL_PROFILE: return profile;
    case CSIDL_SYSTEMX86: return windir + (native64 ? u"\\SysWOW64" : u"\\system32");
    case CSIDL_PROGRAM_FILESX86: return programFilesX86;
    default: return {};
  }
}

// Nullopt means the CSIDL has no row in kFolders. For a known one the override is looked up first
// and the derived default is used otherwise.
std::optional<std::u16string> FolderOf(int csidl) {
  for (const auto& f : kFolders) {
    if (f.csidl != csidl) continue;
    // An override that is present but empty counts as unset.
    if (auto custom = winsim::MachineSetting("shellfolders", f.shellName); custom && !custom->empty())
      return winsim::Utf8ToUtf16(*custom);
    return DefaultFolder(csidl);
  }
  return std::nullopt;
}

// Creates the folder and its missing parents; 0 or the Win32 error of the first level that failed.
DWORD CreateFolderPath(const std::u16string& folder) {
  // Each separator, and the end of the text, closes one level. For "C:\Users\Bob" the loop tests
  // "C:\Users" at i = 8 and the whole path at i = 12, so a parent exists before its child is
  // created.
  for (std::size_t i = 3; i <= folder.size(); ++i) {  // past "X:\"
    if (i != folder.size() && folder[i] != u'\\') continue;
    const std::u16string level = folder.substr(0, i);
    const DWORD attributes = GetFileAttributesW(level.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(level.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      // The folder can appear between the attribute query and the create call, so this error
      // counts as success.
      if (error != ERROR_ALREADY_EXISTS) return error;
    }
  }
  return 0;
}

// The buffer's size is not passed, so the caller must provide room for MAX_PATH characters. The
// path is written last: after any failure past the null check the buffer holds an empty string.
HRESULT GetFolderPath(int csidl, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = 0;
  const auto folder = FolderOf(csidl & ~CSIDL_FLAG_MASK);
  // A length equal to MAX_PATH is refused too, because the terminator needs the last place.
  if (!folder || folder->size() >= MAX_PATH) return E_INVALIDARG;
  if ((csidl & CSIDL_FLAG_CREATE) != 0) {
    if (DWORD error = CreateFolderPath(*folder)) return HRESULT_FROM_WIN32(error);
  }
  std::memcpy(path, folder->c_str(), (folder->size() + 1) * sizeof(char16_t));
  return S_OK;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD, LPWSTR path) {
  if (auto e = winsim::internal::TakeFault("SHGetFolderPathW")) return HRESULT_FROM_WIN32(*e);
  if (token != nullptr) return E_INVALIDARG;
  return GetFolderPath(csidl, path);
}

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
  if (auto e = winsim::internal::TakeFault("SHGetSpecialFolderPathW")) {
    SetLastError(*e);
    return FALSE;
  }
  // The create argument alone decides about creation; flag bits that came in with csidl are
  // dropped first.
  const HRESULT hr = GetFolderPath((csidl & ~CSIDL_FLAG_MASK) | (create ? CSIDL_FLAG_CREATE : 0), path);
  if (hr == S_OK) return TRUE;
  const auto code = static_cast<DWORD>(hr);
  // An HRESULT that wraps a Win32 error is unwrapped to its low 16 bits, so 0x80070005 becomes 5
  // (access denied). Other failures are reported as an invalid parameter.
  SetLastError((code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : DWORD{ERROR_INVALID_PARAMETER});
  return FALSE;
}
