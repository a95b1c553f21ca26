/*
 * Turns a list of target texts into file items handed to a callback. Init or Reset comes first,
 * then SetOption and Start, then Enumerate, which may serve whole drives from a change journal and
 * walks the remaining targets folder by folder. Each file found passes the same admission test for
 * stop, placeholder and item limit, then the extension filter, before it becomes an item. Progress
 * is kept as weight in numbered groups under progressLock_, because other threads ask for it.
 * stop_ is polled along the way and is cleared by Init and Reset, not by Enumerate.
 */
#include "scan/FilePathEnumerator.h"

#include <algorithm>
#include <new>

#include "core/Fsapi.h"
#include "core/OsVersion.h"
#include "core/PathTests.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/TextSplit.h"
#include "pellan3/ItemInterfaces.h"
#include "repair/Quarantine.h"
#include "scan/FilePathItem.h"
#include "scan/FsapiFindFile.h"
#include "scan/KeySystemFolders.h"
#include "scan/ProcessTree.h"
#include "scan/ProgressMeter.h"
#include "winsim/file.h"
#include "winsim/profile.h"
#include "winsim/security.h"
#include "winsim/strings.h"
#include "winsim/time.h"

namespace pellan3 {
namespace {

using _BaseModule::CAutoLocker;

// 86,400 seconds times 10,000,000 units make 864,000,000,000.
constexpr LONGLONG kOneDay = 0xC92A69C000LL;  // in 100-ns units
constexpr DWORD kFilterMessageRun = 50;       // a message 140 after this many files left out
constexpr DWORD kRecallAttributes = FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_RECALL_ON_OPEN;
constexpr DWORD kScanItemProcessFiles = 0x800;
constexpr DWORD kFolderWeight = 100;
constexpr DWORD kSubFolderWeight = 500;
constexpr DWORD kStarPatternWeight = 50;
constexpr DWORD kKeyFolderWeight = 100;

// A pattern of "*" alone does not count as whole; it is weighed like other patterns that begin
// with a star.
bool IsWholePattern(LPCWSTR pattern) {
  return pattern == nullptr || pattern[0] == 0 || EqualsNoCase(pattern, u"*.*");
}

LPCWSTR PatternOrNull(const std::u16string& pattern) { return pattern.empty() ? nullptr : pattern.c_str(); }

// Three characters are kept so that a drive root such as "C:\" does not lose its backslash and
// turn into "C:".
void TrimTrailingBackslashes(std::u16string& path) {
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
}

// The long form of a path holding short names; the path itself otherwise.
std::u16string LongForm(const std::u16string& path) {
  char16_t buffer[MAX_PATH] = {};
  return ExpandShortPathName(path.c_str(), buffer, MAX_PATH) ? std::u16string(buffer) : path;
}

// The current time as a count of 100-ns units since 1601 UTC: the clock the file times compare to.
LONGLONG UtcNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// Reverts the thread's impersonation at the end of a target whenever impersonation was asked
// for, so no later target or stage runs as the user.
class TargetIdentityScope {
 public:
  // The flag is held by reference: WalkTarget sets it after this object is made, and the
  // destructor must see the later value.
  explicit TargetIdentityScope(bool& impersonating) : impersonating_(impersonating) {}
  ~TargetIdentityScope() {
    if (impersonating_) RevertToSelf();
    impersonating_ = false;
  }
  TargetIdentityScope(const TargetIdentityScope&) = delete;
  TargetIdentityScope& operator=(const TargetIdentityScope&) = delete;

