// The utility library stand-in: one object kind that loads machine files into memory, answers
// steered by machine settings, and a record of calls.
#include "zorutil_control.h"

#include <mutex>
#include <new>
#include <set>
#include <string>

#include "common/StandinRecord.h"
#include "pellan3/UtilityObject.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/sync.h"

namespace {

struct CallRecord : standin::CallCounts {
  unsigned liveObjects = 0;
  std::set<BYTE*> blocks;
  std::u16string lastPath;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

bool Switch(const char* key) { return winsim::MachineSettingInt("zorutil", key, 1) != 0; }

constexpr long long kDefaultMaxSize = 16 * 1024 * 1024;

// The whole file into a new block (two zero bytes follow the data). S_OK or the failure.
HRESULT ReadWholeFile(LPCWSTR path, BYTE** data, DWORD* size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  HRESULT hr = S_OK;
  LARGE_INTEGER length{};
  BYTE* block = nullptr;
  DWORD read = 0;
  if (!GetFileSizeEx(file, &length)) {
    hr = HRESULT_FROM_WIN32(GetLastError());
  } else if (length.QuadPart > winsim::MachineSettingInt("zorutil", "maxsize", kDefaultMaxSize)) {
    hr = E_OUTOFMEMORY;
  } else {
    const DWORD wanted = static_cast<DWORD>(length.QuadPart);
    block = new (std::nothrow) BYTE[wanted + 2]();
    if (block == nullptr) {
      hr = E_OUTOFMEMORY;
    } else if (!ReadFile(file, block, wanted, &read, nullptr)) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    }
  }
  CloseHandle(file);
  if (FAILED(hr)) {
    delete[] block;
    return hr;
  }
  *data = block;
  *size = read;
  return S_OK;
}

class Utility final : public pellan3::IUtilityObject {
 public:
  Utility() {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveObjects;
  }
  Utility(const Utility&) = delete;
  Utility& operator=(const Utility&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != pellan3::IID_UtilityObject) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<pellan3::IUtilityObject*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG Release() override {
    Log("Release");
    const LONG left = InterlockedDecrement(&references_);
    if (left > 0) return static_cast<ULONG>(left);
    {
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      --r.liveObjects;
    }
    delete this;
    return 0;
  }

  HRESULT LoadFileToMemory(LPCWSTR path, BYTE** data, DWORD* size) override {
    Log("LoadFileToMemory");
    if (data == nullptr || size == nullptr) return E_POINTER;
    *data = nullptr;
    *size = 0;
    if (path == nullptr) return E_POINTER;
    CallRecord& r = Record();
    {
      std::lock_guard<std::mutex> guard(r.lock);
      r.lastPath = path;
    }
    if (!Switch("load")) return E_FAIL;
    const HRESULT hr = ReadWholeFile(path, data, size);
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> guard(r.lock);
      r.blocks.insert(*data);
    }
    return hr;
  }

  HRESULT FreeFileMemory(BYTE* data) override {
    Log("FreeFileMemory");
    if (data == nullptr) return S_OK;
    CallRecord& r = Record();
    {
      std::lock_guard<std::mutex> guard(r.lock);
      if (r.blocks.erase(data) == 0) return E_INVALIDARG;
    }
    delete[] data;
    return S_OK;
  }

 private:
  ~Utility() = default;

  LONG volatile references_ = 1;
};

}  // namespace

extern "C" {

HRESULT CreateObject(const IID* iid, void** object) {
  Log("CreateObject");
  if (iid == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  if (*iid != pellan3::IID_UtilityObject) return E_NOINTERFACE;
  if (!Switch("create")) return E_FAIL;
  *object = static_cast<pellan3::IUtilityObject*>(new Utility);
  return S_OK;
}

unsigned ZorutilStandinCallCount(const char* name) { return Record().Count(name); }
void ZorutilStandinResetCalls() { Record().ResetCounts(); }
unsigned ZorutilStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}
unsigned ZorutilStandinLiveBlocks() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned>(r.blocks.size());
}
int ZorutilStandinLastPathIs(LPCWSTR path) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return path != nullptr && r.lastPath == path ? 1 : 0;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    CallRecord& r = Record();
    for (BYTE* block : r.blocks) delete[] block;
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
