// The "nagscan.dll" stand-in: a remover that records its calls (nagscan_control.h).
#include <atomic>
#include <optional>
#include <string>

#include "common/MachineFiles.h"
#include "common/RecordedText.h"
#include "common/StandinRecord.h"
#include "nagscan_control.h"
#include "pellan3/NagScanLibrary.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"

using pellan3::INagScanRemover;
using pellan3::NagRemoveRecord;

namespace {

// Plays a pop-up software remover as a COM object and keeps a record of how it was used.
// CreateZorObject makes a Remover holding one reference; the caller then sets options, queries or
// removes, and Release destroys it. Each entry counts its call first, then checks its arguments,
// then reads its machine setting, so refused calls are counted too. All removers share one
// CallRecord, whose fields are read and changed under its lock, and the exported functions at the
// end read it back.
struct CallRecord : standin::CallCounts {
  unsigned liveRemovers = 0;
  std::optional<std::u16string> lastRemovePath;
  DWORD lastRemoveOption = kNagScanStandinOptionNotSet;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

bool Switch(const char* key) { return winsim::MachineSettingInt("nagscan", key, 1) != 0; }

class Remover final : public INagScanRemover {
 public:
  Remover() {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveRemovers;
  }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Only IUnknown is answered; the remover interface itself is reached through the pointer
    // CreateZorObject gives.
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<INagScanRemover*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG Release() override {
    // The new count is kept in a local because references_ no longer exists once the object has
    // deleted itself.
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT Init() override {
    Record().Log("Init");
    return Switch("init") ? S_OK : E_FAIL;
  }
  HRESULT Uninit() override {
    Record().Log("Uninit");
    return S_OK;
  }
  // Pop-up software: a file that holds the marker "NAG-POPUP".
  HRESULT Query(pellan3::NagQueryRecord* record) override {
    Record().Log("Query");
    if (record == nullptr || record->size != sizeof(pellan3::NagQueryRecord)) return E_INVALIDARG;
    // The scan stops at the end of the field, so a path without a terminator is refused before it
    // is used as a string.
    std::size_t length = 0;
    while (length < std::size(record->path) && record->path[length] != 0) ++length;
    if (length == std::size(record->path)) return E_INVALIDARG;
    if (!Switch("query")) return E_FAIL;
    const auto bytes = standin::ReadMachineFile(record->path, 16u << 20);
    // A file that can't be read gets verdict 0 with S_OK, the same answer as a file without the
    // marker.
    record->verdict = bytes && bytes->find("NAG-POPUP") != std::string::npos ? 1 : 0;
    return S_OK;
  }
  HRESULT Remove(const NagRemoveRecord* record) override {
    CallRecord& r = Record();
    r.Log("Remove");
    if (record == nullptr || record->size != sizeof(NagRemoveRecord)) return E_INVALIDARG;
    std::size_t length = 0;
    while (length < std::size(record->path) && record->path[length] != 0) ++length;
    if (length == std::size(record->path)) return E_INVALIDARG;
    if (!Switch("remove")) return E_FAIL;
    // Taken only after every check has passed, so a refused call leaves the last accepted path and
    // option as they were.
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastRemovePath = std::u16string(record->path, length);
    // Copies the value as it stands now; a later SetOption doesn't alter what was recorded for
    // this removal.
    r.lastRemoveOption = option0_;
    return S_OK;
  }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT SetOption(DWORD id, const DWORD* value) override {
    Record().Log("SetOption");
    if (value == nullptr) return E_INVALIDARG;
    // Other ids are accepted with S_OK, but their values aren't kept.
    if (id == pellan3::kNagOptionRemove) option0_ = *value;
    return S_OK;
  }

 private:
  // Private, so outside code can't delete a remover and has to go through Release.
  ~Remover() {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.liveRemovers > 0) --r.liveRemovers;
  }

  // Starts at 1 for the creator's reference, which is why CreateZorObject hands the pointer out
  // without AddRef.
  std::atomic<long> references_{1};
  DWORD option0_ = kNagScanStandinOptionNotSet;
};

}  // namespace

extern "C" {

HRESULT CreateZorObject(ULONG_PTR, REFCLSID classId, void** object) {
  Record().Log("CreateZorObject");
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if (classId != pellan3::CLSID_NagScanRemover) return CLASS_E_CLASSNOTAVAILABLE;
  if (!Switch("create")) return E_FAIL;
  *object = static_cast<INagScanRemover*>(new Remover);
  return S_OK;
}

unsigned NagScanStandinCallCount(const char* name) { return Record().Count(name); }

// The live remover count is left alone, since it follows objects that still exist and their
// destructors will lower it.
void NagScanStandinResetCalls() {
  CallRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  r.lastRemovePath.reset();
  r.lastRemoveOption = kNagScanStandinOptionNotSet;
}

unsigned NagScanStandinLiveRemovers() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveRemovers;
}

DWORD NagScanStandinLastRemovePath(LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  // Held during the copy so that a Remove on another thread can't replace the string halfway.
  std::lock_guard<std::mutex> guard(r.lock);
  return standin::CopyRecordedText(r.lastRemovePath, buffer, size);
}

DWORD NagScanStandinLastRemoveOption() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.lastRemoveOption;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