 private:
  bool& impersonating_;
};

}  // namespace

HRESULT CreateFilePathEnumerator(DWORD scanNumber, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  CFilePathEnumrator* made = CFilePathEnumrator::New();
  if (made == nullptr) return E_OUTOFMEMORY;
  // This reference passes to the caller with the returned interface.
  made->AddRef();
  made->SetScanNumber(scanNumber);
  *object = static_cast<IZorEnumerator*>(made);
  return S_OK;
}

CFilePathEnumrator* CFilePathEnumrator::New() { return new (std::nothrow) CFilePathEnumrator(); }

// Both helpers are given this object to call back into, so they must not outlive it.
CFilePathEnumrator::CFilePathEnumrator() : walk_(*this), fastPath_(*this) {}
CFilePathEnumrator::~CFilePathEnumrator() = default;

HRESULT CFilePathEnumrator::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IZorEnumerator) return E_NOINTERFACE;
  *object = static_cast<IZorEnumerator*>(this);
  AddRef();
  return S_OK;
}

ULONG CFilePathEnumrator::AddRef() { return ++references_; }

ULONG CFilePathEnumrator::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CFilePathEnumrator::SetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }

HRESULT CFilePathEnumrator::GetProperty(DWORD id, VARIANT* value) {
  if (id != 1) return E_NOTIMPL;
  // The variant works in both directions: it brings the item in as VT_BYREF and carries the
  // progress out as VT_UI4.
  if (value == nullptr || value->vt != VT_BYREF || value->byref == nullptr) return E_INVALIDARG;
  auto* item = static_cast<IZorEnumItem*>(value->byref);
  DWORD progress = 0;
  ComPtr<IFilePathItem> fileItem;
  // Asking for progress also counts the item as processed, so this is not a plain read and belongs
  // once to each finished item. An item of another type answers 0.
  if (SUCCEEDED(item->QueryInterface(IID_IFilePathItem, fileItem.ReceiveVoid())) && fileItem)
    progress = CountProcessed(fileItem->GetGroup());
  value->vt = VT_UI4;
  value->ulVal = progress;
  return S_OK;
}

DWORD CFilePathEnumrator::GetType() { return kFilePathEnumeratorType; }

void CFilePathEnumrator::ClearTotalWeight() {
  CAutoLocker hold(&progressLock_);
  totalWeight_ = 0;
}

HRESULT CFilePathEnumrator::Init(IMainController* controller) {
  ClearTotalWeight();
  stop_ = 0;
  controller_ = controller;
  walk_.MarkRemovableDrives();
  fastPath_.BindNtdll();
  fastPath_.Clear();
  if (controller_ != nullptr) {
    // The earlier setting stays in force when the controller does not answer or answers with
    // another type.
    VARIANT flag{};
    if (SUCCEEDED(controller_->GetProperty(kCtrlPropRecordStoreFlag, &flag)) && flag.vt == VT_BOOL)
      recordStoreQuery_ = flag.boolVal != 0;
  }
  return S_OK;
}

void CFilePathEnumrator::ClearLists(bool keepFilters) {
  targets_.clear();
  walk_.Clear();
  fastPath_.Clear();
  if (!keepFilters) {
    includeExtensions_.clear();
    excludeExtensions_.clear();
    walk_.Settings().excludedPrefixes.clear();
  }
  // The time threshold goes even when the filters are kept, so after Reset both the targets and
  // the time range have to be set again.
  timeThreshold_ = 0;
}

HRESULT CFilePathEnumrator::Uninit() {
  ClearLists(false);
  return S_OK;
}

HRESULT CFilePathEnumrator::Reset(IMainController* controller) {
  ClearLists(true);
  controller_ = controller;
  ClearTotalWeight();
  stop_ = 0;
  return S_OK;
}

