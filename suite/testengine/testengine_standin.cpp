// The engine module stand-in: configurable test engines behind "CreateZorObject".
#include "testengine_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/StandinRecord.h"
#include "pellan3/EngineBase.h"
#include "pellan3/EngineResult.h"
#include "pellan3/EnumItem.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ZorObjectFactory.h"
#include "winsim/guid.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

struct CallRecord : standin::CallCounts {
  std::atomic<unsigned> liveObjects{0};
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

std::string ClassText(const CLSID& classId) {
  char16_t text[40] = {};
  StringFromGUID2(classId, text, 40);
  return winsim::Utf16ToUtf8(text);
}

std::optional<std::string> ClassSetting(const std::string& classText, const char* key) {
  return winsim::MachineSetting("testengine", classText + "." + key);
}
long long ClassSettingInt(const std::string& classText, const char* key, long long fallback) {
  return winsim::MachineSettingInt("testengine", classText + "." + key, fallback);
}

// The reference counting and live-object count every test object shares: the last release
// deletes the object. Releases of engines and enumerators are logged; the many items and tasks of
// a scan are only counted as live objects, so that they do not queue on the record's lock.
template <class Interface, const IID& kIid>
class CountedObject : public Interface {
 public:
  explicit CountedObject(bool logReleases = true) : logReleases_(logReleases) { ++Record().liveObjects; }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    if (logReleases_) Log("Release");
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

 protected:
  virtual ~CountedObject() { --Record().liveObjects; }

