/*
 * Converts system paths between the forms Windows uses for them: short and long names, System32
 * and Sysnative under WOW64, and the spellings found in driver registrations. The two directional
 * mappings share MapRedirectedSystemPath, and ToSysnativePath puts its own checks in front of one
 * of them. The results are plain strings, except for two helpers that return a BSTR the caller has
 * to free.
 */
#include "core/SystemPaths.h"

#include <iterator>
#include <vector>

#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/OsVersion.h"
#include "core/SelfModule.h"
#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "core/WideText.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/shlwapi.h"
#include "winsim/sysdir.h"
#include "winsim/sysinfo.h"

namespace pellan3 {
namespace {

// Generated short names such as PROGRA~1 contain a tilde, so a path without one can skip the file
// system query. The path must not be null.
bool HasTilde(LPCWSTR path) { return std::u16string_view(path).find(u'~') != std::u16string_view::npos; }

// The system Windows directory when it fits in MAX_PATH characters; empty otherwise.
std::u16string SystemWindowsDirectory() {
  std::u16string windows;
  GetSystemWindowsDirText(windows);
  return windows;
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string joined(folder);
  if (!joined.empty() && joined.back() != u'\\') joined.push_back(u'\\');
  joined.append(name);
  return joined;
}

// Windows XP (5.1) or Server 2003 / XP x64 (5.2), by the corrected version (COSVersionCheck).
bool IsXpOrServer2003() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
  return info.dwMajorVersion == 5 && (info.dwMinorVersion == 1 || info.dwMinorVersion == 2);
}

// "<system directory>\\..\\sysnative\\" canonicalised, built on first use; empty when the system
// directory can't be read.
const std::u16string& SysnativeFolderText() {
  static const std::u16string text = [] {
    char16_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::u16string();
    // For C:\Windows\system32 this gives C:\Windows\sysnative\. The closing backslash keeps a
    // prefix test from matching a longer folder name such as sysnative2. A failure is kept for the
    // process as an empty text.
    return AppendRelativeAndCanonicalize(std::u16string_view(system, length), u"..\\sysnative\\");
  }();
  return text;
}

}  // namespace

bool ExpandShortPathName(LPCWSTR path, LPWSTR buffer, DWORD bufferSize) {
  // False also means that there was nothing to expand, so callers go on with the text they have.
  if (path == nullptr || buffer == nullptr || !HasTilde(path)) return false;
  const DWORD length = FsapiGetLongPathName(path, buffer, bufferSize);
  return length != 0 && length < bufferSize;
}

bool IsWow64ProcessCached() { return CWow64Helper::Instance().isWow64 != FALSE; }

bool MapRedirectedSystemPath(LPCWSTR path, std::u16string& out, std::u16string_view fromName,
                             std::u16string_view toName) {
  // A null path gives an empty text and still counts as success; no branch of this function
  // returns false.
  if (path == nullptr) {
    out.clear();
    return true;
  }
  std::u16string expanded;
  if (HasTilde(path)) {
    char16_t buffer[MAX_PATH];
    const DWORD length = GetLongPathNameW(path, buffer, MAX_PATH);
    if (length != 0 && length < MAX_PATH) {
      expanded.assign(buffer, length);
    } else {
      // The long name was not available or did not fit, so the path is used with its short names,
      // cut to 259 characters. Paths without a tilde are not cut.
      expanded = std::u16string_view(path).substr(0, MAX_PATH - 1);
    }
  } else {
    expanded = path;
  }

  // Outside WOW64 the folder name is left alone and only the expansion applies.
  if (IsWow64ProcessCached()) {
    const std::u16string windows = SystemWindowsDirectory();
    if (!windows.empty()) {
      const std::u16string from = JoinPath(windows, fromName);
      // The match has to end at a folder boundary. From System32 to Sysnative,
      // C:\Windows\System32\a.dll becomes C:\Windows\Sysnative\a.dll, while
      // C:\Windows\System32x\a.dll stays as it is.
      if (StartsWithNoCase(expanded, from) &&
          (expanded.size() == from.size() || expanded[from.size()] == u'\\')) {
        out = JoinPath(windows, toName) + expanded.substr(from.size());
        return true;
      }
    }
  }
  out = std::move(expanded);
  return true;
}

bool SysnativeToSystem32(LPCWSTR path, std::u16string& out) {
  return MapRedirectedSystemPath(path, out, u"Sysnative", u"System32");
}

