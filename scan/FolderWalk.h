// FolderWalk: the file-path enumerator's folder walk. It lists the files of a folder (and, for a
// recursive target, of every folder below it) and offers each to its host, passing over what the
// walk rules leave out: links that loop or lead to a folder already walked, excluded path
// prefixes, folders the cloud record store knows, files of the quarantine store and files older
// than the time threshold. It also searches for executables and shortcuts named after hidden
// entries, and turns file-system redirection off around system folders when asked.
// A scanned folder is outside input: only regular files that can be opened are offered; special
// files, entries that cannot be read and links to the host's files (drive Z:) outside every named
// target are passed over with a notice to the host (pellan3/PassedOver.h). The walk keeps its
// own stack of open folders (any depth, no recursion) and carries each folder's real location
// down to its sub-folders, so its cost grows with the number of entries, not with their depth.
// Thread-safety: a walk runs on one thread (the scan thread); the host answers its stop test from
// any thread. The volume test IsLocalNtfsOrFat32 is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "pellan3/PassedOver.h"
#include "pellan3/RuleFunc.h"
#include "winsim/strings.h"
#include "winsim/types.h"

namespace pellan3 {

// Message 4 of the enumerator: something was left out; wparam 3 = a folder or target under an
// excluded prefix (lparam the prefix) or known to the record store (lparam the folder).
inline constexpr DWORD kEnumMsgLeftOut = 4;
inline constexpr DWORD kLeftOutByPrefix = 3;

// What the walk asks of the enumerator that runs it.
class IFolderWalkHost {
 public:
  // One file found: true to go on, false to end the walk. `flags` holds the walk's own item flags
  // (0 or kFilePathFlagHiddenEntry); `attributes` are the file's attributes as the walk found
  // them; PastRedirection() tells whether redirection is off for it.
  virtual bool EmitFile(LPCWSTR path, DWORD flags, DWORD attributes) = 0;
  // Opens the next progress group with the expected number of items `weight`.
  virtual void OpenProgressGroup(DWORD weight) = 0;
  // True with *count = the saved item count of the target (folder, pattern or null, recursive);
  // false when none is saved (a count of 0 is none).
  virtual bool ReadSavedCount(LPCWSTR folder, LPCWSTR pattern, bool recursive, DWORD* count) = 0;
  // A notice to the controller (message 4 with wparam 3 for an excluded folder, with wparam
  // kLeftOutPassedOver and a PassedOverNotice for an entry that could not or must not be read).
  virtual void SendEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) = 0;
  // Whether a stop was asked for.
  virtual bool StopRequested() const = 0;
  // Called after each file of a target walked as the logged-on user: puts the user's token back
  // on the thread (the handling of the item may have reverted it).
  virtual void RenewImpersonation() = 0;

 protected:
  ~IFolderWalkHost() = default;
};

// The settings of one target's walk, filled by the enumerator before it walks the target.
struct FolderWalkSettings {
  bool realSysNative = false;  // "generic.scan_real_sysnative": redirection off in system folders
  bool skipLinks = false;      // the controller's scan type 1: reparse points are not entered
  bool recordStoreQuery = false;  // the controller's record-store flag; set: folders are not asked
  IRuleFunc* ruleFunc = nullptr;  // asked whether the record store knows a folder; may be null
  std::vector<std::u16string> excludedPrefixes;
  LONGLONG timeThreshold = 0;  // files created before it (100-ns units) are passed over; 0 = none
  DWORD targetFlags = 0;       // bit 1: search for executables and shortcuts behind hidden entries
  bool impersonating = false;  // the target is walked as the logged-on user
  // Where the named targets really lie (NameTargets): a link whose real location is on drive Z:
  // (the host's files) is followed only into one of them.
  std::vector<std::u16string> namedTargets;
};

class FolderWalk {
 public:
  explicit FolderWalk(IFolderWalkHost& host) : host_(host) {}
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  FolderWalkSettings& Settings() { return settings_; }

  // Notes which drive letters (C to Z) are removable drives; a flag once set stays set.
  void MarkRemovableDrives();
  // Forgets the folders walked and the links resolved or kept (a new enumeration).
  void Clear();
  // Stores where each of `paths` (the targets' folders or files, as named) really lies, for the
  // link rule of the host's drive; a path that cannot be resolved is kept as it is.
  void NameTargets(const std::vector<std::u16string>& paths);