HRESULT CFilePathEnumrator::SetOption(LPCWSTR key, LPCWSTR value) {
  if (key == nullptr) return E_NOTIMPL;
  const std::u16string_view text = value != nullptr ? std::u16string_view(value) : std::u16string_view();
  if (EqualsNoCase(key, u"generic.scancontent")) {
    // Each list option replaces the former list instead of adding to it.
    targets_.clear();
    SplitString(text, targets_, u'|');
  } else if (EqualsNoCase(key, u"filepath.include_ext")) {
    includeExtensions_.clear();
    SplitStringToSet(text, includeExtensions_);
  } else if (EqualsNoCase(key, u"filepath.exclude_ext")) {
    excludeExtensions_.clear();
    SplitStringToSet(text, excludeExtensions_);
  } else if (EqualsNoCase(key, u"filepath.exclude_path")) {
    walk_.Settings().excludedPrefixes.clear();
    SplitString(text, walk_.Settings().excludedPrefixes, u'|');
  } else if (EqualsNoCase(key, u"generic.savecount")) {
    // A null value switches this option off, whereas in the options below it leaves the setting as
    // it was.
    saveCount_ = value != nullptr && text == u"1";
  } else if (EqualsNoCase(key, u"generic.countsavefile")) {
    if (value != nullptr) countFile_ = value;
  } else if (EqualsNoCase(key, u"generic.scanitemflag")) {
    // One bit of a decimal number is tested: "2048" turns the option on and "2047" turns it off.
    if (value != nullptr) processFiles_ = (wcstoul(value, nullptr, 10) & kScanItemProcessFiles) != 0;
  } else if (EqualsNoCase(key, u"generic.setscanfiletimerange")) {
    if (value != nullptr) {
      const LONGLONG days = _wtoi64(value);
      // The range becomes a fixed moment at the time of this call: 7 days puts it
      // 6,048,000,000,000 units before now. 0 days turns the time test off.
      timeThreshold_ = days == 0 ? 0 : UtcNow() - days * kOneDay;
    }
  } else if (EqualsNoCase(key, u"generic.scan_real_sysnative")) {
    if (value != nullptr) realSysNative_ = _wtoi64(value) != 0;
  } else {
    return E_NOTIMPL;
  }
  return S_OK;
}

HRESULT CFilePathEnumrator::Start(IZorEnumCallback* callback) {
  callback_ = callback;
  return S_OK;
}

HRESULT CFilePathEnumrator::Stop() {
  // Nothing is interrupted here; the enumeration ends when it next looks at the flag.
  stop_ = 1;
  return S_OK;
}

HRESULT CFilePathEnumrator::SetScanNumber(DWORD value) {
  scanNumber_ = value;
  return S_OK;
}

// ---- Progress ------------------------------------------------------------------------------

void CFilePathEnumrator::OpenProgressGroup(DWORD weight) {
  // Opening a group does not close the one before. AdvanceGroups settles that when the next file
  // arrives, since files may be missing altogether.
  CAutoLocker hold(&progressLock_);
  ++currentGroup_;
  groups_[currentGroup_] = ProgressGroup{weight, 0, 0};
}

DWORD CFilePathEnumrator::CountProcessed(DWORD group) {
  CAutoLocker hold(&progressLock_);
  const auto found = groups_.find(group);
  // A group never gives more than its weight: with a weight of 3, the fourth processed file adds
  // nothing.
  if (found != groups_.end() && found->second.processed < found->second.weight) {
    ++found->second.processed;
    ++doneWeight_;
  }
  // Weights are partly estimates, so the answer is capped to keep progress from passing the total.
  return std::min(doneWeight_, totalWeight_);
}

void CFilePathEnumrator::AdvanceGroups() {
  if (currentGroup_ == lastGroup_) return;
  // Starting at the limit makes the first left-out file of the new group send a progress message
  // at once.
  filteredCounter_ = kFilterMessageRun;
  CAutoLocker hold(&progressLock_);
  // Groups opened and left without a file count as done in full; the group just left counts
  // the part of its weight that its files did not reach.
  for (auto it = groups_.upper_bound(lastGroup_); it != groups_.end() && it->first < currentGroup_; ++it)
    doneWeight_ += it->second.weight;
  const auto last = groups_.find(lastGroup_);
  if (last != groups_.end()) {
    last->second.items = itemsInGroup_;
    // With a weight of 100 and 30 files, 70 is added here and the files add the other 30 as they
    // are processed. With 130 files nothing is added here, and CountProcessed stops at 100.
    if (last->second.weight > itemsInGroup_) doneWeight_ += last->second.weight - itemsInGroup_;
  }
  itemsInGroup_ = 0;
  lastGroup_ = currentGroup_;
}