bool System32ToSysnative(LPCWSTR path, std::u16string& out) {
  return MapRedirectedSystemPath(path, out, u"System32", u"Sysnative");
}

bool ToSysnativePath(IDSScanResultItem* item, std::u16string& out) {
  if (item == nullptr || WantsRedirectionOff(item)) return false;
  LPCWSTR path = item->GetPath();
  const std::u16string& folder = SysnativeFolderText();
  // Accepts only a path that already lies below the sysnative folder; the mapping then writes its
  // System32 form under WOW64. On a false answer `out` is not touched.
  if (path == nullptr || folder.empty() || !StartsWithNoCase(path, folder)) return false;
  return SysnativeToSystem32(path, out);
}

void ResolveDriverImagePath(LPCWSTR windowsDir, LPCWSTR imagePath, std::u16string& out) {
  // Leaves `out` as the caller passed it, so an earlier value survives an empty image path.
  if (imagePath == nullptr || imagePath[0] == 0) return;
  const std::u16string_view windows = windowsDir ? std::u16string_view(windowsDir) : std::u16string_view();
  const std::u16string_view image(imagePath);

  static constexpr std::u16string_view kSystemRoot = u"\\systemroot";
  static constexpr std::u16string_view kSystemRootVariable = u"%systemroot%";
  if (StartsWithNoCase(image, kSystemRoot)) {
    // The rest keeps its leading backslash: with C:\Windows, \SystemRoot\system32\a.sys becomes
    // C:\Windows\system32\a.sys.
    out = std::u16string(windows) + std::u16string(image.substr(kSystemRoot.size()));
    return;
  }
  if (StartsWithNoCase(image, kSystemRootVariable)) {
    out = std::u16string(windows) + std::u16string(image.substr(kSystemRootVariable.size()));
    return;
  }

  // The answer when no rule below applies.
  out = image;
  static constexpr std::u16string_view kNtPrefix = u"\\??\\";
  static constexpr std::u16string_view kWindowsPrefix = u"\\WINDOWS\\";
  if (StartsWithNoCase(image, kNtPrefix)) {
    out = image.substr(kNtPrefix.size());
    return;
  }
  if (StartsWithNoCase(image, u"system32\\") || StartsWithNoCase(image, u"syswow64\\")) {
    out = std::u16string(windows) + u"\\" + std::u16string(image);
    return;
  }
  if (StartsWithNoCase(image, u"\\WINDOWS\\system32\\") ||
      StartsWithNoCase(image, u"\\WINDOWS\\syswow64\\")) {
    // Drops the nine characters of "\WINDOWS\" and puts the actual Windows folder in their place:
    // with D:\Win, \WINDOWS\system32\a.sys becomes D:\Win\system32\a.sys.
    out = std::u16string(windows) + u"\\" + std::u16string(image.substr(kWindowsPrefix.size()));
    return;
  }

  // Old systems register bare driver file names that live in system32\drivers.
  if (IsXpOrServer2003()) {
    // The copy serves only the search for a separator, so that a forward slash also marks a name
    // as not bare.
    std::u16string slashed(image);
    for (char16_t& c : slashed) {
      if (c == u'/') c = u'\\';
    }
    if (slashed.find(u'\\') == std::u16string::npos) {
      const std::u16string candidate =
          std::u16string(windows) + u"\\system32\\drivers\\" + std::u16string(image);
      // Without such a file, the bare name stays the answer.
      if (PathFileExistsW(candidate.c_str())) out = candidate;
    }
  }
}

BSTR GetWindowsDirBstr() {
  std::vector<char16_t> buffer(520);
  UINT length = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length >= buffer.size()) {
    buffer.resize(length);  // the reported size includes the terminator
    length = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // The directory text did not fit even in the size just reported, so the answer is an empty
    // string rather than a cut one.
    if (length >= buffer.size()) length = 0;
  }
  if (length == 0) return SysAllocString(u"");
  return SysAllocStringLen(buffer.data(), length);
}

BSTR BstrWithTrailingSlash(LPCWSTR text) {
  // An empty text stays empty, because a lone backslash would name the root of the current drive.
  if (text == nullptr || text[0] == 0) return SysAllocString(u"");
  std::u16string copy(text);
  if (copy.back() != u'\\') copy.push_back(u'\\');
  return SysAllocStringLen(copy.data(), static_cast<UINT>(copy.size()));
}

}  // namespace pellan3