 private:
  const bool logReleases_;
  std::atomic<ULONG> references_{1};
};

class TestEngine final : public CountedObject<pellan3::IEngineBase, pellan3::IID_IEngineBase> {
 public:
  TestEngine(const CLSID& classId, DWORD id, std::optional<std::u16string> name)
      : classId_(classId),
        classText_(ClassText(classId)),
        id_(id),
        name_(std::move(name)),
        answers_(ClassSettingInt(classText_, "answer", 0) != 0),
        verdict_(ClassSetting(classText_, "verdict")),
        verdictFor_(winsim::Utf8ToUtf16(ClassSetting(classText_, "verdictfor").value_or(""))) {}

  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    std::u16string text;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (id == kTestEnginePropOptions) {
        text = options_;
      } else if (id == kTestEnginePropNotifies) {
        text = notifies_;
      } else if (id == kTestEnginePropLifecycle) {
        text = lifecycle_;
      } else {
        return E_NOTIMPL;
      }
    }
    VariantInit(value);
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text.c_str());
    return S_OK;
  }
  HRESULT Enable() override { return Lifecycle("Enable", S_OK); }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT Init(pellan3::IMainController* owner) override {
    owner_ = owner;
    state_ = pellan3::kEngineReady;
    return Lifecycle("Init", S_OK);
  }
  HRESULT Uninit() override {
    state_ = pellan3::kEngineNotInitialised;
    return Lifecycle("Uninit", static_cast<HRESULT>(ClassSettingInt(classText_, "uninit", 0)));
  }
  HRESULT Reset(pellan3::IMainController* owner) override {
    owner_ = owner;
    return Lifecycle("Reset", S_OK);
  }
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override {
    Log("SetOption");
    const std::u16string key = name != nullptr ? name : u"";
    {
      std::lock_guard<std::mutex> guard(lock_);
      options_ += key + u"=" + (value != nullptr ? value : u"") + u"\n";
    }
    auto refused = ClassSetting(classText_, "refuse");
    return refused && winsim::Utf8ToUtf16(*refused) == key ? E_NOTIMPL : S_OK;
  }
  // An answering engine keeps the item and posts a task of it to its owner's task pools.
  HRESULT AddItem(pellan3::IDSScanResultItem* item, DWORD* pending) override;
  // Reports every item back to the owner at once (the item's reference goes with it).
  HRESULT ProcessBatch(DWORD, pellan3::IDSScanResultItem** items, DWORD count) override {
    if (owner_ == nullptr || items == nullptr) return 1;
    for (DWORD i = 0; i < count; ++i) {
      if (items[i] == nullptr) continue;
      GiveVerdict(items[i]);
      owner_->OnEngineItemDone(id_, items[i]);
    }
    return 0;
  }
  HRESULT Reserved13(DWORD) override { return S_OK; }
  // Hands the item's path to the repair's sink (file flag 0).
  HRESULT ReportItem(pellan3::IDSScanResultItem* item, pellan3::IItemReportSink* sink) override {
    if (item == nullptr || sink == nullptr) return E_INVALIDARG;
    return sink->Report(item->GetPath(), 0);
  }
  HRESULT Fix(pellan3::IDSScanResultItem*) override { return S_OK; }
  HRESULT Cancel(DWORD) override {
    state_ = pellan3::kEngineCancelled;
    return S_OK;
  }
  DWORD GetPendingCount() override {
    return static_cast<DWORD>(ClassSettingInt(classText_, "pending", 0));
  }
  DWORD GetState() override { return state_; }
  HRESULT Notify(DWORD code) override {
    std::lock_guard<std::mutex> guard(lock_);
    notifies_ += winsim::Utf8ToUtf16(std::to_string(code)) + u"\n";
    return S_OK;
  }
  HRESULT GetClassId(CLSID* classId) override {
    if (classId == nullptr) return E_INVALIDARG;
    *classId = classId_;
    return S_OK;
  }
  DWORD GetEngineId() override { return id_; }
  LPCWSTR GetEngineName() override { return name_ ? name_->c_str() : nullptr; }

 private:
  HRESULT Lifecycle(const char* what, HRESULT result) {
    Log(what);
    std::lock_guard<std::mutex> guard(lock_);
    lifecycle_ += winsim::Utf8ToUtf16(what) + u"\n";
    return result;
  }

  const CLSID classId_;
  const std::string classText_;
  const DWORD id_;
  const std::optional<std::u16string> name_;
  // The configured verdict as this engine's result record, for the items it applies to.
  void GiveVerdict(pellan3::IDSScanResultItem* item) {
    if (!verdict_) return;
    const std::u16string_view path = item->GetPath() != nullptr ? item->GetPath() : u"";
    if (!verdictFor_.empty() && path.find(verdictFor_) == std::u16string_view::npos) return;
    pellan3::EngineResultRecord record{};
    record.size = sizeof(record);
    record.engineId = id_;
    record.flags = 0x101;
    record.threatId = 2000;
    record.threatKind = 1;
    record.level = 100;
    record.threatName = SysAllocString(winsim::Utf8ToUtf16(*verdict_).c_str());
    item->SetEngineResult(&record);  // the item keeps a copy
    SysFreeString(record.threatName);
  }

  const bool answers_;
  const std::optional<std::string> verdict_;
  const std::u16string verdictFor_;  // compared with the item's path as it stands
  pellan3::IMainController* owner_ = nullptr;
  std::atomic<DWORD> state_{pellan3::kEngineNotInitialised};
  std::mutex lock_;
  std::u16string options_;
  std::u16string notifies_;
  std::u16string lifecycle_;
};

// The task an answering engine posts: one item, run on a worker of the owner's pools. Holds a
// reference to its engine and the item's reference until it runs (then the item goes back to the
// owner) or is released unrun.
class TestTask final : public CountedObject<pellan3::IZorEngTask, pellan3::IID_IZorEngTask> {
 public:
  TestTask(pellan3::IEngineBase* engine, pellan3::IDSScanResultItem* item)
      : CountedObject(false), engine_(engine), item_(item) {
    engine_->AddRef();
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr || id != 1) return E_NOTIMPL;
    VariantInit(value);
    value->vt = VT_UINT;
    value->uintVal = item_.load() != nullptr ? 1 : 0;
    return S_OK;
  }
  DWORD GetEngineId() override { return engine_->GetEngineId(); }
  DWORD GetBatchId() override { return 0; }
  HRESULT Run() override {
    pellan3::IDSScanResultItem* item = item_.exchange(nullptr);
    if (item == nullptr) return 1;
    return engine_->ProcessBatch(0, &item, 1);
  }
  HRESULT Cancel() override { return engine_->Cancel(0); }

 private:
  ~TestTask() override {
    if (pellan3::IDSScanResultItem* item = item_.exchange(nullptr)) item->Release();
    engine_->Release();
  }
  pellan3::IEngineBase* const engine_;
  std::atomic<pellan3::IDSScanResultItem*> item_;
};

