/*
 * Decides by an entry's position whether its image is judged as a service or as a driver, once the
 * configuration bit for that test is set and the file exists. Services are judged by value name,
 * extension and application-data folder, drivers by extension and exact folder. Entry paths and
 * system folders both pass through Normalized first, so that different separators do not spoil the
 * comparisons.
 */
#include "report/UnusualServiceImage.h"

#include <string>

#include "config/BlackWhiteRuleTypes.h"
#include "core/Fsapi.h"
#include "core/PathTests.h"
#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kEntryFlagDllImage = 0x20;
// SHGetFolderPathW expects room for MAX_PATH units, so this must not shrink below 260.
constexpr std::size_t kPathChars = 260;

std::u16string Normalized(LPCWSTR text) {
  std::u16string path = text != nullptr ? text : u"";
  NormalizePathSeparators(path);
  return path;
}

// The extension after the last "." of the last path component, with its dot; empty without one.
std::u16string_view ExtensionOf(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'\\');
  const std::size_t dot = path.rfind(u'.');
  // A dot before the last backslash belongs to a folder name: "C:\a.b\run" has no extension, while
  // "C:\a.b\run.exe" gives ".exe".
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

// True when the path lies in one of the application-data folders, where services of the system
// and of known software do not keep their images.
bool InApplicationDataFolder(const std::u16string& path) {
  for (int csidl : {CSIDL_COMMON_APPDATA, CSIDL_APPDATA}) {
    char16_t folder[kPathChars] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder)) || folder[0] == 0) continue;
    const std::u16string normalized = Normalized(folder);
    // The folder may stand anywhere in the path, so a prefix in front of the drive letter does not
    // hide it.
    if (winsim::FindNoCase(path, normalized) != std::u16string::npos) return true;
  }
  return false;
}

bool IsUsualDriverFolder(std::u16string_view folder) {
  std::u16string windows;
  GetSystemWindowsDirText(windows);
  // Under WOW64 two folders count as usual, the drivers folder below the GetSystem32DirPath answer
  // and the one below syswow64; otherwise just system32\drivers does. An empty Windows folder text
  // is skipped, as joining it would give a path without a drive.
  if (CWow64Helper::Instance().isWow64) {
    std::u16string system;
    GetSystem32DirPath(system);
    return winsim::EqualsNoCase(folder, Normalized((system + u"\\drivers").c_str())) ||
           (!windows.empty() && winsim::EqualsNoCase(folder, Normalized((windows + u"\\syswow64\\drivers").c_str())));
  }
  return !windows.empty() && winsim::EqualsNoCase(folder, Normalized((windows + u"\\system32\\drivers").c_str()));
}

bool IsUnusualService(IAutorunItem* entry, const std::u16string& path) {
  const std::u16string_view extension = ExtensionOf(path);
  const std::u16string_view valueName = entry->GetValueName() != nullptr ? entry->GetValueName() : u"";
  // A ".dll" under ImagePath passes only with flag 0x20 set. Value names other than these two skip
  // the extension test and are judged by folder alone.
  if (winsim::EqualsNoCase(valueName, u"ImagePath")) {
    const bool exe = winsim::EqualsNoCase(extension, u".exe");
    const bool dll = winsim::EqualsNoCase(extension, u".dll") && (entry->GetFlags() & kEntryFlagDllImage) != 0;
    if (!exe && !dll) return true;
  } else if (winsim::EqualsNoCase(valueName, u"ServiceDll")) {
    if (!winsim::EqualsNoCase(extension, u".dll")) return true;
  }
  return InApplicationDataFolder(path);
}

bool IsUnusualDriver(const std::u16string& path) {
  if (!winsim::EqualsNoCase(ExtensionOf(path), u".sys")) return true;
  const std::size_t slash = path.rfind(u'\\');
  // A bare "name.sys" has no folder to compare and therefore does not count as unusual.
  if (slash == std::u16string::npos) return false;
  return !IsUsualDriverFolder(std::u16string_view(path).substr(0, slash));
}

}  // namespace

bool IsUnusualServiceImage(IAutorunItem* entry, bool ruleLogSelector) {
  if (entry == nullptr) return false;
  const CBlackWhiteRuleTypes& config = CBlackWhiteRuleTypes::Instance();
  const int flags = ruleLogSelector ? config.euatflg : config.ecatflg;
  const std::u16string path = Normalized(entry->GetFilePath());
  switch (entry->GetPosition()) {
    case kAutorunPositionService:
      // The bit is tested first, so a disabled test costs no file access.
      if ((flags & kUnusualImageServiceTest) == 0 || !FsapiPathFileExists(path.c_str())) return false;
      return IsUnusualService(entry, path);
    case kAutorunPositionDriver:
      if ((flags & kUnusualImageDriverTest) == 0 || !FsapiPathFileExists(path.c_str())) return false;
      return IsUnusualDriver(path);
    default:
      return false;
  }
}

}  // namespace pellan3
