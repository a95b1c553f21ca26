/*
 * Walks folder trees depth first and offers the files found to the host, whose answers can end the
 * walk. WalkFolder keeps the open folders on a stack of its own: EnterFolder lists one folder's
 * files and, for a recursive walk, hands back an OpenFolder, from which NextSubFolder draws the
 * children one at a time. Folders are told apart by their real path, so one reached by two
 * resolvable ways is listed once for a pattern. That record and the link caches last until Clear.
 * In the walking and listing methods false means stop; a folder passed over gives true.
 */
#include "scan/FolderWalk.h"

#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "core/Fsapi.h"
#include "core/FsRedirection.h"
#include "core/PathTests.h"
#include "core/ProcessUtils.h"
#include "core/ReparsePoint.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/TextSplit.h"
#include "core/WideText.h"
#include "pellan3/ItemInterfaces.h"
#include "repair/Quarantine.h"
#include "scan/FilePathTarget.h"
#include "scan/FsapiFindFile.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/process.h"
#include "winsim/storage.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kLongPathUnits = 0x10400;
// A target shorter than this loses its device prefix in ResolveComponents; a longer one keeps it,
// as plain Win32 paths are by default limited to 260 units.
constexpr std::size_t kPrefixStripLimit = 260;
constexpr char16_t kAllFiles[] = u"*.*";

bool EndsWithSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

// folder + pattern, with a backslash between unless the folder ends with a separator.
std::u16string JoinPattern(const std::u16string& folder, LPCWSTR pattern) {
  std::u16string text = folder;
  if (!EndsWithSeparator(text)) text += u'\\';
  text += pattern != nullptr ? pattern : kAllFiles;
  return text;
}

// The drive through which the machine sees the host's own files.
constexpr char16_t kHostDrive = u'Z';

bool AttributesValid(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES; }

// Whether a failed listing or open means the entry could not be read, rather than that it is
// gone or matches nothing.
bool IsReadFailure(DWORD error) {
  return error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
         error != ERROR_NO_MORE_FILES;
}

bool IsWholePattern(LPCWSTR pattern) { return pattern == nullptr || EqualsNoCase(pattern, kAllFiles); }

// Removes a leading "\\\\?\\" or "\\??\\".
void StripDevicePrefix(std::u16string& text) {
  if (text.rfind(u"\\\\?\\", 0) == 0 || text.rfind(u"\\??\\", 0) == 0) text.erase(0, 4);
}

// The components of a path, with a leading "?", "??" or "." component joined to the next one as
// the prefix it stands for.
std::vector<std::u16string> PathComponents(const std::u16string& path) {
  std::vector<std::u16string> parts;
  SplitPathComponents(path, parts);
  // The parts "?", "C:", "a" become "\\?\C:", "a", so joining them with backslashes gives a path
  // that can be opened again.
  if (parts.size() >= 2) {
    const char16_t* prefix = nullptr;
    if (parts[0] == u"?") prefix = u"\\\\?\\";
    if (parts[0] == u"??") prefix = u"\\??\\";
    if (parts[0] == u".") prefix = u"\\\\.\\";
    if (prefix != nullptr) {
      parts[1] = prefix + parts[1];
      parts.erase(parts.begin());
    }
  }
  return parts;
}

// Restores the SysNative flag and turns redirection back on at the end of a scope.
class SysNativeScope {
 public:
  // Only saves the flag; the user sets it after construction. Scopes nest, so they have to end in
  // the reverse order of their making, or an outer state is put back too early.
  SysNativeScope(bool& flag, bool redirectionOff) : flag_(flag), saved_(flag) {
    if (redirectionOff) FsRedirectionDisable(&guard_);
  }
  ~SysNativeScope() {
    FsRedirectionRevert(&guard_);
    flag_ = saved_;
  }
  SysNativeScope(const SysNativeScope&) = delete;
  SysNativeScope& operator=(const SysNativeScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
  DWORD guard_ = 0;
};

// The USB test of a volume: a volume that cannot be opened or asked counts as not USB.
bool IsUsbVolume(char16_t letter) {
  const char16_t device[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  HANDLE volume = CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return false;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  alignas(STORAGE_DEVICE_DESCRIPTOR) BYTE answer[1024] = {};
  DWORD returned = 0;
  const BOOL asked = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), answer,
                                     sizeof(answer), &returned, nullptr);
  CloseHandle(volume);
  // The answer has to reach the end of BusType, or the field would be read from bytes the driver
  // never filled.
  if (!asked || returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(DWORD)) return false;
  STORAGE_DEVICE_DESCRIPTOR descriptor{};
  std::memcpy(&descriptor, answer, sizeof(descriptor));
  return descriptor.BusType == BusTypeUsb;
}

}  // namespace

