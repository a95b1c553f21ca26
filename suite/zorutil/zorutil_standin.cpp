// The utility library stand-in: one object kind that loads machine files into memory, answers
// steered by machine settings, and a record of calls.
#include "zorutil_control.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/CountedObject.h"
#include "common/StandinRecord.h"
#include "pellan3/UsageStatistics.h"
#include "pellan3/UtilityObject.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace {

// State shared by both object kinds and the control functions, guarded by the inherited lock. An
// address stays in blocks from a successful LoadFileToMemory until FreeFileMemory takes it out.
struct CallRecord : standin::CallCounts {
  unsigned liveObjects = 0;
  std::vector<std::u16string> sentReports;
  std::set<BYTE*> blocks;
  std::u16string lastPath;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

// Both object kinds share one live-object count.
template <class Interface>
using Counted = standin::CountedObject<Interface, standin::LiveInRecord<Record>>;

// A switch without a setting counts as on; any value but 0 is on as well.
bool Switch(const char* key) { return winsim::MachineSettingInt("zorutil", key, 1) != 0; }

constexpr long long kDefaultMaxSize = 16 * 1024 * 1024;

// The whole file into a new block (two zero bytes follow the data). S_OK or the failure.
HRESULT ReadWholeFile(LPCWSTR path, BYTE** data, DWORD* size) {
  // Sharing for writing lets a file be loaded while another handle has it open for writing.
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
    // The parentheses zero the block, so the two extra bytes end the data like a UTF-16
    // terminator: a 10-byte file gets 12 bytes. An empty file still yields a non-null block.
    block = new (std::nothrow) BYTE[wanted + 2]();
    if (block == nullptr) {
      hr = E_OUTOFMEMORY;
    } else if (!ReadFile(file, block, wanted, &read, nullptr)) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    }
  }
  // The failure code is already in hr, so closing the handle cannot overwrite it. Every path after
  // a successful open comes through here.
  CloseHandle(file);
  if (FAILED(hr)) {
    // The block is null when the size check or the allocation failed; delete[] accepts that.
    delete[] block;
    return hr;
  }
  *data = block;
  *size = read;
  return S_OK;
}

class Utility final : public Counted<pellan3::IUtilityObject> {
 public:
  // Each release is logged, as the library's calls are.
  ULONG Release() override {
    Log("Release");
    return Counted<pellan3::IUtilityObject>::Release();
  }

  HRESULT LoadFileToMemory(LPCWSTR path, BYTE** data, DWORD* size) override {
    Log("LoadFileToMemory");
    // Both outputs are cleared before the other checks, so a later failure leaves the caller with
    // null and 0.
    if (data == nullptr || size == nullptr) return E_POINTER;
    *data = nullptr;
    *size = 0;
    if (path == nullptr) return E_POINTER;
    CallRecord& r = Record();
    {
      // The path is noted before the load switch is read, so a refused load still shows in
      // ZorutilStandinLastPathIs. The inner scope drops the lock before the file is read.
      std::lock_guard<std::mutex> guard(r.lock);
      r.lastPath = path;
    }
    if (!Switch("load")) return E_FAIL;
    const HRESULT hr = ReadWholeFile(path, data, size);
    if (SUCCEEDED(hr)) {
      // FreeFileMemory accepts just the addresses entered here.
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
      // erase returns 0 for an address that was not handed out or was already freed, so a second
      // free answers E_INVALIDARG instead of deleting twice.
      if (r.blocks.erase(data) == 0) return E_INVALIDARG;
    }
    delete[] data;
    return S_OK;
  }

 private:
  // A private destructor keeps outside code from deleting the object directly; its lifetime
  // belongs to the reference count.
  ~Utility() = default;

  const IID& OwnIid() const override { return pellan3::IID_UtilityObject; }
};