// Looks one level deep instead of counting files. A recursive target with 4 subfolders weighs 100
// + 4 * 500 = 2100 for a whole pattern, 50 + 4 * 50 = 250 for "*.exe" and 1 + 4 * 1 = 5 for a
// plain name.
DWORD CFilePathEnumrator::EstimateTargetWeight(const FilePathTarget& target) {
  DWORD total = 0;
  DWORD perFolder = 0;
  if (!IsWholePattern(target.pattern.c_str())) {
    perFolder = target.pattern[0] == u'*' ? kStarPatternWeight : 1;
    total += perFolder;
  } else {
    total += kFolderWeight;
    perFolder = kSubFolderWeight;
  }
  if ((target.flags & kTargetRecursive) == 0) return total;
  std::u16string search = target.path;
  if (!search.empty() && search.back() != u'\\' && search.back() != u'/') search += u'\\';
  search += u"*.*";
  CFsapiFindFile entries;
  // A folder that cannot be listed still keeps its own weight.
  if (!entries.FindFile(search.c_str())) return total;
  do {
    if (entries.IsDirectory() && !entries.IsDots()) total += perFolder;
  } while (entries.FindNextFile());
  return total;
}

DWORD CFilePathEnumrator::GetTotalWeight() {
  {
    CAutoLocker hold(&progressLock_);
    // The total is worked out once and then reused. The lock is released in between because the
    // estimate reads the disk, and progress requests should not wait for that.
    if (totalWeight_ != 0) return totalWeight_;
  }
  DWORD total = 0;
  for (const std::u16string& text : targets_) {
    const FilePathTarget target = ParseFilePathTarget(text);
    DWORD weight = 0;
    if (target.keyPath) {
      // A count saved by an earlier complete run is preferred to the estimate; without one, 12 key
      // folders weigh 1200.
      if (!ReadItemCount(kKeyPathTarget, nullptr, false, &weight)) {
        CKeyPaths keys;
        keys.Build(realSysNative_);
        weight = static_cast<DWORD>(keys.Count()) * kKeyFolderWeight;
      }
    } else {
      const bool recursive = (target.flags & kTargetRecursive) != 0;
      if (!ReadItemCount(target.path.c_str(), PatternOrNull(target.pattern), recursive, &weight))
        weight = EstimateTargetWeight(target);
    }
    total += weight;
  }
  CAutoLocker hold(&progressLock_);  // progress answers on other threads read it
  totalWeight_ = total;
  return total;
}

// ---- Saved counts --------------------------------------------------------------------------

bool CFilePathEnumrator::HasItemCountKey(LPCWSTR path, LPCWSTR pattern, bool recursive) const {
  // Counts are kept for the key folders and for complete recursive walks of fixed drives. The
  // limit of 3 characters lets "C:\" through and refuses "C:\Dir".
  if (!saveCount_ || path == nullptr || countFile_.empty()) return false;
  if (EqualsNoCase(path, kKeyPathTarget)) return true;
  return recursive && IsWholePattern(pattern) && std::u16string_view(path).size() <= 3 &&
         GetDriveTypeW(path) == DRIVE_FIXED;
}

bool CFilePathEnumrator::ReadItemCount(LPCWSTR path, LPCWSTR pattern, bool recursive, DWORD* count) {
  *count = 0;
  if (!HasItemCountKey(path, pattern, recursive)) return false;
  *count = GetPrivateProfileIntW(kItemCountSection, path, 0, countFile_.c_str());
  // Zero also stands for a missing entry, so a saved count of 0 is treated as no count and the
  // caller falls back to its estimate.
  return *count != 0;
}