bool IsLocalNtfsOrFat32(char16_t letter) {
  const char16_t root[] = {letter, u':', u'\\', 0};
  if (GetDriveTypeW(root) != DRIVE_FIXED) return false;
  if (IsUsbVolume(letter)) return false;
  char16_t fileSystem[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1))
    return false;
  const std::u16string name = winsim::ToLower(fileSystem);
  return name == u"ntfs" || name == u"fat32";
}

void FolderWalk::MarkRemovableDrives() {
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_REMOVABLE) removable_[letter - u'A'] = true;
  }
}

void FolderWalk::Clear() {
  walked_.clear();
  resolvedLinks_.clear();
  keptLinks_.clear();
}

// "D:", "D:\" and "D:/" are true for any letter; "D:\a" is true only if MarkRemovableDrives marked
// D.
bool FolderWalk::IsRemovableOrRoot(LPCWSTR path) const {
  if (path == nullptr) return false;
  const char16_t letter = ToUpperW(path[0]);
  if (letter < u'A' || letter > u'Z' || path[1] != u':') return false;
  const char16_t* rest = path + 2;
  if (rest[0] == 0 || ((rest[0] == u'\\' || rest[0] == u'/') && rest[1] == 0)) return true;
  return removable_[letter - u'A'];
}

std::u16string FolderWalk::MapSystem32(const std::u16string& path) {
  std::u16string mapped;
  System32ToSysnative(path.c_str(), mapped);
  return mapped;
}

// Asking also records: the first call for a folder and pattern answers false and the next one
// true. No pattern and "*.*" make the same key, while "*.exe" on the same folder counts as a new
// walk.
bool FolderWalk::AlreadyWalked(const std::u16string& real, LPCWSTR pattern) {
  // Without regard to case, in a hash set: the folders of a deep walk share a long prefix.
  std::u16string key = real;
  key += u'\\';
  key += pattern != nullptr ? pattern : kAllFiles;
  return !walked_.insert(std::move(key)).second;
}

bool FolderWalk::KnownToRecordStore(const std::u16string& folder) {
  if (settings_.ruleFunc == nullptr || settings_.recordStoreQuery) return false;
  std::u16string text = folder;
  if (!EndsWithSeparator(text)) text += u'\\';
  DWORD found = 0;
  if (settings_.ruleFunc->IsMd5InXD(nullptr, &found, const_cast<char16_t*>(text.c_str())) != S_OK ||
      found == 0)
    return false;
  host_.SendEnumMessage(kEnumMsgLeftOut, kLeftOutByPrefix, reinterpret_cast<LONG_PTR>(text.c_str()));
  return true;
}

// 0 means at least one link was followed, 1 that the path is usable but no link was replaced, and
// a failure code that it cannot be resolved; SUCCEEDED holds for 0 and 1 alike. `real` holds the
// path as given until the resolution succeeds.
HRESULT FolderWalk::ResolveRealPath(LPCWSTR path, std::u16string& real, bool* linked) {
  if (linked != nullptr) *linked = false;
  if (path == nullptr) return E_INVALIDARG;
  real = path;
  // A path such as "\\server\share\a" has no colon and is taken as real; "\\?\C:\a" has one and is
  // resolved.
  if (path[0] == u'\\' && std::u16string_view(path).find(u':') == std::u16string_view::npos) return 1;
  if (!EnableProcessTokenPrivilege(GetCurrentProcessId())) return 1;

  std::u16string longForm = path;
  std::vector<char16_t> buffer(kLongPathUnits);
  const DWORD length = GetLongPathNameW(path, buffer.data(), kLongPathUnits);
  if (length != 0 && length < kLongPathUnits) longForm.assign(buffer.data(), length);

  const HRESULT result = ResolveComponents(std::u16string(), PathComponents(longForm), real, linked);
  if (result == 0) resolvedLinks_[winsim::ToLower(path)] = real;
  return result;
}

