// The external engine 11 stand-in: properties, repairs and a record of calls.
#include "engine11_control.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/CountedObject.h"
#include "common/StandinRecord.h"
#include "pellan3/EngineBase.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace {

// Makes an engine that does no repairs of its own: its answers come from the settings, read at the
// time of each call. Init, Uninit, Fix, ReportItem and Cancel pass through Note, which counts the
// call in this module-wide record and adds a line to the engine's own text. That text is read back
// through GetProperty, while the exported functions answer from the record. The engine's state
// moves only with Init, Cancel and Uninit.
struct CallRecord : standin::CallCounts {
  unsigned liveObjects = 0;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("engine11", key, fallback); }

// The text of calls is guarded by lock_ and the state is atomic, so both can be read while another
// thread makes calls.
class Engine11 final : public standin::CountedObject<pellan3::IEngineBase, standin::LiveInRecord<Record>> {
 public:
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    switch (id) {
      case kEngine11PropCalls: {
        // Held until the text has been copied into the variant, so that a concurrent Note cannot
        // change calls_ meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        return Text(value, calls_);
      }
      case 500:
        value->vt = VT_BOOL;
        value->boolVal = Setting("busy", 0) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case 501:
      case 502:
        value->vt = VT_UI4;
        // The two ids differ only in the setting they read; a negative setting would wrap in the
        // unsigned result.
        value->ulVal = static_cast<ULONG>(Setting(id == 501 ? "queued" : "stat", 0));
        return S_OK;
      case 503:
        if (auto error = winsim::MachineSetting("engine11", "error")) return Text(value, winsim::Utf8ToUtf16(*error));
        return E_NOTIMPL;
      default:
        return E_NOTIMPL;
    }
  }
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT Init(pellan3::IMainController*) override {
    Note("Init", nullptr);
    state_ = pellan3::kEngineReady;
    return S_OK;
  }
  HRESULT Uninit() override {
    Note("Uninit", nullptr);
    state_ = pellan3::kEngineNotInitialised;
    return S_OK;
  }
  HRESULT Reset(pellan3::IMainController*) override { return S_OK; }
  HRESULT SetOption(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  // Takes no items. The 1 is S_FALSE, which passes SUCCEEDED, so callers must compare with S_OK to
  // notice the refusal.
  HRESULT AddItem(pellan3::IDSScanResultItem*, DWORD* pending) override {
    if (pending != nullptr) *pending = 0;
    return 1;
  }
  HRESULT ProcessBatch(DWORD, pellan3::IDSScanResultItem**, DWORD) override { return 1; }
  HRESULT Reserved13(DWORD) override { return S_OK; }
  HRESULT ReportItem(pellan3::IDSScanResultItem* item, pellan3::IItemReportSink* sink) override {
    if (item == nullptr || sink == nullptr) return E_INVALIDARG;
    // Noted before the answer is chosen, so calls with a forced answer are in the record as well.
    Note("ReportItem", item->GetPath());
    const auto answer = static_cast<HRESULT>(Setting("report", 0));
    return answer != S_OK ? answer : sink->Report(item->GetPath(), 0);
  }
  HRESULT Fix(pellan3::IDSScanResultItem* item) override {
    // A null item is noted as "Fix " with an empty path, not as an error.
    Note("Fix", item != nullptr ? item->GetPath() : u"");
    return static_cast<HRESULT>(Setting("fix", 1));
  }
  HRESULT Cancel(DWORD) override {
    Note("Cancel", nullptr);
    // Lasts until the next Init or Uninit; Reset does not change it.
    state_ = pellan3::kEngineCancelled;
    return S_OK;
  }
  DWORD GetPendingCount() override { return 0; }
  DWORD GetState() override { return state_; }
  HRESULT Notify(DWORD) override { return S_OK; }
  HRESULT GetClassId(CLSID* classId) override {
    if (classId == nullptr) return E_INVALIDARG;
    *classId = kEngine11ClassId;
    return S_OK;
  }
  DWORD GetEngineId() override { return pellan3::kEngineIdEngine11; }
  LPCWSTR GetEngineName() override { return u"zor.engine11"; }

 private:
  const IID& OwnIid() const override { return pellan3::IID_IEngineBase; }
  // Hands over a newly allocated string, which the caller must free, usually with VariantClear.
  static HRESULT Text(VARIANT* value, const std::u16string& text) {
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text.c_str());
    return value->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // A null path leaves the name alone on its line. Init followed by Fix for C:\a.exe gives "Init",
  // a line feed, "Fix C:\a.exe" and another line feed. The module's record is updated before lock_
  // is taken, so this method does not hold it during Log.
  void Note(const char* call, LPCWSTR path) {
    Record().Log(call);
    std::lock_guard<std::mutex> guard(lock_);
    calls_ += winsim::Utf8ToUtf16(call);
    if (path != nullptr) calls_ += u" " + std::u16string(path);
    calls_ += u"\n";
  }

  std::atomic<DWORD> state_{pellan3::kEngineNotInitialised};
  std::mutex lock_;
  std::u16string calls_;
};

}  // namespace

extern "C" {

// The class id decides and the first argument is ignored. A class other than engine 11 gets
// E_NOTIMPL and a null object, yet the call is counted.
HRESULT CreateZorObject(DWORD, const CLSID* classId, void** object) {
  Record().Log("CreateZorObject");
  if (classId == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  if (*classId != kEngine11ClassId) return E_NOTIMPL;
  *object = static_cast<pellan3::IEngineBase*>(new Engine11());
  return S_OK;
}

unsigned Engine11CallCount(const char* name) { return Record().Count(name); }
unsigned Engine11LiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}
// The text kept inside each engine is not touched, so property 1 still lists the earlier calls.
void Engine11ResetCalls() { Record().ResetCounts(); }

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  // Frees the record when the library is unloaded; engines must be released before that, since
  // their calls go through Record.
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