bool CFilePathEnumrator::WriteItemCount(LPCWSTR path, LPCWSTR pattern, bool recursive, DWORD count) {
  if (!HasItemCountKey(path, pattern, recursive)) return false;
  std::u16string text;
  // std::to_string gives narrow digits, which are plain ASCII and can be widened one by one.
  for (const char c : std::to_string(count)) text += static_cast<char16_t>(c);
  return WritePrivateProfileStringW(kItemCountSection, path, text.c_str(), countFile_.c_str()) != FALSE;
}

bool CFilePathEnumrator::ReadSavedCount(LPCWSTR folder, LPCWSTR pattern, bool recursive, DWORD* count) {
  return ReadItemCount(folder, pattern, recursive, count);
}

// ---- The filter chain ----------------------------------------------------------------------

CFilePathEnumrator::Admission CFilePathEnumrator::AdmitFile(LPCWSTR path, DWORD knownAttributes) {
  if (stop_ != 0) return Admission::kStop;
  // Placeholders are tested before the limit, so a file passed over does not use up any of it.
  if (skipPlaceholders_) {
    const DWORD attributes =
        knownAttributes != INVALID_FILE_ATTRIBUTES ? knownAttributes : FsapiGetFileAttributes(path);
    // A file whose attributes cannot be read is not held back by this test.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kRecallAttributes) != 0) return Admission::kPassOver;
  }
  if (itemLimit_ != 0) {
    // With a limit of 3, three files are taken and the fourth stops the whole enumeration, not
    // just its folder. Files later left out by extension have already been counted here.
    if (static_cast<DWORD>(itemCounter_.load()) >= itemLimit_) {
      stop_ = 1;
      return Admission::kStop;
    }
    ++itemCounter_;
  }
  return Admission::kTake;
}

bool CFilePathEnumrator::LeftOutByExtension(LPCWSTR path) const {
  // An empty set switches its test off. When an extension is in both sets, exclusion wins.
  return (!includeExtensions_.empty() && !PathHasExtensionInSet(path, includeExtensions_, 1)) ||
         (!excludeExtensions_.empty() && PathHasExtensionInSet(path, excludeExtensions_, 1));
}

void CFilePathEnumrator::ReportLeftOut(LPCWSTR path, DWORD progress) {
  // The counter returns to 0 whenever an item is handed over, so this message serves long runs of
  // left-out files, when no items arrive to move the progress.
  if (++filteredCounter_ > kFilterMessageRun) {
    filteredCounter_ = 0;
    // The record lives on the stack and holds the caller's path pointer, so both are good only
    // during the message.
    EnumProgressRecord record{static_cast<DWORD>(sizeof(EnumProgressRecord)), kFilePathEnumeratorType, 1, progress,
                              path};
    SendEnumMessage(kEnumMsgProgress, 0, reinterpret_cast<LONG_PTR>(&record));
  }
  SendEnumMessage(kEnumMsgLeftOut, kLeftOutByExtension, reinterpret_cast<LONG_PTR>(path));
}

DWORD CFilePathEnumrator::HandOver(LPCWSTR path, DWORD flags, DWORD group) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(path, flags, group);
  // 0 tells the caller to end the walk and 1 to go on, so running out of memory ends it as well.
  if (!item) return 0;
  filteredCounter_ = 0;
  // Detach gives up the local reference, which passes to the callback. Without a callback the item
  // is released on return.
  if (callback_ != nullptr) callback_->OnFindItem(item.Detach()->AsEnumItem());
  return stop_ != 0 ? 0 : 1;
}

