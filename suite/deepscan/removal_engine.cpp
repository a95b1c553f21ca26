// The deep-scan library stand-in's object: the removal engine of batch repairs, which quarantines
// the collected files into a store of "ZorQuarant.dll" (beside this module) and deletes them, and
// the registry guard of DNS repairs, which remembers guarded values and the report about them.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "deepscan_control.h"
#include "deepscan_objects.h"
#include "pellan3/PackageEnumerator.h"
#include "pellan3/DeepScanObjects.h"
#include "pellan3/FixCheckObject.h"
#include "pellan3/QuarantineLibrary.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/shlwapi.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace deepscan {
namespace {

using pellan3::IDsRemovalBatch;
using pellan3::IDsRemovalEngine;
using pellan3::IDSScanResultItem;
using pellan3::IItemReportSink;

// Runs a batch in stages: paths come in through AddItem or through the sink from GetReportSink,
// Commit moves the files still on disk into the store folder, and the outcome stays readable
// through GetProperty. Begin empties the batch and withdraws an earlier Cancel, so it has to come
// before the items. Registry values guarded on the same object are noted down, not changed, and
// make Commit add a report. Calls, commits and guarded values also go to one module-wide record,
// from which the exported functions answer even after the engine is gone.
constexpr char16_t kDefaultStoreFolder[] = u"ZorQuarant";
constexpr char16_t kStoreProduct[] = u"zorsafe";

struct GuardedValue {
  std::u16string key;   // "<root>\\<sub-key>\\<value name>"
  std::u16string data;  // the value's text when it could be read
};

// Shared by the engines of the module, so its fields are read and written under the inherited
// lock. An engine copies its results in here, because a caller may ask for them after the last
// Release.
struct ObjectRecord : standin::CallCounts {
  unsigned liveObjects = 0;
  std::u16string commit[3];  // name, text and path of the last Commit
  bool committed = false;
  std::vector<GuardedValue> guarded;  // of the last object that guarded values
  std::vector<std::u16string> reports;  // guard reports: "name|text|path"
};
standin::LazyRecord<ObjectRecord> g_record;
ObjectRecord& Record() { return g_record.Get(); }
// Null until SetOwnModule runs. QuarantineStore derives the library's folder from this handle, so
// it must be set before a Commit that has files to remove.
std::atomic<HMODULE> g_ownModule{nullptr};

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("deepscan", key, fallback); }
std::u16string TextOf(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

bool SameNoCase(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// A root outside these four gives an empty name, and the guarded key then starts with a backslash,
// as in "\Software\App\Run".
LPCWSTR RootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return u"HKLM";
  if (root == HKEY_CURRENT_USER) return u"HKCU";
  if (root == HKEY_CLASSES_ROOT) return u"HKCR";
  if (root == HKEY_USERS) return u"HKU";
  return u"";
}

// Creates `folder` and its missing parents; true when it exists afterwards.
bool CreateFolderTree(const std::u16string& folder) {
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // The search starts at index 3 to step over a drive root such as "C:\". For "C:\a\b" it finds
  // the backslash at index 4 and creates "C:\a"; the call after the loop creates "C:\a\b". Results
  // are ignored on the way, since a parent that already exists also makes CreateDirectoryW fail;
  // the attribute check at the end decides.
  for (std::size_t at = folder.find(u'\\', 3); at != std::u16string::npos; at = folder.find(u'\\', at + 1)) {
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryW(folder.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The quarantine library beside this module, loaded for one batch and freed after it.
class QuarantineStore {
 public:
  // Each failing step leaves open_ false, and the destructor releases whatever was obtained up to
  // then. Callers must therefore test open() before Take, which uses store_ without a check.
  explicit QuarantineStore(const std::u16string& folder) {
    char16_t self[MAX_PATH] = {};
    if (GetModuleFileNameW(g_ownModule.load(), self, MAX_PATH) == 0) return;
    std::u16string path(self);
    // Keeps the text up to and including the last backslash. Without a backslash rfind gives npos,
    // npos + 1 wraps to 0, and the bare library name is loaded.
    path.resize(path.rfind(u'\\') + 1);
    path += pellan3::kQuarantineLibraryName;
    module_ = LoadLibraryW(path.c_str());
    if (module_ == nullptr) return;
    auto create = reinterpret_cast<pellan3::CreateQuarantObjectEntry>(
        GetProcAddress(module_, pellan3::kCreateQuarantObjectEntry));
    if (create == nullptr || FAILED(create(&pellan3::IID_QuarantObject, reinterpret_cast<void**>(&store_))) ||
        store_ == nullptr) {
      store_ = nullptr;
      return;
    }
    BSTR folderText = SysAllocString(folder.c_str());
    BSTR product = SysAllocString(kStoreProduct);
    BSTR mode = SysAllocString(pellan3::kQuarantineOpenMode);
    // Compared with S_OK itself, so another success code such as S_FALSE also counts as not open.
    open_ = store_->OpenStore(folderText, product, mode, nullptr) == S_OK;
    SysFreeString(folderText);
    SysFreeString(product);
    SysFreeString(mode);
  }
  ~QuarantineStore() {
    // The object goes before the library: its Release runs code inside that module, which
    // FreeLibrary may unmap.
    if (store_ != nullptr) store_->Release();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;

  bool open() const { return open_; }
  // Stores the file and removes the original: S_OK, or the library's failure code.
  HRESULT Take(const std::u16string& path) {
    BSTR source = SysAllocString(path.c_str());
    BSTR stored = nullptr;
    const HRESULT hr = store_->QuarantineFile(source, 1, &stored);
    SysFreeString(source);
    // The library's answer about the stored copy is not used, but the string is ours to free.
    // SysFreeString accepts the null left by a failed call.
    SysFreeString(stored);
    return hr;
  }

 private:
  HMODULE module_ = nullptr;
  pellan3::IQuarantObject* store_ = nullptr;
  bool open_ = false;
};

// Windows has two error codes for a full disk, 112 and 39, which arrive here as 0x80070070 and
// 0x80070027.
bool IsDiskFull(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
}

// One object behind two interfaces with a shared reference count. The destructor is private, so
// the object must live on the heap and end through Release. Apart from cancelled_ and the count,
// its members have no lock, so the calls that build and commit a batch must not overlap.
class RemovalEngine final : public IDsRemovalEngine, public IDsRemovalBatch {
 public:
  RemovalEngine() : sink_(*this) {
    ObjectRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveObjects;
  }
  RemovalEngine(const RemovalEngine&) = delete;
  RemovalEngine& operator=(const RemovalEngine&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered with the same base pointer whichever interface is asked, as COM
    // identity requires. The casts matter: the two bases lie at different addresses within the
    // object.
    if (iid == IID_IUnknown || iid == pellan3::IID_IEngineBase) {
      *object = static_cast<IDsRemovalEngine*>(this);
    } else if (iid == pellan3::IID_IDsRemovalBatch) {
      *object = static_cast<IDsRemovalBatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left > 0) return static_cast<ULONG>(left);
    delete this;
    return 0;
  }

  // Accepts just the store folder override. The text is neither checked nor created here, unlike
  // in SetLocation, and an empty or null string removes the override, so that StoreFolder falls
  // back to location_.
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    Record().Log("SetProperty");
    if (id != pellan3::kRemovalPropNewLocation) return E_NOTIMPL;
    if (value == nullptr || value->vt != VT_BSTR) return E_INVALIDARG;
    newLocation_ = TextOf(value->bstrVal);
    return S_OK;
  }
  // Answers the status of the last Commit. Begin sets it back to done; Close leaves it alone, so
  // it can still be read after the batch is closed.
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    if (id != pellan3::kRemovalPropStatus) return E_NOTIMPL;
    value->vt = VT_UI4;
    value->ulVal = status_;
    return S_OK;
  }
  // The sink is a member and no reference is added, so the pointer is valid only while the caller
  // holds the engine.
  IItemReportSink* GetReportSink() override { return &sink_; }
  HRESULT Reserved6() override { return 0; }
  // Both store folders survive, so they may be set before or after this call.
  HRESULT Begin() override {
    Record().Log("Begin");
    paths_.clear();
    guarded_.clear();
    status_ = pellan3::kRemovalStatusDone;
    cancelled_ = false;
    return S_OK;
  }
  HRESULT Close() override {
    Record().Log("Close");
    paths_.clear();
    guarded_.clear();
    return S_OK;
  }
  // Adds an entry even when the value cannot be opened or read, or is not text; its data is then
  // empty. Guarding the same value twice gives two entries.
  HRESULT GuardRegistryValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD, DWORD) override {
    Record().Log("GuardRegistryValue");
    if (root == nullptr || subKey == nullptr || valueName == nullptr) return E_INVALIDARG;
    GuardedValue value;
    value.key = std::u16string(RootName(root)) + u"\\" + subKey + u"\\" + valueName;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      char16_t data[1024] = {};
      // Offers 2046 of the 2048 bytes, so the last unit stays zero. Text longer than 1023 units
      // makes the query fail and leaves the data empty.
      DWORD size = sizeof data - sizeof(char16_t);
      DWORD type = 0;
      if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // Registry text may be stored with or without a terminator, so the copy ends at the first
        // zero or at the reported size. "ab" stored with its zero has size 6, thus 3 units, and
        // yields "ab".
        value.data.assign(data, std::find(data, data + size / sizeof(char16_t), u'\0'));
      }
      RegCloseKey(key);
    }
    guarded_.push_back(value);
    ObjectRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    // Replaces the record's list with this object's whole list. The copy stays when Begin or Close
    // empties guarded_.
    r.guarded = guarded_;
    return S_OK;
  }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  // Just sets a flag, which RemoveCollected looks at between files. It is atomic so that another
  // thread can cancel during a Commit, and it holds until the next Begin.
  HRESULT Cancel(DWORD) override {
    Record().Log("Cancel");
    cancelled_ = true;
    return 0;
  }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }

  // Notes the call, then removes the files and keeps the result for GetProperty. The paths are not
  // cleared, so a second Commit tries again those still on disk.
  DWORD Commit(LPCWSTR name, LPCWSTR text, LPCWSTR path) override {
    {
      ObjectRecord& r = Record();
      r.Log("Commit");
      // Held for this block only: std::mutex is not recursive, and the removal below can take long
      // while other threads need the record.
      std::lock_guard<std::mutex> guard(r.lock);
      r.commit[0] = TextOf(name);
      r.commit[1] = TextOf(text);
      r.commit[2] = TextOf(path);
      r.committed = true;
      // A report is added only if this object guarded a value since its last Begin or Close, for
      // example "name|text|C:\a.exe".
      if (!guarded_.empty()) r.reports.push_back(r.commit[0] + u"|" + r.commit[1] + u"|" + r.commit[2]);
    }
    const long long forced = Setting("commitstatus", 0);
    // A forced status skips the removal, so the collected files stay where they are.
    if (forced != 0) return status_ = static_cast<DWORD>(forced);
    status_ = RemoveCollected();
    return status_;
  }

  // Answers 0 when the folder is taken and 1 when it is refused; after a refusal the earlier
  // location_ still applies. The folder is created right here, not at Commit.
  DWORD SetLocation(LPCWSTR folder) override {
    Record().Log("SetLocation");
    if (folder == nullptr || folder[0] == u'\0' || PathIsRelativeW(folder) || Setting("refuselocation", 0) != 0) {
      return 1;
    }
    if (!CreateFolderTree(folder)) return 1;
    location_ = folder;
    return 0;
  }

  // IDsRemovalBatch
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reserved19() override { return E_NOTIMPL; }
  HRESULT Reserved20() override { return E_NOTIMPL; }
  HRESULT Reserved21() override { return E_NOTIMPL; }
  HRESULT Reserved22() override { return E_NOTIMPL; }
  HRESULT Reserved23() override { return E_NOTIMPL; }
  HRESULT AddItem(IDSScanResultItem* item) override {
    Record().Log("AddItem");
    if (item == nullptr) return E_INVALIDARG;
    // An item without a path is refused, while a path collected before is answered with S_OK.
    return Collect(TextOf(item->GetPath())) ? S_OK : E_INVALIDARG;
  }

 private:
  // Lets other engines feed this batch: Report ends in the same Collect as AddItem. With
  // "sinkanswer" set, the answer is that value and the path is not collected.
  class Sink final : public IItemReportSink {
   public:
    explicit Sink(RemovalEngine& owner) : owner_(owner) {}
    HRESULT Report(LPCWSTR path, DWORD) override {
      Record().Log("Report");
      const long long answer = Setting("sinkanswer", 0);
      if (answer != 0) return static_cast<HRESULT>(answer);
      return owner_.Collect(TextOf(path)) ? S_OK : E_INVALIDARG;
    }

   private:
    RemovalEngine& owner_;
  };

  ~RemovalEngine() {
    ObjectRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    --r.liveObjects;
  }

  bool Collect(const std::u16string& path) {
    if (path.empty()) return false;
    // Paths are compared without regard to case and the first spelling stays: after "C:\A.exe",
    // "c:\a.EXE" adds nothing. A file listed twice would be gone at its second turn and spoil the
    // status.
    const bool known = std::any_of(paths_.begin(), paths_.end(), [&](const std::u16string& p) { return SameNoCase(p, path); });
    if (!known) paths_.push_back(path);
    return true;
  }

  // The override from SetProperty wins over SetLocation, and the user's application data folder is
  // the last resort. Empty means no folder could be found, which RemoveCollected turns into a
  // failed status.
  std::u16string StoreFolder() const {
    if (!newLocation_.empty()) return newLocation_;
    if (!location_.empty()) return location_;
    char16_t appData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData))) return {};
    return std::u16string(appData) + u"\\" + kDefaultStoreFolder;
  }

  // Stores and deletes every collected file that still exists. A file that cannot be stored is
  // left where it is: nothing is deleted without its copy in the store.
  DWORD RemoveCollected() {
    std::vector<std::u16string> present;
    for (const std::u16string& path : paths_) {
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) present.push_back(path);
    }
    // Checked before the store is opened, so a batch whose files are already gone succeeds even
    // where the quarantine library cannot be loaded.
    if (present.empty()) return pellan3::kRemovalStatusDone;
    const std::u16string folder = StoreFolder();
    if (folder.empty()) return pellan3::kRemovalStatusFailed;
    QuarantineStore store(folder);
    if (!store.open()) return pellan3::kRemovalStatusFailed;
    DWORD status = pellan3::kRemovalStatusDone;
    for (const std::u16string& path : present) {
      // Tested before each file: one already being stored is finished, and the rest stay
      // untouched.
      if (cancelled_) return pellan3::kRemovalStatusCancelled;
      const HRESULT hr = store.Take(path);
      // A full disk ends the batch at once, whereas another failure is remembered and the loop
      // goes on. If the second of three files fails, the first and third are still taken and the
      // answer is failed.
      if (IsDiskFull(hr)) return pellan3::kRemovalStatusDiskFull;
      if (FAILED(hr)) status = pellan3::kRemovalStatusFailed;
    }
    return status;
  }

  // Starts at 1, the reference that CreateZorObject hands to its caller.
  LONG volatile references_ = 1;
  Sink sink_;
  std::vector<std::u16string> paths_;
  std::vector<GuardedValue> guarded_;
  std::u16string location_;
  std::u16string newLocation_;
  DWORD status_ = pellan3::kRemovalStatusDone;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

