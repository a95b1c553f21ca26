// CFilePathEnumrator: the enumerator of type 4. It turns the host's file-system targets (folders,
// files, whole drives and "key_path", the key system folders) into file-path items for the
// controller, passing every found file through its filters (cloud placeholders, item limit,
// extension sets), keeps the progress groups that the controller's progress meter reads, and
// saves the item counts of whole-drive and key-folder targets in the count file for the next
// scan's estimate.
// Thread-safety: Enumerate, the options and the lifecycle calls run on the scan thread; Stop may
// come from any thread; GetProperty (id 1) comes from engine and controller threads and reads the
// progress state under the progress lock.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/WideText.h"
#include "pellan3/EnumItem.h"
#include "pellan3/MainController.h"
#include "scan/FilePathTarget.h"
#include "scan/FolderWalk.h"
#include "scan/UsnVolume.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

// The class of the file-path enumerator in the engine configuration's enumerator records.
inline constexpr CLSID kClsidFilePathEnumerator =
    winsim::MakeGuid("{8EE226D8-3D62-44C0-9252-EE287C49D7F3}");

// The enumerator type (its identity inside a scan and the item type's enumerator id).
inline constexpr DWORD kFilePathEnumeratorType = 4;

// The count file's section.
inline constexpr char16_t kItemCountSection[] = u"FilePathEnumerator";

// Messages sent through IZorEnumCallback::OnEnumMessage besides message 4 (FolderWalk.h).
inline constexpr DWORD kEnumMsgProgress = 140;  // lparam an EnumProgressRecord
inline constexpr DWORD kEnumMsgWeightChange = 180;
inline constexpr DWORD kLeftOutByExtension = 1;  // message 4: a file left out by its extension

// Controller properties read by the enumerator.
inline constexpr DWORD kCtrlPropScanType = 3;         // VT_INT; 1 = links are not entered
inline constexpr DWORD kCtrlPropRecordStoreFlag = 9;  // VT_BOOL
inline constexpr DWORD kCtrlPropItemLimit = 10;       // VT_UINT

// A new file-path enumerator with one reference for the caller in *object (as IZorEnumerator),
// its scan number set to `scanNumber`: S_OK; E_INVALIDARG for a null out; E_OUTOFMEMORY.
HRESULT CreateFilePathEnumerator(DWORD scanNumber, void** object);

class CFilePathEnumrator final : public IZorEnumerator, private IFolderWalkHost, private IUsnVolumeHost {
 public:
  // A new enumerator with no reference (the creator adds the first), null when memory runs out.
  static CFilePathEnumrator* New();

  CFilePathEnumrator(const CFilePathEnumrator&) = delete;
  CFilePathEnumrator& operator=(const CFilePathEnumrator&) = delete;

  // 0: IUnknown and IZorEnumerator: S_OK with a reference added; E_NOINTERFACE; E_POINTER.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // At 0 the enumerator frees itself.
  ULONG Release() override;
  // 3: E_NOTIMPL.
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  // 4: id 1 with a VT_BYREF variant holding an enumeration item: the item is counted as processed
  // and the variant becomes VT_UI4 with the progress (done weight, at most the total weight):
  // S_OK; an item that is no file-path item counts nothing and answers 0. E_INVALIDARG for a null
  // variant, another type or a null pointer; E_NOTIMPL for other ids.
  HRESULT GetProperty(DWORD id, VARIANT* value) override;
  DWORD GetType() override;  // 4
  // Stores the controller (may be null), clears the weight and the stop, marks removable drives
  // and reads the controller's record-store flag. S_OK.
  HRESULT Init(IMainController* controller) override;
  // Empties targets, extension sets, excluded prefixes, walked folders and links; no threshold.
  HRESULT Uninit() override;
  // As Init for a reuse: targets, walked folders, links, weight, stop and threshold cleared; the
  // extension sets and excluded prefixes stay. S_OK.
  HRESULT Reset(IMainController* controller) override;
  // S_OK for the keys "generic.scancontent", "filepath.include_ext", "filepath.exclude_ext",
  // "filepath.exclude_path", "generic.savecount", "generic.countsavefile",
  // "generic.scanitemflag", "generic.setscanfiletimerange", "generic.scan_real_sysnative" (keys
  // without case); E_NOTIMPL (nothing changes) for any other key or a null key.
  HRESULT SetOption(LPCWSTR key, LPCWSTR value) override;
  HRESULT Start(IZorEnumCallback* callback) override;  // S_OK
  // Walks every target on the calling thread; answers S_OK when done or stopped.
  HRESULT Enumerate() override;
  HRESULT Stop() override;  // S_OK; any thread
  // The expected number of items: computed once from the targets (saved counts, else estimates).
  DWORD GetTotalWeight() override;
  HRESULT SetScanNumber(DWORD value) override;  // S_OK