DWORD CFilePathEnumrator::EmitItem(LPCWSTR path, DWORD flags, DWORD knownAttributes) {
  const Admission admission = AdmitFile(path, knownAttributes);
  // A file passed over answers 1 so that the walk continues without it.
  if (admission != Admission::kTake) return admission == Admission::kStop ? 0 : 1;
  // The group change must come before the count: it settles the old group with itemsInGroup_ and
  // then sets that to 0 for this file.
  AdvanceGroups();
  ++itemsInGroup_;
  ++targetItemCount_;
  if (LeftOutByExtension(path)) {
    // No item will come back through GetProperty for a left-out file, so it is counted as
    // processed right away.
    ReportLeftOut(path, CountProcessed(currentGroup_));
    return 1;
  }
  DWORD itemFlags = flags;
  if (impersonating_) itemFlags |= kFilePathFlagAsLoggedOnUser;
  if (walk_.PastRedirection()) itemFlags |= kFilePathFlagPastRedirection;
  return HandOver(path, itemFlags, currentGroup_);
}

bool CFilePathEnumrator::EmitChangedFile(LPCWSTR path) {
  const Admission admission = AdmitFile(path);
  if (admission == Admission::kStop) return false;
  // Files of the fast path open no groups: each raises the done weight by one. Its group number
  // is found in no group map, so counting the item as processed adds nothing more.
  DWORD group = 0;
  DWORD progress = 0;
  {
    CAutoLocker hold(&progressLock_);
    group = ++doneWeight_;
    progress = std::min(doneWeight_, totalWeight_);
  }
  // The done weight has already been raised, so a file passed over still moves the progress.
  if (admission == Admission::kPassOver) return true;
  if (LeftOutByExtension(path)) {
    ReportLeftOut(path, progress);
    return true;
  }
  return HandOver(path, 0, group) != 0;
}

const std::vector<std::u16string>& CFilePathEnumrator::ExcludedPrefixes() {
  return walk_.Settings().excludedPrefixes;
}

bool CFilePathEnumrator::EmitFile(LPCWSTR path, DWORD flags, DWORD attributes) {
  return EmitItem(path, flags, attributes) != 0;
}

void CFilePathEnumrator::SendEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) {
  if (callback_ != nullptr) callback_->OnEnumMessage(message, wparam, lparam);
}

bool CFilePathEnumrator::StopRequested() const { return stop_ != 0; }

void CFilePathEnumrator::RenewImpersonation() {
  // Does nothing unless the current target runs as the user and a token is present.
  if (impersonating_ && userToken_ != nullptr) ImpersonateLoggedOnUser(userToken_);
}

// ---- The enumeration -----------------------------------------------------------------------

void CFilePathEnumrator::RewriteNetworkTargets() {
  // Rewritten targets are appended, so the loop is bounded by the original count to avoid visiting
  // them again. From A, N, B with N a network item, the list becomes A, B and the rewritten N, and
  // `index` stays put after the erase because B moves into that place.
  const std::size_t present = targets_.size();
  std::size_t index = 0;
  for (std::size_t examined = 0; examined < present; ++examined) {
    // A copy is needed, because the erase below would invalidate a reference while its tail is
    // still to be used.
    const std::u16string target = targets_[index];
    const std::size_t comma = FindTargetCountComma(target);
    std::u16string network;
    if (comma != std::u16string::npos &&
        ExpandNetworkItem(std::u16string_view(target).substr(0, comma), network)) {
      targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(index));
      // The part from the comma on is carried over unchanged behind the new path.
      targets_.push_back(network + target.substr(comma));
    } else {
      ++index;
    }
  }
}

std::vector<std::u16string> CFilePathEnumrator::NamedPaths() const {
  std::vector<std::u16string> named;
  for (const std::u16string& text : targets_) {
    const FilePathTarget target = ParseFilePathTarget(text);
    // Key folders have no path of their own in the target text, so there is nothing to name.
    if (target.keyPath) continue;
    // A pattern names the files of its folder; a plain name names the file or folder itself.
    std::u16string path = target.path;
    if (target.pattern.find_first_of(u"*?") == std::u16string::npos) path += target.pattern;
    path = LongForm(path);
    TrimTrailingBackslashes(path);
    named.push_back(std::move(path));
  }
  return named;
}

