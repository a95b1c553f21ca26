// The quarantine library stand-in: the store object with its groups and items over the on-disk
// store, answers steered by machine settings, and a record of calls.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/CountedObject.h"
#include "common/StandinRecord.h"
#include "pellan3/QuarantineLibrary.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "zorquarant_control.h"
#include "zorquarant_store.h"

namespace {

using zorquarant::StoredEntry;

// One OpenStore call as its arguments came in. Null texts are stored as empty ones, so extraNull
// is what tells a null extra from an empty one.
struct OpenCall {
  std::u16string folder, product, mode, extra;
  bool extraNull = true;
};

// The lock used around opens comes from CallCounts; hold it for every access to the list.
struct CallRecord : standin::CallCounts {
  unsigned liveObjects = 0;
  std::vector<OpenCall> opens;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("zorquarant", key, fallback); }

// Maps null to an empty text, since a std::u16string must not be built from a null pointer.
std::u16string TextOf(const char16_t* text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// The three object kinds share one live-object count.
template <class Interface>
using Counted = standin::CountedObject<Interface, standin::LiveInRecord<Record>>;

// Holds its own copy of the entry, so it stays usable after its group is released or the store
// reloads.
class Item final : public Counted<pellan3::IQuarantItem> {
 public:
  explicit Item(StoredEntry entry) : entry_(std::move(entry)) {}
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  // Each out pointer may be null to skip that value. The texts are new BSTRs on every call, and
  // the caller frees them.
  HRESULT GetInfo(BSTR* originalPath, ULONGLONG* originalSize, BSTR* storedPath) override {
    Log("GetInfo");
    if (originalPath != nullptr) *originalPath = SysAllocString(entry_.original.c_str());
    if (originalSize != nullptr) *originalSize = entry_.size;
    if (storedPath != nullptr) *storedPath = SysAllocString(entry_.stored.c_str());
    return S_OK;
  }

 private:
  const IID& OwnIid() const override { return pellan3::IID_QuarantItem; }
  StoredEntry entry_;
};

// A snapshot of one group's entries taken by GetGroup; files quarantined later don't change it.
class Group final : public Counted<pellan3::IQuarantGroup> {
 public:
  explicit Group(std::vector<StoredEntry> entries) : entries_(std::move(entries)) {}
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  LONG GetItemCount() override {
    Log("GetItemCount");
    return static_cast<LONG>(entries_.size());
  }
  // Valid indexes run from 0 to the count less one: with 2 entries, 2 and -1 answer E_INVALIDARG
  // and leave a null item. Asking twice for one index gives two separate objects.
  HRESULT GetItem(LONG index, IUnknown** item) override {
    Log("GetItem");
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return E_INVALIDARG;
    *item = static_cast<pellan3::IQuarantItem*>(new Item(entries_[static_cast<std::size_t>(index)]));
    return S_OK;
  }

 private:
  const IID& OwnIid() const override { return IID_IUnknown; }
  std::vector<StoredEntry> entries_;
};

// OpenStore must succeed before QuarantineFile or GetGroup, which otherwise answer E_UNEXPECTED.
// groups_ is a copy of the index, refreshed only by this object's own successful OpenStore and
// QuarantineFile, so entries added through another store show up only then.
class Store final : public Counted<pellan3::IQuarantObject> {
 public:
  HRESULT OpenStore(BSTR folder, BSTR product, BSTR mode, const char16_t* extra) override {
    Log("OpenStore");
    {
      // Recorded before the arguments are checked, so refused opens take an index too. The block
      // releases the lock before any file work starts.
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      r.opens.push_back({TextOf(folder), TextOf(product), TextOf(mode), TextOf(extra), extra == nullptr});
    }
    if (folder == nullptr || folder[0] == 0 || product == nullptr || product[0] == 0 || mode == nullptr ||
        _wcsicmp(mode, pellan3::kQuarantineOpenMode) != 0)
      return E_INVALIDARG;
    // Comes after the argument checks, so bad arguments still answer E_INVALIDARG, and before the
    // folder is made, so a switched-off open leaves nothing on disk.
    if (Setting("open", 1) == 0) return E_FAIL;
    if (DWORD error = zorquarant::PrepareStoreFolder(folder)) return HRESULT_FROM_WIN32(error);
    // State changes only from here on; a failed reopen keeps the store that was open before.
    folder_ = folder;
    // This product, in any case, sends stored copies to the section's "ZorSD" folder.
    machine_ = _wcsicmp(product, u"ZorSD") == 0;
    open_ = true;
    Reload();
    return S_OK;
  }

  HRESULT QuarantineFile(BSTR source, LONG removeSource, BSTR* storedPath) override {
    Log("QuarantineFile");
    if (storedPath != nullptr) *storedPath = nullptr;
    if (!open_) return E_UNEXPECTED;
    if (source == nullptr) return E_INVALIDARG;
    StoredEntry entry;
    // PutFile numbers the file above every group in the index, so it forms a new last group. On
    // failure groups_ stays as it was.
    if (DWORD error = zorquarant::PutFile(folder_, machine_, source, removeSource != 0, &entry))
      return HRESULT_FROM_WIN32(error);
    if (storedPath != nullptr) *storedPath = SysAllocString(entry.stored.c_str());
    Reload();
    return S_OK;
  }

  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }

  LONG GetGroupCount() override {
    Log("GetGroupCount");
    return static_cast<LONG>(groups_.size());
  }

  HRESULT GetGroup(LONG index, pellan3::IQuarantGroup** group) override {
    Log("GetGroup");
    if (group == nullptr) return E_INVALIDARG;
    *group = nullptr;
    if (!open_) return E_UNEXPECTED;
    if (index < 0 || static_cast<std::size_t>(index) >= groups_.size()) return E_INVALIDARG;
    *group = new Group(groups_[static_cast<std::size_t>(index)]);
    return S_OK;
  }

 private:
  const IID& OwnIid() const override { return pellan3::IID_QuarantObject; }

  // The groups of the index, ordered by group number.
  void Reload() {
    // The map sorts by number, and a group's index is its rank, not its number: lines numbered 5,
    // 2, 5 give index 0 for group 2 and index 1 for group 5 with both its entries in file order.
    std::map<unsigned long, std::vector<StoredEntry>> byGroup;
    for (StoredEntry& e : zorquarant::ReadIndex(folder_)) byGroup[e.group].push_back(std::move(e));
    groups_.clear();
    for (auto& [number, entries] : byGroup) groups_.push_back(std::move(entries));
  }

  std::u16string folder_;
  bool machine_ = false;
  bool open_ = false;
  std::vector<std::vector<StoredEntry>> groups_;
};

}  // namespace