  // One file found: 1 go on, 0 stop. Cloud placeholders are passed over, the item limit is
  // applied, the progress group advanced and the extension sets consulted; a file left out sends
  // message 4 (1, path) and, by rule, message 140; a taken file goes to the callback's OnFindItem
  // as a file-path item. The placeholder test uses `attributes` when the caller has them (the
  // walk's find data), else it asks for the file's attributes.
  DWORD EmitItem(LPCWSTR path, DWORD flags, DWORD attributes = INVALID_FILE_ATTRIBUTES);
  // The saved count of a target: true with *count (non-zero) when the save flag is set and the
  // target ("key_path", or a fixed drive's root walked recursively for every file) has a count;
  // false (*count 0) otherwise.
  bool ReadItemCount(LPCWSTR path, LPCWSTR pattern, bool recursive, DWORD* count);
  // Writes the count ("%u") for such a target: true when written; false when the target has no
  // key, the save flag is off or the write failed.
  bool WriteItemCount(LPCWSTR path, LPCWSTR pattern, bool recursive, DWORD count);

  // The current time threshold (100-ns units; 0 = none), for inspection.
  LONGLONG TimeThreshold() const { return timeThreshold_; }
  // The raw-volume fast path, for inspection.
  const UsnVolume& FastPath() const { return fastPath_; }

 private:
  struct ProgressGroup {
    DWORD weight = 0;
    DWORD items = 0;
    DWORD processed = 0;
  };

  CFilePathEnumrator();
  ~CFilePathEnumrator();

  // IFolderWalkHost.
  bool EmitFile(LPCWSTR path, DWORD flags, DWORD attributes) override;
  void OpenProgressGroup(DWORD weight) override;
  bool ReadSavedCount(LPCWSTR folder, LPCWSTR pattern, bool recursive, DWORD* count) override;
  void SendEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) override;
  bool StopRequested() const override;
  void RenewImpersonation() override;
  // IUsnVolumeHost (StopRequested and SendEnumMessage serve both hosts).
  bool EmitChangedFile(LPCWSTR path) override;
  const std::vector<std::u16string>& ExcludedPrefixes() override;

  // The first steps of every offered file: a stop, a cloud placeholder passed over, or taken.
  // `knownAttributes` are the file's attributes when the caller has them (the walk's listing).
  enum class Admission { kStop, kPassOver, kTake };
  Admission AdmitFile(LPCWSTR path, DWORD knownAttributes = INVALID_FILE_ATTRIBUTES);
  bool LeftOutByExtension(LPCWSTR path) const;
  // Message 4 (1, path) for a file left out by its extension, after message 140 by rule.
  void ReportLeftOut(LPCWSTR path, DWORD progress);
  // A file-path item handed to the callback: 1 go on, 0 stop (or no memory).
  DWORD HandOver(LPCWSTR path, DWORD flags, DWORD group);
  // The fast path for the whole-drive targets; the targets it took are removed.
  void TakeChangedDrives();

  bool HasItemCountKey(LPCWSTR path, LPCWSTR pattern, bool recursive) const;
  DWORD CountProcessed(DWORD group);
  DWORD EstimateTargetWeight(const FilePathTarget& target);
  void AdvanceGroups();
  void RewriteNetworkTargets();
  // The paths the targets name (folder, file or a pattern's folder), for the walk's link rule.
  std::vector<std::u16string> NamedPaths() const;
  void WalkTarget(const std::u16string& target);
  void WalkKeyFolders();
  // The process-file step of "key_path": the running processes' files, emitted with flag 0x8000
  // when the process-file flag is set.
  void EmitRunningProcessFiles();
  void ClearLists(bool keepFilters);
  void ClearTotalWeight();

  std::atomic<ULONG> references_{0};
  DWORD scanNumber_ = 0;
  IZorEnumCallback* callback_ = nullptr;
  std::atomic<LONG> stop_{0};
  std::vector<std::u16string> targets_;
  DWORD totalWeight_ = 0;
  bool processFiles_ = false;
  NoCaseStringSet includeExtensions_;
  NoCaseStringSet excludeExtensions_;
  bool saveCount_ = false;
  std::u16string countFile_;
  DWORD targetItemCount_ = 0;
  DWORD doneWeight_ = 0;
  DWORD currentGroup_ = 0;
  DWORD lastGroup_ = 0;
  DWORD itemsInGroup_ = 0;
  DWORD filteredCounter_ = 0;
  std::map<DWORD, ProgressGroup> groups_;
  _BaseModule::CCriticalSection progressLock_;
  IMainController* controller_ = nullptr;
  bool impersonating_ = false;
  HANDLE userToken_ = nullptr;
  bool realSysNative_ = false;
  LONGLONG timeThreshold_ = 0;
  bool recordStoreQuery_ = false;
  bool skipPlaceholders_ = false;  // the system knows cloud placeholders (Windows 10 1703 on)
  DWORD itemLimit_ = 0;
  std::atomic<LONG> itemCounter_{0};
  FolderWalk walk_;
  UsnVolume fastPath_;
};

}  // namespace pellan3