void CFilePathEnumrator::EmitRunningProcessFiles() {
  // The processes are collected whether or not their files are asked for.
  std::unique_ptr<MisKillBinding> binding = EnumProcessFilesBegin();
  std::vector<std::u16string> files;
  CollectRunningProcessFiles(*binding, files);
  if (processFiles_) {
    for (const std::u16string& file : files) {
      if (stop_ != 0) break;
      // A process may report an image that is no longer on disk; such a path gives no item.
      if (FsapiPathFileExists(file.c_str())) EmitItem(file.c_str(), kFilePathFlagProcessImage);
    }
  }
  EnumProcessFilesEnd(std::move(binding));
}

void CFilePathEnumrator::WalkKeyFolders() {
  bool registerGroups = true;
  DWORD saved = 0;
  if (ReadItemCount(kKeyPathTarget, nullptr, false, &saved)) {
    // A saved count covers all key folders together, so a single group is opened for them and the
    // walk is told not to register its own. Doing both would count the weight twice.
    OpenProgressGroup(saved);
    registerGroups = false;
  }
  CKeyPaths keys;
  keys.Build(realSysNative_);
  std::u16string folder;
  for (int index = 0; keys.Next(index, folder); ++index) {
    folder = LongForm(folder);
    TrimTrailingBackslashes(folder);
    // Key folders are walked flat, except for those in the system directories when the real system
    // folder was asked for.
    const bool recursive =
        realSysNative_ && (IsPathInSystemDir(folder.c_str()) || IsPathInLastGoodSystem32Dir(folder.c_str()));
    walk_.WalkFolder(folder, recursive, nullptr, registerGroups);
    if (stop_ != 0) break;
  }
  if (stop_ == 0) EmitRunningProcessFiles();
  // The count is saved only after a complete run, since a stopped one would store too small a
  // number for the next estimate.
  if (stop_ == 0) WriteItemCount(kKeyPathTarget, nullptr, false, targetItemCount_);
}

void CFilePathEnumrator::WalkTarget(const std::u16string& text) {
  FilePathTarget target = ParseFilePathTarget(text);
  FolderWalkSettings& settings = walk_.Settings();
  // The time threshold applies only on local NTFS and FAT32 drives; the key folders are judged by
  // the drive of the Windows folder.
  char16_t letter = text.empty() ? u'\0' : text[0];
  if (target.keyPath) {
    std::u16string windows;
    letter = GetSystemWindowsDirText(windows) && !windows.empty() ? windows[0] : u'\0';
  }
  // 0 switches the time test off for this target, so on other drives files of any age are taken.
  settings.timeThreshold = timeThreshold_ != 0 && IsLocalNtfsOrFat32(letter) ? timeThreshold_ : 0;
  targetItemCount_ = 0;
  settings.targetFlags = target.flags;
  // The flag is cleared before the scope object takes hold of it, and the scope is made before any
  // return, so both ways out of this method revert the thread.
  impersonating_ = false;
  TargetIdentityScope identity(impersonating_);
  if (target.asUser) {
    if (userToken_ != nullptr) ImpersonateLoggedOnUser(userToken_);
    // Set even without a token, so items of this target are still marked as the logged-on user's.
    impersonating_ = true;
  }
  // Copied after the decision above; earlier it would still read false.
  settings.impersonating = impersonating_;

  if (target.keyPath) {
    WalkKeyFolders();
    return;
  }
  std::u16string path = LongForm(target.path);
  TrimTrailingBackslashes(path);
  const bool recursive = (target.flags & kTargetRecursive) != 0;
  walk_.WalkFolder(path, recursive, PatternOrNull(target.pattern), true);
  // targetItemCount_ was set to 0 at the start of this target, so the saved number holds this
  // target's files alone.
  if (stop_ == 0) WriteItemCount(path.c_str(), PatternOrNull(target.pattern), recursive, targetItemCount_);
}