extern "C" {

HRESULT CreateQuarantObject(const IID* iid, void** object) {
  Log("CreateQuarantObject");
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Tested before the switches, so a wrong or null iid answers E_NOINTERFACE whatever they say.
  if (iid == nullptr || *iid != pellan3::IID_QuarantObject) return E_NOINTERFACE;
  if (Setting("create", 1) == 0) return E_FAIL;
  // Reached only when create is not 0, so create = 0 wins over nullobject = 1.
  if (Setting("nullobject", 0) != 0) return S_OK;
  *object = static_cast<pellan3::IQuarantObject*>(new Store);
  return S_OK;
}

unsigned ZorquarantStandinCallCount(const char* name) { return Record().Count(name); }

// liveObjects is kept, because objects handed out earlier are still to be released.
void ZorquarantStandinResetCalls() {
  CallRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  r.opens.clear();
}

unsigned ZorquarantStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}

// Texts must match exactly, case included. An index with no recorded open answers 0, the same as a
// mismatch.
int ZorquarantStandinOpenWas(unsigned index, LPCWSTR folder, LPCWSTR product, LPCWSTR mode, LPCWSTR extra) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (index >= r.opens.size()) return 0;
  const OpenCall& c = r.opens[index];
  return c.folder == TextOf(folder) && c.product == TextOf(product) && c.mode == TextOf(mode) &&
                 c.extraNull == (extra == nullptr) && c.extra == TextOf(extra)
             ? 1
             : 0;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