standin::CallCounts& ObjectCalls() { return Record(); }

// Leaves liveObjects as it is: engines still alive subtract themselves later, and an unsigned
// count set to 0 would then wrap.
void ResetObjectRecord() {
  ObjectRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  for (std::u16string& text : r.commit) text.clear();
  r.committed = false;
  r.guarded.clear();
  r.reports.clear();
}

void FreeObjectRecord() { g_record.Free(); }
void SetOwnModule(HMODULE module) { g_ownModule.store(module); }
HMODULE OwnModule() { return g_ownModule.load(); }

}  // namespace deepscan

namespace {

// Copies `text` into `buffer` (`capacity` units, terminated) and answers its full length.
int CopyOut(const std::u16string& text, char16_t* buffer, int capacity) {
  if (buffer != nullptr && capacity > 0) {
    // One unit is kept for the terminator: "abcdef" with capacity 4 writes "abc" and a zero and
    // answers 6, which tells the caller that the text was cut.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(capacity) - 1, text.size());
    std::copy_n(text.begin(), n, buffer);
    buffer[n] = u'\0';
  }
  return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

// The second argument chooses what is made: it may hold one of two class ids or the engine's
// interface id. The call is counted before the checks, so refused calls count too.
HRESULT CreateZorObject(const CLSID*, const IID* iid, void** object) {
  deepscan::ObjectCalls().Log("CreateZorObject");
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != nullptr && *iid == pellan3::kClsidFixCheckObject) return deepscan::CreateFixCheckObject(object);
  if (iid != nullptr && *iid == pellan3::kClsidPackageEnumerator) return deepscan::CreatePackageEnumerator(object);
  if (iid == nullptr || *iid != pellan3::IID_IEngineBase) return E_NOINTERFACE;
  if (winsim::MachineSettingInt("deepscan", "object", 1) == 0) return E_FAIL;
  *object = static_cast<pellan3::IDsRemovalEngine*>(new deepscan::RemovalEngine);
  return S_OK;
}

unsigned DeepscanStandinLiveObjects() {
  deepscan::ObjectRecord& r = deepscan::Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}

// Answers -1 when nothing was committed since the last reset or `which` is above 2; 0 means the
// text was empty.
int DeepscanStandinLastCommit(unsigned which, char16_t* buffer, int capacity) {
  deepscan::ObjectRecord& r = deepscan::Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.committed || which > 2) return -1;
  return CopyOut(r.commit[which], buffer, capacity);
}

// `which` 0 gives the key and 1 the data. The order is that of the guard calls.
int DeepscanStandinGuardedValue(unsigned index, unsigned which, char16_t* buffer, int capacity) {
  deepscan::ObjectRecord& r = deepscan::Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (index >= r.guarded.size() || which > 1) return -1;
  return CopyOut(which == 0 ? r.guarded[index].key : r.guarded[index].data, buffer, capacity);
}

int DeepscanStandinGuardReport(unsigned index, char16_t* buffer, int capacity) {
  deepscan::ObjectRecord& r = deepscan::Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (index >= r.reports.size()) return -1;
  return CopyOut(r.reports[index], buffer, capacity);
}

}  // extern "C"