HRESULT TestEngine::AddItem(pellan3::IDSScanResultItem* item, DWORD* pending) {
  if (pending != nullptr) *pending = 0;
  if (!answers_ || owner_ == nullptr || item == nullptr) return 1;
  if (pending != nullptr) *pending = 1;
  owner_->QueueItem(new TestTask(this, item));
  return 0;
}

// The item a test enumerator finds: a path and the enumerator's type. The path lies behind the
// object in the same allocation (a scan makes and frees one item per path).
class TestEnumItem final : public CountedObject<pellan3::IZorEnumItem, pellan3::IID_IZorEnumItem> {
 public:
  static TestEnumItem* Make(DWORD type, std::u16string_view path) {
    void* memory = ::operator new(sizeof(TestEnumItem) + (path.size() + 1) * sizeof(char16_t));
    return new (memory) TestEnumItem(type, path);
  }
  static void operator delete(void* memory) { ::operator delete(memory); }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  DWORD GetItemType() override { return type_; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 1; }
  LPCWSTR GetPath(DWORD) override { return Path(); }
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }

 private:
  TestEnumItem(DWORD type, std::u16string_view path) : CountedObject(false), type_(type) {
    char16_t* text = Path();
    path.copy(text, path.size());
    text[path.size()] = u'\0';
  }
  char16_t* Path() { return reinterpret_cast<char16_t*>(this + 1); }

  const DWORD type_;
};