  // Walks `folder` (no trailing backslash unless it is a drive root) for `pattern` (null or "*.*"
  // for every file), and below it when `recursive`. With `registerGroups`, opens the progress
  // groups of the target (or one group of its saved count). True to go on; false when the walk
  // was stopped (by the host's stop or a file the host refused).
  bool WalkFolder(const std::u16string& folder, bool recursive, LPCWSTR pattern, bool registerGroups);

  // The files of one folder matching `pattern` (null = "*.*"); sub-folders are not entered. A
  // folder that cannot be listed (other than missing) is passed over with a notice.
  // True to go on, false to stop.
  bool EnumFilesInFolder(const std::u16string& folder, LPCWSTR pattern);

  // The files beside a hidden entry whose names contain its name and end with `extension`
  // (a file kind entry: "*name*ext"; a folder kind: "*name<its extension>*ext"), offered with
  // kFilePathFlagHiddenEntry. True to go on, false to stop.
  bool EnumDisguisedFiles(const std::u16string& entryPath, bool fileKind, LPCWSTR extension);

  // Where the folder really lies when a component of it is a symbolic link or junction.
  // S_OK (0) with `real` set when a link was resolved; 1 when nothing needed resolving (`real` is
  // the path, or its long form); E_FAIL for a missing component, a link loop or a link whose
  // target is gone; E_INVALIDARG for a null path. `*linked` (when given) tells whether a link was
  // met on the way.
  HRESULT ResolveRealPath(LPCWSTR path, std::u16string& real, bool* linked = nullptr);

  // True for a drive root ("X:", "X:\\") and for any path on a drive marked removable.
  bool IsRemovableOrRoot(LPCWSTR path) const;

  // In a WOW64 process a path in the Windows folder's System32 becomes the same path below
  // SysNative; any other path comes back unchanged.
  static std::u16string MapSystem32(const std::u16string& path);

  // Whether a file being offered is taken from a system folder with redirection off.
  bool PastRedirection() const { return sysNative_; }

 private:
  struct OpenFolder;

  // Steps into one folder: the checks and the files of it. True to go on; `open` is set when its
  // sub-folders are to be walked. `knownReal` is the real location carried down from the parent
  // (null for a target, which is resolved here).
  bool EnterFolder(const std::u16string& folder, const std::u16string* knownReal, bool recursive,
                   LPCWSTR pattern, bool registerGroups, std::unique_ptr<OpenFolder>& open);
  // The next sub-folder of `parent` to walk, with its real location; false at the end.
  bool NextSubFolder(OpenFolder& parent, bool registerGroups, std::u16string& sub, std::u16string& real);
  HRESULT ResolveComponents(std::u16string current, std::vector<std::u16string> pending, std::u16string& real,
                            bool* linked);
  // Whether a real location on drive Z: lies inside a named target (always true on other drives).
  bool MayFollowTo(const std::u16string& real) const;
  // False (after the notice) when the file `path` with `attributes` must not be offered.
  bool Offerable(const std::u16string& path, DWORD attributes);
  void PassOver(PassedOverReason reason, const std::u16string& path, DWORD error, const std::u16string& target);
  bool AlreadyWalked(const std::u16string& real, LPCWSTR pattern);
  bool KnownToRecordStore(const std::u16string& folder);
  bool OfferFile(const std::u16string& folder, const std::u16string& file, DWORD flags, DWORD attributes);
  bool HiddenEntrySearch(const std::u16string& entryPath, bool fileKind);

  IFolderWalkHost& host_;
  FolderWalkSettings settings_;
  std::unordered_set<std::u16string, winsim::HashNoCase, winsim::EqualNoCase> walked_;
  std::map<std::u16string, std::u16string> resolvedLinks_;
  std::map<std::u16string, std::u16string> keptLinks_;
  std::array<bool, 26> removable_{};
  bool sysNative_ = false;
};

// Whether the drive of `letter` is a fixed, non-USB drive formatted NTFS or FAT32 (the drives on
// which the time threshold applies). False for any other letter or drive, and when the
// file-system name cannot be read.
bool IsLocalNtfsOrFat32(char16_t letter);

}  // namespace pellan3