void CFilePathEnumrator::TakeChangedDrives() {
  const std::vector<std::u16string>& prefixes = walk_.Settings().excludedPrefixes;
  // `index` moves on only when a target stays in the list, because after an erase the next target
  // is already at the same place.
  for (std::size_t index = 0; index < targets_.size();) {
    const std::u16string& target = targets_[index];
    const int prefix = FindPathPrefixIndex(target.c_str(), prefixes, true);
    if (prefix >= 0) {
      // An excluded target is reported but not removed; it is merely kept off the fast path.
      SendEnumMessage(kEnumMsgLeftOut, kLeftOutByPrefix, reinterpret_cast<LONG_PTR>(prefixes[prefix].c_str()));
      ++index;
      continue;
    }
    const char16_t letter = target.empty() ? u'\0' : target[0];
    // Each step needs the one before it, and the first that fails leaves the target in the list
    // for the ordinary walk.
    if (!ParseFilePathTarget(target).wholeDrive || !IsLocalNtfsOrFat32(letter) || !fastPath_.OpenJournal(letter) ||
        !fastPath_.FindTimeBoundary(letter, timeThreshold_) || !fastPath_.EmitChangedFiles(letter)) {
      ++index;
      continue;
    }
    // The progress meter takes this target's share of the total weight away.
    const DWORD share = GetTotalWeight() / static_cast<DWORD>(targets_.size());
    // The change is negative but travels in an unsigned parameter: -400 is sent as 4294966896 and
    // has to be read back as signed.
    SendEnumMessage(kEnumMsgWeightChange, static_cast<DWORD>(-static_cast<LONG>(share)), 0);
    fastPath_.FreeFolderMap(letter);
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

HRESULT CFilePathEnumrator::Enumerate() {
  {
    CAutoLocker hold(&progressLock_);
    groups_.clear();
    currentGroup_ = lastGroup_ = itemsInGroup_ = doneWeight_ = filteredCounter_ = 0;
  }
  // These values are set back for each run, so one without a controller does not inherit the
  // limit, token or rule function of the last.
  itemLimit_ = 0;
  itemCounter_ = 0;
  userToken_ = nullptr;
  FolderWalkSettings& settings = walk_.Settings();
  settings.realSysNative = realSysNative_;
  settings.recordStoreQuery = recordStoreQuery_;
  settings.ruleFunc = nullptr;
  settings.skipLinks = false;
  if (controller_ != nullptr) {
    userToken_ = reinterpret_cast<HANDLE>(controller_->GetPairValue());
    VARIANT limit{};
    if (SUCCEEDED(controller_->GetProperty(kCtrlPropItemLimit, &limit)) && limit.vt == VT_UINT)
      itemLimit_ = limit.uintVal;
    VARIANT scanType{};
    if (SUCCEEDED(controller_->GetProperty(kCtrlPropScanType, &scanType)) && scanType.vt == VT_INT)
      settings.skipLinks = scanType.intVal == 1;
    settings.ruleFunc = controller_->GetRuleFunc();
  }
  // On earlier systems the recall attributes are not looked at, which also spares AdmitFile the
  // attribute lookup.
  skipPlaceholders_ = IsWin10Build15063OrLater();

  // The order counts: network targets are rewritten before anything reads their paths, and drives
  // served by the fast path are removed before the rest are named and walked.
  RewriteNetworkTargets();
  EnsureQuarantineList();
  if (timeThreshold_ != 0) TakeChangedDrives();
  walk_.NameTargets(NamedPaths());
  // After a stop the remaining targets are still entered, but AdmitFile refuses their files, and
  // the quarantine list is cleared in either case. A stopped run also answers S_OK.
  for (const std::u16string& target : targets_) WalkTarget(target);
  ClearQuarantineList();
  return S_OK;
}

}  // namespace pellan3