// Resolves `pending` after the already real `current` (empty, or ending with a backslash).
HRESULT FolderWalk::ResolveComponents(std::u16string current, std::vector<std::u16string> pending,
                                      std::u16string& real, bool* linked) {
  HRESULT result = 1;
  std::set<std::u16string> visited;
  std::size_t index = 0;
  while (index < pending.size()) {
    current += pending[index];
    current += u'\\';
    ++index;
    const DWORD attributes = FsapiGetFileAttributes(current.c_str());
    if (!AttributesValid(attributes)) return E_FAIL;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) continue;
    const std::u16string key = winsim::ToLower(current);
    if (keptLinks_.count(key) != 0) continue;
    if (!visited.insert(key).second) return E_FAIL;  // the same link twice: a loop
    std::u16string target;
    const auto cached = resolvedLinks_.find(key);
    if (cached != resolvedLinks_.end()) {
      target = cached->second;
    } else {
      bool isLink = false;
      if (!GetReparsePointTarget(current.c_str(), target, &isLink)) return E_FAIL;
      if (!isLink) {
        // A reparse point that is not a link is an ordinary folder for the walk; remembering it
        // saves asking for its target again.
        keptLinks_.emplace(key, target);
        continue;
      }
      if (target.size() < kPrefixStripLimit) StripDevicePrefix(target);
      if (!AttributesValid(FsapiGetFileAttributes(target.c_str()))) return E_FAIL;
      resolvedLinks_.emplace(key, target);
    }
    if (linked != nullptr) *linked = true;
    result = 0;
    // Walk again over the target's components, then over those not yet walked.
    std::vector<std::u16string> next = PathComponents(target);
    // "C:\a\link\b" with link pointing to "D:\x" goes on as "D:", "x", "b" from an empty start.
    // The target's own components are walked too because they can be links themselves.
    next.insert(next.end(), pending.begin() + static_cast<std::ptrdiff_t>(index), pending.end());
    pending = std::move(next);
    index = 0;
    current.clear();
  }

  if (!settings_.impersonating) StripDevicePrefix(current);
  // Drops the closing backslash but keeps it behind a colon: "D:\x\" becomes "D:\x", while "D:\"
  // stays, since "D:" alone would mean the drive's current folder.
  if (current.size() > 2 && current.back() == u'\\' && current[current.size() - 2] != u':') current.pop_back();
  real = current;
  return result;
}

void FolderWalk::NameTargets(const std::vector<std::u16string>& paths) {
  settings_.namedTargets.clear();
  for (const std::u16string& path : paths) {
    std::u16string real;
    if (FAILED(ResolveRealPath(path.c_str(), real))) real = path;
    while (real.size() > 3 && EndsWithSeparator(real)) real.pop_back();
    settings_.namedTargets.push_back(real);
  }
}

// Only links into the host drive are limited. With "Z:\proj" named, "Z:\proj\src" may be followed
// but "Z:\project" may not, because the unit after the shared beginning is neither the end nor a
// backslash. With no target named, no link into that drive is followed.
bool FolderWalk::MayFollowTo(const std::u16string& real) const {
  if (real.size() < 2 || ToUpperW(real[0]) != kHostDrive || real[1] != u':') return true;
  for (const std::u16string& named : settings_.namedTargets) {
    if (!StartsWithNoCase(real, named)) continue;
    if (real.size() == named.size() || EndsWithSeparator(named) || real[named.size()] == u'\\') return true;
  }
  return false;
}