// The usage-statistics object: keeps the pairs of the report being made; a send records it.
class Statistics final : public Counted<pellan3::IUsageStatistics> {
 public:
  // Each release is logged, as the library's calls are.
  ULONG Release() override {
    Log("Release");
    return Counted<pellan3::IUsageStatistics>::Release();
  }
  HRESULT SetProduct(LPCWSTR product) override {
    Log("SetProduct");
    if (product == nullptr) return E_POINTER;
    product_ = product;
    return S_OK;
  }
  HRESULT SetReportName(LPCWSTR name) override {
    Log("SetReportName");
    if (name == nullptr) return E_POINTER;
    report_ = name;
    return S_OK;
  }
  HRESULT AddPair(LPCWSTR key, LPCWSTR value) override {
    Log("AddPair");
    if (key == nullptr || value == nullptr) return E_POINTER;
    if (!Switch("pairs")) return E_FAIL;
    // The separator goes in front of each pair but the first: a/1 and then b/2 give "a=1;b=2".
    // Keys and values are not escaped.
    pairs_ += (pairs_.empty() ? u"" : u";") + std::u16string(key) + u"=" + value;
    return S_OK;
  }
  HRESULT Send(DWORD timeoutMs) override {
    Log("Send");
    // The lock guards the shared list of reports. The product, name and pairs belong to this
    // object and are changed by the setters without it.
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sentReports.push_back(product_ + u"|" + report_ + u"|" + pairs_ + u"|" +
                            winsim::Utf8ToUtf16(std::to_string(timeoutMs)));
    // Product and report name stay for the next send; the pairs start afresh.
    pairs_.clear();
    return S_OK;
  }

 private:
  ~Statistics() = default;

  const IID& OwnIid() const override { return pellan3::IID_UsageStatistics; }
  std::u16string product_;
  std::u16string report_;
  std::u16string pairs_;
};

}  // namespace

extern "C" {

DWORD InitLibs(const pellan3::UtilityInitTable* table) {
  Log("InitLibs");
  if (table == nullptr || table->version != pellan3::kUtilityInitTableVersion) return 1;
  return static_cast<DWORD>(winsim::MachineSettingInt("zorutil", "initlibs", 0));
}

HRESULT CreateObject(const IID* iid, void** object) {
  Log("CreateObject");
  if (iid == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  // The interface id is checked before the create switch, so an unknown id answers E_NOINTERFACE
  // even with create = 0.
  if (*iid != pellan3::IID_UtilityObject && *iid != pellan3::IID_UsageStatistics) return E_NOINTERFACE;
  if (!Switch("create")) return E_FAIL;
  // Each object is cast to the interface asked for before it becomes a void pointer, because the
  // caller will use that pointer as exactly that interface.
  if (*iid == pellan3::IID_UsageStatistics) {
    *object = static_cast<pellan3::IUsageStatistics*>(new Statistics);
  } else {
    *object = static_cast<pellan3::IUtilityObject*>(new Utility);
  }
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
int ZorutilStandinSentReport(unsigned index, LPWSTR buffer, int capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (index >= r.sentReports.size()) return -1;
  // The reference is valid while the lock is held; a send from another thread could otherwise move
  // the strings.
  const std::u16string& text = r.sentReports[index];
  if (buffer != nullptr && capacity > 0) {
    // One unit is kept for the terminator: capacity 4 and a 10-unit report copy 3 units, and the
    // answer is still 10. A caller can thus see the cut, or ask for the length with a null buffer.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
  }
  return static_cast<int>(text.size());
}

int ZorutilStandinLastPathIs(LPCWSTR path) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // The comparison is exact, including case. Before the first load the stored path is empty, so an
  // empty path matches then.
  return path != nullptr && r.lastPath == path ? 1 : 0;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    CallRecord& r = Record();
    // Blocks not yet freed are deleted before the record that holds their addresses goes. Pointers
    // a caller kept are invalid from here on.
    for (BYTE* block : r.blocks) delete[] block;
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