// A test enumerator: finds the '|'-separated paths of its scan content, then `count` numbered
// items; records its options and lifecycle calls like the engines.
class TestEnumerator final : public CountedObject<pellan3::IZorEnumerator, pellan3::IID_IZorEnumerator> {
 public:
  TestEnumerator(const CLSID& classId, DWORD type, DWORD context)
      : classText_(ClassText(classId)), type_(type), context_(context) {}

  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    // A question about one item (the progress meter's, handing the item by reference after each
    // finished one) is not one of this enumerator's records.
    if (value->vt == VT_BYREF) return E_NOTIMPL;
    VariantInit(value);
    if (id == kTestEnumPropContext) {
      value->vt = VT_UI4;
      value->ulVal = context_;
      return S_OK;
    }
    if (id != kTestEnginePropOptions && id != kTestEnginePropLifecycle) return E_NOTIMPL;
    std::u16string text;
    {
      std::lock_guard<std::mutex> guard(lock_);
      text = id == kTestEnginePropOptions ? options_ : lifecycle_;
    }
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text.c_str());
    return S_OK;
  }
  DWORD GetType() override { return type_; }
  HRESULT Init(pellan3::IMainController*) override { return Lifecycle("Init"); }
  HRESULT Uninit() override { return Lifecycle("Uninit"); }
  HRESULT Reset(pellan3::IMainController*) override { return Lifecycle("Reset"); }
  HRESULT SetOption(LPCWSTR key, LPCWSTR value) override {
    Log("SetOption");
    std::lock_guard<std::mutex> guard(lock_);
    options_ += std::u16string(key != nullptr ? key : u"") + u"=" + (value != nullptr ? value : u"") +
                u"\n";
    if (key != nullptr && winsim::ToLower(key) == u"generic.scancontent") content_ = value != nullptr ? value : u"";
    return S_OK;
  }
  HRESULT Start(pellan3::IZorEnumCallback* callback) override {
    callback_ = callback;
    return Lifecycle("Start");
  }
  HRESULT Enumerate() override {
    Lifecycle("Enumerate");
    FindItems();
    if (ClassSettingInt(classText_, "block", 0) != 0) {
      // Runs until stopped (at most ten seconds, so a broken caller cannot hang a test).
      std::unique_lock<std::mutex> hold(stopLock_);
      stopped_.wait_for(hold, std::chrono::seconds(10), [this] { return stopRequested_; });
    }
    return static_cast<HRESULT>(ClassSettingInt(classText_, "enumerate", 0));
  }
  HRESULT Stop() override {
    halted_.store(true);
    {
      std::lock_guard<std::mutex> hold(stopLock_);
      stopRequested_ = true;
    }
    stopped_.notify_all();
    return Lifecycle("Stop");
  }
  DWORD GetTotalWeight() override { return 0; }
  HRESULT SetScanNumber(DWORD value) override {
    context_ = value;
    return S_OK;
  }

 private:
  HRESULT Lifecycle(const char* what) {
    Log(what);
    std::lock_guard<std::mutex> guard(lock_);
    lifecycle_ += winsim::Utf8ToUtf16(what) + u"\n";
    return S_OK;
  }
  // Hands each item to the callback with one reference; ends early when stopped or when the
  // callback asks to stop.
  void FindItems() {
    if (callback_ == nullptr) return;
    std::vector<std::u16string> paths;
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::size_t start = 0;
      while (start < content_.size()) {
        std::size_t end = content_.find(u'|', start);
        if (end == std::u16string::npos) end = content_.size();
        if (end > start) paths.push_back(content_.substr(start, end - start));
        start = end + 1;
      }
    }
    for (const std::u16string& path : paths) {
      if (!Hand(path)) return;
    }
    // The numbered items are named one at a time, as they are handed out.
    const long long count = ClassSettingInt(classText_, "count", 0);
    std::u16string path;
    for (long long i = 0; i < count; ++i) {
      NumberedPath(i, path);
      if (!Hand(path)) return;
    }
  }
  // "C:\items\item<i>.exe" into `path`, whose room is reused from item to item.
  static void NumberedPath(long long i, std::u16string& path) {
    const std::string digits = std::to_string(i);
    path.assign(u"C:\\items\\item");
    path.append(digits.begin(), digits.end());
    path += u".exe";
  }
  // Hands one item over; false when the enumeration must end (stopped, or the callback asks).
  bool Hand(std::u16string_view path) {
    if (halted_.load()) return false;
    callback_->OnFindItem(TestEnumItem::Make(type_, path));
    return callback_->OnEnumMessage(kTestEnumProgressMessage, 0, 0) == 0;
  }

  const std::string classText_;
  const DWORD type_;
  std::atomic<DWORD> context_;
  std::mutex lock_;
  std::u16string options_;
  std::u16string lifecycle_;
  std::u16string content_;
  pellan3::IZorEnumCallback* callback_ = nullptr;
  std::atomic<bool> halted_{false};
  std::mutex stopLock_;
  std::condition_variable stopped_;
  bool stopRequested_ = false;
};

// What a failing factory hands out: no object at all.
unsigned char g_poison[64];

}  // namespace

extern "C" {

HRESULT CreateZorObject(DWORD context, const CLSID* classId, void** object) {
  Log("CreateZorObject");
  if (classId == nullptr || object == nullptr) return E_POINTER;
  const std::string classText = ClassText(*classId);
  if (auto type = ClassSetting(classText, "enumtype")) {
    *object = static_cast<pellan3::IZorEnumerator*>(
        new TestEnumerator(*classId, static_cast<DWORD>(std::stoul(*type)), context));
    return S_OK;
  }
  auto id = ClassSetting(classText, "id");
  if (!id) return E_NOTIMPL;
  const auto result = static_cast<HRESULT>(ClassSettingInt(classText, "result", 0));
  if (FAILED(result)) {
    // A failure that still hands something out: a caller that used it would fault at once.
    *object = &g_poison;
    return result;
  }
  std::optional<std::u16string> name;
  if (auto configured = ClassSetting(classText, "name")) name = winsim::Utf8ToUtf16(*configured);
  *object = static_cast<pellan3::IEngineBase*>(
      new TestEngine(*classId, static_cast<DWORD>(std::stoul(*id)), std::move(name)));
  return result;
}

unsigned TestEngineLiveObjects() { return Record().liveObjects.load(); }
unsigned TestEngineCallCount(const char* name) { return Record().Count(name); }
void TestEngineResetCalls() { Record().ResetCounts(); }

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