void FolderWalk::PassOver(PassedOverReason reason, const std::u16string& path, DWORD error,
                          const std::u16string& target) {
  // The notice points into the caller's strings and lives for this call only; a receiver that
  // keeps it has to copy the texts.
  PassedOverNotice notice;
  notice.reason = reason;
  notice.path = path.c_str();
  notice.error = error;
  notice.target = reason == PassedOverReason::kLinkNotFollowed ? target.c_str() : nullptr;
  host_.SendEnumMessage(kEnumMsgLeftOut, kLeftOutPassedOver, reinterpret_cast<LONG_PTR>(&notice));
}

bool FolderWalk::Offerable(const std::u16string& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    PassOver(PassedOverReason::kSpecialFile, path, 0, {});
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    std::u16string real;
    if (SUCCEEDED(ResolveRealPath(path.c_str(), real)) && !MayFollowTo(real)) {
      PassOver(PassedOverReason::kLinkNotFollowed, path, 0, real);
      return false;
    }
  }
  // Whether the file can be read at all, so that a file the scan cannot open is named instead of
  // being counted as scanned. The open does not block (only regular files open).
  FsapiHandleHolder file(FsapiCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (file.valid()) return true;
  const DWORD error = GetLastError();
  if (IsReadFailure(error)) PassOver(PassedOverReason::kUnreadable, path, error, {});
  return false;
}

// A folder whose sub-folders are being walked: its search, its real location and the redirection
// state of its walk (given back when it is closed).
struct FolderWalk::OpenFolder {
  std::u16string path;
  std::u16string real;
  // Declared before `entries`, so it is destroyed after it: the search is closed while the
  // redirection state it was opened under still holds.
  std::unique_ptr<SysNativeScope> scope;
  DWORD subFolderWeight = 1;
  CFsapiFindFile entries;
  bool started = false;
};

