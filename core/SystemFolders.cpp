/*
 * Builds the texts of the Windows system folders and answers whether a path lies in one of them.
 * The path tests go through one CachedFolderText per folder, which runs its builder on first use
 * and then hands out the stored text for the comparison. The public Build and Get functions keep
 * no text of their own; several of them serve as builders for the caches.
 */
#include "core/SystemFolders.h"

#include <atomic>

#include "core/PathTests.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "core/WideText.h"
#include "winsim/sync.h"
#include "winsim/sysdir.h"

namespace pellan3 {
namespace {

constexpr DWORD kExpandedCapacity = 520;

// One folder text, built once under its own critical section; the done flag is published only
// after the text is stored, so readers that see it set use the text without locking.
class CachedFolderText {
 public:
  using Builder = void (*)(std::u16string&);
  CachedFolderText(Builder builder, bool expandShortNames) : builder_(builder), expand_(expandShortNames) {
    InitializeCriticalSection(&section_);
  }
  ~CachedFolderText() { DeleteCriticalSection(&section_); }
  CachedFolderText(const CachedFolderText&) = delete;
  CachedFolderText& operator=(const CachedFolderText&) = delete;

  const std::u16string& Text() {
    // The first check avoids the lock once the text is ready; the second, under the lock, keeps a
    // thread that waited from building it again.
    if (!done_.load(std::memory_order_acquire)) {
      EnterCriticalSection(&section_);
      if (!done_.load(std::memory_order_relaxed)) {
        builder_(text_);
        if (expand_) {
          char16_t expanded[kExpandedCapacity];
          // A false answer covers a text without a tilde as well as a failed expansion, and the
          // built text then stays as it is.
          if (ExpandShortPathName(text_.c_str(), expanded, kExpandedCapacity)) text_ = expanded;
        }
        // An empty text is marked done as well, so a failed folder lookup is not repeated until
        // Reset.
        done_.store(true, std::memory_order_release);
      }
      LeaveCriticalSection(&section_);
    }
    // The reference is to the member itself, so it must not be used across a Reset.
    return text_;
  }

  void Reset() {
    EnterCriticalSection(&section_);
    done_.store(false);
    text_.clear();
    LeaveCriticalSection(&section_);
  }

 private:
  Builder builder_;
  bool expand_;
  CRITICAL_SECTION section_;
  std::atomic<bool> done_{false};
  std::u16string text_;
};

void BuildFullSystemDir(std::u16string& out) { BuildSystemDirPath(out, nullptr, true); }

void BuildWindowsDir(std::u16string& out) {
  char16_t buffer[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  // On success the length leaves out the terminator; for a buffer that is too small it is the size
  // needed. With 260 units, 259 characters are the longest text accepted.
  out = length != 0 && length < MAX_PATH ? std::u16string(buffer, length) : std::u16string();
}

void BuildRegeditPath(std::u16string& out) {
  BuildWindowsDir(out);
  char16_t expanded[kExpandedCapacity];
  // Expanded before the file name is added, which is why RegeditPath turns the cache's own
  // expansion off. If the folder is empty, the result is just "\regedit.exe".
  if (ExpandShortPathName(out.c_str(), expanded, kExpandedCapacity)) out = expanded;
  out += u"\\regedit.exe";
}

CachedFolderText& SystemDir() {
  // Constructing the cache only prepares its lock; the builder runs at the first call of Text.
  static CachedFolderText cache(BuildFullSystemDir, true);
  return cache;
}
CachedFolderText& SysNativeDir() {
  static CachedFolderText cache(GetSysNativeDirPath, true);
  return cache;
}
CachedFolderText& System32Dir() {
  static CachedFolderText cache(GetSystem32DirPath, false);
  return cache;
}
CachedFolderText& LastGoodDir() {
  static CachedFolderText cache(GetLastGoodSystem32DirPath, false);
  return cache;
}
CachedFolderText& WindowsDir() {
  static CachedFolderText cache(BuildWindowsDir, true);
  return cache;
}
CachedFolderText& RegeditPath() {
  static CachedFolderText cache(BuildRegeditPath, false);
  return cache;
}

bool Under(LPCWSTR path, CachedFolderText& folder) { return IsPathUnderFolder(path, folder.Text().c_str()); }

}  // namespace

bool GetSystemWindowsDirText(std::u16string& out) {
  char16_t buffer[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    out.clear();
    return false;
  }
  out.assign(buffer, length);
  return true;
}

void BuildSystemDirPath(std::u16string& out, LPCWSTR fileName, bool full) {
  std::u16string relative = CWow64Helper::Instance().isWow64 ? u"SysNative" : u"System32";
  if (fileName != nullptr && fileName[0] != 0) {
    relative += u"\\";
    relative += fileName;
  }
  std::u16string windows;
  if (full && GetSystemWindowsDirText(windows)) {
    // With C:\Windows and a.dll, a WOW64 process gets C:\Windows\SysNative\a.dll and any other
    // gets C:\Windows\System32\a.dll. `out` is first written here, after fileName was copied, so
    // fileName may point into it.
    out = windows + u"\\" + relative;
  } else {
    out = std::move(relative);
  }
}

void GetSysNativeDirPath(std::u16string& out) {
  std::u16string windows;
  out = GetSystemWindowsDirText(windows) ? windows + u"\\SysNative" : u"SysNative";
}

void GetSystem32DirPath(std::u16string& out) {
  std::u16string windows;
  out = GetSystemWindowsDirText(windows) ? windows + u"\\System32" : u"C:\\Windows\\System32";
}

void GetLastGoodSystem32DirPath(std::u16string& out) {
  std::u16string windows;
  out = GetSystemWindowsDirText(windows) ? windows + u"\\lastgood\\system32" : u"C:\\Windows\\lastgood\\system32";
}

bool IsPathInSystemDir(LPCWSTR path) { return Under(path, SystemDir()); }
bool IsPathInSysNativeDir(LPCWSTR path) { return Under(path, SysNativeDir()); }
bool IsPathInSystem32Dir(LPCWSTR path) { return Under(path, System32Dir()); }
bool IsPathInLastGoodSystem32Dir(LPCWSTR path) { return Under(path, LastGoodDir()); }
bool IsPathInWindowsDir(LPCWSTR path) { return Under(path, WindowsDir()); }

bool IsRegeditPath(LPCWSTR path) {
  return path != nullptr && EqualsNoCase(path, RegeditPath().Text());
}

bool IsPathInKeySystemFolder(LPCWSTR path) {
  // Under WOW64 the first two tests cover SysNative and System32; otherwise both stand for
  // System32. The Windows folder as a whole does not count, so C:\Windows\a.exe is not a match.
  return IsPathInSystemDir(path) || IsPathInSystem32Dir(path) || IsRegeditPath(path) ||
         IsPathInLastGoodSystem32Dir(path);
}

void ResetSystemFolderCaches() {
  // Calling the accessors constructs caches that were not used yet, but builds no text.
  for (CachedFolderText* cache : {&SystemDir(), &SysNativeDir(), &System32Dir(), &LastGoodDir(), &WindowsDir(),
                                  &RegeditPath()})
    cache->Reset();
}

}  // namespace pellan3