bool FolderWalk::WalkFolder(const std::u16string& folder, bool recursive, LPCWSTR pattern,
                            bool registerGroups) {
  if (settings_.skipLinks) {
    const DWORD attributes = FsapiGetFileAttributes(folder.c_str());
    if (AttributesValid(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  }
  DWORD saved = 0;
  // A saved count gives the whole target one group with that weight, so the groups for the folder
  // and its first-level sub-folders are not opened as well.
  if (registerGroups && host_.ReadSavedCount(folder.c_str(), pattern, recursive, &saved)) {
    host_.OpenProgressGroup(saved);
    registerGroups = false;
  }

  std::vector<std::unique_ptr<OpenFolder>> open;
  std::unique_ptr<OpenFolder> first;
  bool goOn = EnterFolder(folder, nullptr, recursive, pattern, registerGroups, first);
  if (first) open.push_back(std::move(first));
  std::u16string sub;
  std::u16string real;
  while (goOn && !open.empty()) {
    // Only the target's own folder opens groups for its first-level sub-folders.
    if (!NextSubFolder(*open.back(), registerGroups && open.size() == 1, sub, real)) {
      open.pop_back();
      continue;
    }
    std::unique_ptr<OpenFolder> child;
    goOn = EnterFolder(sub, &real, recursive, pattern, false, child);
    if (host_.StopRequested()) goOn = false;
    if (child) open.push_back(std::move(child));
  }
  while (!open.empty()) open.pop_back();  // innermost first: redirection is given back in order
  return goOn;
}

// Returns true also for a folder it passes over, leaving `open` empty; `open` is set only when
// sub-folders are to be walked. The scope is made first so that each early return gives the
// redirection state back.
bool FolderWalk::EnterFolder(const std::u16string& folder, const std::u16string* knownReal, bool recursive,
                             LPCWSTR pattern, bool registerGroups, std::unique_ptr<OpenFolder>& open) {
  auto scope = std::make_unique<SysNativeScope>(sysNative_, settings_.realSysNative);
  if (settings_.realSysNative && IsPathInKeySystemFolder(folder.c_str())) {
    sysNative_ = true;
    const DWORD attributes = FsapiGetFileAttributes(folder.c_str());
    if (AttributesValid(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        FsapiPathFileExists(folder.c_str()))
      return !Offerable(folder, attributes) || host_.EmitFile(folder.c_str(), 0, attributes);
  }

  std::u16string real;
  if (knownReal != nullptr) {
    real = *knownReal;
  } else if (FAILED(ResolveRealPath(folder.c_str(), real))) {
    return true;
  }
  // This has to stand before the listing, as it marks the folder: a link leading back up the tree
  // then finds its target already walked and ends there.
  if (AlreadyWalked(real, pattern)) return true;
  const int prefix = FindPathPrefixIndex(folder.c_str(), settings_.excludedPrefixes, true);
  if (prefix >= 0) {
    host_.SendEnumMessage(kEnumMsgLeftOut, kLeftOutByPrefix, reinterpret_cast<LONG_PTR>(settings_.excludedPrefixes[prefix].c_str()));
    return true;
  }
  if (KnownToRecordStore(folder)) return true;

  // With redirection off the folder is walked under its own name; otherwise the path goes through
  // the System32 to Sysnative mapping first.
  const std::u16string toWalk = settings_.realSysNative ? folder : MapSystem32(folder);
  DWORD subFolderWeight = 1;
  if (registerGroups) {
    // Weights are shares of progress: for all files the folder's own files count 100 and each
    // first-level sub-folder 500, a pattern such as "*.exe" gives 50 to each, and a plain name 1.
    // `pattern` is not null past the first test, because IsWholePattern takes null.
    DWORD weight = 1;
    if (IsWholePattern(pattern)) {
      weight = 100;
      subFolderWeight = 500;
    } else if (pattern[0] == u'*') {
      weight = subFolderWeight = 50;
    }
    host_.OpenProgressGroup(weight);
  }

  const bool goOn = EnumFilesInFolder(toWalk, pattern);
  if (!goOn || !recursive) return goOn;
  open = std::make_unique<OpenFolder>();
  open->path = toWalk;
  open->real = std::move(real);
  // Handing the scope on keeps the redirection state in force while the sub-folders are walked;
  // otherwise it would end with this method.
  open->scope = std::move(scope);
  open->subFolderWeight = subFolderWeight;
  return true;
}

bool FolderWalk::NextSubFolder(OpenFolder& parent, bool registerGroups, std::u16string& sub, std::u16string& real) {
  CFsapiFindFile& entries = parent.entries;
  while (true) {
    if (!parent.started) {
      parent.started = true;
      // Searches with "*.*" whatever the walk's pattern is, so "*.exe" still gets into folders
      // whose names do not match.
      if (!entries.FindFile(JoinPattern(parent.path, nullptr).c_str())) return false;
    } else if (!entries.FindNextFile()) {
      return false;
    }
    if (entries.IsDots() || !entries.IsDirectory()) continue;
    if (registerGroups) host_.OpenProgressGroup(parent.subFolderWeight);
    const std::u16string name = entries.GetFileName();
    if (name.empty()) continue;
    const bool isLink = (entries.Attributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (settings_.skipLinks && isLink) continue;
    sub = entries.GetFilePath();
    if (EqualsNoCase(sub, parent.path)) continue;
    std::u16string base = parent.real;
    if (!EndsWithSeparator(base)) base += u'\\';
    if (!isLink) {
      // An ordinary folder under a real one is real itself: below "D:\x", "b" gives "D:\x\b"
      // without another look at the disk, even if the walk came by a link.
      real = base + name;
      return true;
    }
    // Only the link itself needs resolving: everything above it is already real.
    const HRESULT resolved = ResolveComponents(base, {name}, real, nullptr);
    if (FAILED(resolved)) continue;  // a loop or a link whose target is gone
    if (resolved == 0) resolvedLinks_[winsim::ToLower(sub)] = real;
    if (!MayFollowTo(real)) {
      PassOver(PassedOverReason::kLinkNotFollowed, sub, 0, real);
      continue;
    }
    return true;
  }
}

bool FolderWalk::OfferFile(const std::u16string& folder, const std::u16string& file, DWORD flags,
                           DWORD attributes) {
  if (settings_.realSysNative && IsPathInWindowsDir(folder.c_str()) && IsPathInKeySystemFolder(file.c_str())) {
    // The file can lie in a key system folder even if the walk itself did not switch to it; the
    // scope covers just this one call, and the flag is put back on return.
    SysNativeScope scope(sysNative_, true);
    sysNative_ = true;
    return host_.EmitFile(file.c_str(), flags, attributes);
  }
  return host_.EmitFile(file.c_str(), flags, attributes);
}

// Shortcuts are looked for only where IsRemovableOrRoot accepts the path: for "E:\docs" that takes
// a drive E marked as removable. False comes from a host that refused a file or asked to stop.
bool FolderWalk::HiddenEntrySearch(const std::u16string& entryPath, bool fileKind) {
  if (!EnumDisguisedFiles(entryPath, fileKind, u".exe")) return false;
  if (IsRemovableOrRoot(entryPath.c_str()) && !EnumDisguisedFiles(entryPath, fileKind, u".lnk")) return false;
  return true;
}

bool FolderWalk::EnumFilesInFolder(const std::u16string& folder, LPCWSTR pattern) {
  CFsapiFindFile entries;
  // A folder that cannot be listed does not end the walk; only a read failure is reported, and a
  // pattern without a match is not.
  if (!entries.FindFile(JoinPattern(folder, pattern).c_str())) {
    const DWORD error = GetLastError();
    if (IsReadFailure(error)) PassOver(PassedOverReason::kUnreadable, folder, error, {});
    return true;
  }
  const bool searchHidden = (settings_.targetFlags & kTargetHiddenEntrySearch) != 0;
  bool goOn = true;
  do {
    if (entries.IsDots()) continue;
    const std::u16string path = entries.GetFilePath();
    const bool hidden = (entries.Attributes() & FILE_ATTRIBUTE_HIDDEN) != 0;
    // Stands before the age test, so the search around a hidden entry is made even when the entry
    // itself is too old to be offered.
    if (searchHidden && hidden && !HiddenEntrySearch(path, !entries.IsDirectory())) return false;
    if (!entries.IsDirectory()) {
      const bool quarantined = IsInQuarantineStore(path.c_str());
      const FILETIME& created = entries.Data().ftCreationTime;
      LONGLONG creation =
          static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
      // A time with the top bit set turns negative and is taken as 0, the oldest. With a threshold
      // of 1000 a file created at 999 is left out and one at 1000 stays; threshold 0 turns the
      // test off.
      if (creation < 0) creation = 0;
      const bool tooOld = settings_.timeThreshold != 0 && creation < settings_.timeThreshold;
      if (!tooOld && !quarantined && Offerable(path, entries.Attributes())) goOn = OfferFile(folder, path, 0, entries.Attributes());
      if (!tooOld) host_.RenewImpersonation();
    }
    if (host_.StopRequested()) return false;
    if (!goOn) return false;
  } while (entries.FindNextFile());
  return goOn;
}

bool FolderWalk::EnumDisguisedFiles(const std::u16string& entryPath, bool fileKind, LPCWSTR extension) {
  char16_t drive[4] = {};
  char16_t dir[MAX_PATH] = {};
  char16_t name[MAX_PATH] = {};
  char16_t ext[MAX_PATH] = {};
  if (_wsplitpath_s(entryPath.c_str(), drive, 4, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH) != 0) return true;
  // A hidden folder "E:\docs" gives "E:\*docs*.exe". For a hidden file the extension is left out,
  // so "E:\report.doc" gives "E:\*report*.exe"; a folder "E:\a.b" keeps it and gives
  // "E:\*a.b*.exe".
  std::u16string pattern = std::u16string(drive) + dir + u"*" + name;
  if (!fileKind) pattern += ext;
  pattern += u"*";
  pattern += extension;
  CFsapiFindFile matches;
  if (!matches.FindFile(pattern.c_str())) return true;
  do {
    if (matches.IsDirectory()) continue;
    const std::u16string match = matches.GetFilePath();
    // The hidden entry can match its own pattern; it is left to the ordinary listing.
    if (EqualsNoCase(match, entryPath) || !Offerable(match, matches.Attributes())) continue;
    if (!host_.EmitFile(match.c_str(), kFilePathFlagHiddenEntry, matches.Attributes()) || host_.StopRequested())
      return false;
  } while (matches.FindNextFile());
  return true;
}

}  // namespace pellan3
