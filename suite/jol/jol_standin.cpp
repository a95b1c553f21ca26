// The JOL.dll stand-in: marker-driven scan events, its embedded version and a record of calls.
#include "jol_control.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/MachineFiles.h"
#include "common/StandinRecord.h"
#include "pellan3/JolLibrary.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/stream.h"
#include "winsim/utf.h"
#include "winsim/versionres.h"

WINSIM_EMBEDDED_VERSION(g_jolVersion, 4, 1, 2, 3218);

namespace {

using pellan3::JolCallback;

constexpr std::size_t kMaxScanBytes = 16 * 1024 * 1024;
constexpr char kDetectMarker[] = "JOL-DETECT:";

struct CallRecord : standin::CallCounts {
  std::map<DWORD, std::u16string> options;
  std::vector<DWORD> optionOrder;
  std::u16string lastPath;
  unsigned liveObjects = 0;
  std::atomic<unsigned> scansRunning{0};
  std::atomic<unsigned> peakScans{0};
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

// Counts a scan as running for its scope and keeps the most that ran at once.
class RunningScan {
 public:
  RunningScan() {
    CallRecord& r = Record();
    const unsigned now = ++r.scansRunning;
    unsigned peak = r.peakScans.load();
    while (now > peak && !r.peakScans.compare_exchange_weak(peak, now)) {
    }
  }
  ~RunningScan() { --Record().scansRunning; }
  RunningScan(const RunningScan&) = delete;
  RunningScan& operator=(const RunningScan&) = delete;
};

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("jol", key, fallback); }

DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
  }
  return static_cast<DWORD>(text.size());
}

std::u16string VariantText(const VARIANT* value) {
  if (value == nullptr) return u"(null)";
  if (value->vt == VT_BOOL) return value->boolVal != VARIANT_FALSE ? u"true" : u"false";
  if (value->vt == VT_BSTR) return value->bstrVal != nullptr ? value->bstrVal : u"";
  return u"(vt " + winsim::Utf8ToUtf16(std::to_string(value->vt)) + u")";
}

void Store32(BYTE* event, std::size_t at, DWORD value) { std::memcpy(event + at, &value, sizeof value); }

// What the stand-in finds in a file's bytes: the skip marker anywhere; the first detection marker
// (its offset) and the name after it, up to a space, CR, LF or the end; the in-place and extra
// markers anywhere.
struct Markers {
  bool skip = false;
  bool detected = false;
  std::size_t detectAt = 0;
  std::string name;
  bool inPlace = false;
  bool extra = false;
};

// Finds the markers in bytes that come window by window, each window starting with the last
// kCarry bytes of the one before (so a marker cut by a window's end is whole in the next), the
// first window at offset 0.
class MarkerSearch {
 public:
  // Bytes kept from the end of a window for the next: one less than the longest marker.
  static constexpr std::size_t kCarry = 10;

  // `window` starts at file offset `offset`; `last` when the file ends with it.
  void Feed(std::string_view window, std::size_t offset, bool last) {
    for (std::size_t at = window.find(kPrefix); at != std::string_view::npos; at = window.find(kPrefix, at + 1)) {
      const std::string_view rest = window.substr(at);
      if (rest.starts_with("JOL-SKIP")) markers_.skip = true;
      if (rest.starts_with("JOL-INPLACE")) markers_.inPlace = true;
      if (rest.starts_with("JOL-EXTRA")) markers_.extra = true;
      if (!markers_.detected && rest.starts_with(kDetectMarker)) {
        markers_.detected = true;
        markers_.detectAt = offset + at;
        naming_ = true;
        nameNext_ = offset + at + sizeof(kDetectMarker) - 1;
      }
    }
    // The name's bytes that this window holds and an earlier one did not.
    for (std::size_t i = nameNext_ > offset ? nameNext_ - offset : 0; naming_ && i < window.size(); ++i, ++nameNext_) {
      const char c = window[i];
      if (c == ' ' || c == '\r' || c == '\n') {
        naming_ = false;
      } else if (markers_.name.size() < kMaxNameBytes) {
        markers_.name += c;
      }
    }
    if (last) naming_ = false;
  }
  const Markers& Found() const { return markers_; }

 private:
  static constexpr std::string_view kPrefix = "JOL-";
  // More bytes than the event's 128-unit name field can take in any encoding.
  static constexpr std::size_t kMaxNameBytes = 4096;

  Markers markers_;
  bool naming_ = false;
  std::size_t nameNext_ = 0;
};

Markers SearchBytes(std::string_view bytes) {
  MarkerSearch search;
  search.Feed(bytes, 0, true);
  return search.Found();
}

// The markers of the file at `path`, read in blocks through one buffer (a large file is never
// held whole); nothing when it cannot be opened or read whole, or is larger than kMaxScanBytes.
std::optional<Markers> SearchFile(LPCWSTR path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  std::optional<Markers> found;
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<ULONGLONG>(size.QuadPart) <= kMaxScanBytes) {
    constexpr std::size_t kBlock = 1 << 20;
    const std::size_t total = static_cast<std::size_t>(size.QuadPart);
    std::vector<char> buffer(MarkerSearch::kCarry + std::min(kBlock, total));  // a small file, a small buffer
    MarkerSearch search;
    std::size_t done = 0, carried = 0;
    bool ok = true;
    do {
      const DWORD wanted = static_cast<DWORD>(std::min(kBlock, total - done));
      DWORD read = 0;
      ok = wanted == 0 || (ReadFile(file, buffer.data() + carried, wanted, &read, nullptr) && read == wanted);
      if (!ok) break;
      const std::size_t windowSize = carried + read;
      search.Feed(std::string_view(buffer.data(), windowSize), done - carried, done + read == total);
      done += read;
      const std::size_t keep = std::min(windowSize, MarkerSearch::kCarry);
      std::memmove(buffer.data(), buffer.data() + windowSize - keep, keep);
      carried = keep;
    } while (done < total);
    if (ok) found = search.Found();
  }
  CloseHandle(file);
  return found;
}

class JolObject final : public pellan3::IJolEngine {
 public:
  JolObject() {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveObjects;
  }
  JolObject(const JolObject&) = delete;
  JolObject& operator=(const JolObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != pellan3::IID_IJolEngine) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<pellan3::IJolEngine*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    Record().Log("Release");
    const ULONG left = --references_;
    if (left == 0) {
      {
        CallRecord& r = Record();
        std::lock_guard<std::mutex> guard(r.lock);
        --r.liveObjects;
      }
      delete this;
    }
    return left;
  }
  BOOL Initialize() override {
    Record().Log("Initialize");
    return Setting("init", 1) != 0 ? TRUE : FALSE;
  }
  BOOL SetCallback(DWORD number, JolCallback callback) override {
    Record().Log("SetCallback");
    if (static_cast<long long>(number) == Setting("refusecallback", 0) || callback == nullptr) return FALSE;
    if (number == 1) events_ = callback;
    return number == 1 || number == 2 ? TRUE : FALSE;
  }
  LONG ScanFile(LPCWSTR path, void* context) override {
    Record().Log("ScanFile");
    const RunningScan running;
    if (path == nullptr) return -1;
    {
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      r.lastPath = path;
    }
    std::optional<Markers> markers = SearchFile(path);
    if (!markers) return -1;
    Scan(*markers, path, context);
    return 0;
  }
  LONG Reserved6() override { return -1; }
  LONG Reserved7() override { return -1; }
  LONG ScanBuffer(const BYTE* data, DWORD size, void* context) override {
    Record().Log("ScanBuffer");
    const RunningScan running;
    if (data == nullptr && size != 0) return -1;
    Scan(SearchBytes(std::string_view(reinterpret_cast<const char*>(data), size)), nullptr, context);
    return 0;
  }
  LONG Reserved9() override { return -1; }
  LONG Reserved10() override { return -1; }
  LONG Reserved11() override { return -1; }
  LONG Reserved12() override { return -1; }
  LONG Reserved13() override { return -1; }
  LONG Reserved14() override { return -1; }
  LONG Reserved15() override { return -1; }
  LONG Reserved16() override { return -1; }
  LONG Reserved17() override { return -1; }
  LONG SetOption(DWORD number, VARIANT* value) override {
    Record().Log("SetOption");
    if (static_cast<long long>(number) == Setting("refuseoption", 0)) return -1;
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.options[number] = VariantText(value);
    r.optionOrder.push_back(number);
    return 0;
  }
  LONG Reserved19() override { return -1; }
  LONG ScanStream(IUnknown* stream, void* context) override {
    Record().Log("ScanStream");
    const RunningScan running;
    IStream* source = nullptr;
    if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&source))) ||
        source == nullptr)
      return -1;
    std::string bytes;
    char chunk[4096];
    ULONG read = 0;
    while (bytes.size() < kMaxScanBytes && SUCCEEDED(source->Read(chunk, sizeof chunk, &read)) && read > 0)
      bytes.append(chunk, read);
    source->Release();
    Scan(SearchBytes(bytes), nullptr, context);
    return 0;
  }

 private:
  ~JolObject() = default;

  // One event of `kind` through callback 1; its answer.
  DWORD Send(BYTE* event, DWORD kind, void* context) {
    Store32(event, pellan3::kJolEventKindAt, kind);
    DWORD answer = 0;
    if (events_ != nullptr) events_(context, event, &answer);
    return answer;
  }

  void Scan(const Markers& markers, LPCWSTR path, void* context) {
    std::vector<BYTE> event(pellan3::kJolEventSize, 0);
    if (markers.skip) {
      Send(event.data(), 0, context);
      return;
    }
    const bool found = markers.detected;
    Store32(event.data(), pellan3::kJolEventFoundAt, found ? 1 : 0);
    if (found) {
      const std::u16string name = winsim::Utf8ToUtf16(markers.name);
      // A name of 128 units or more fills the whole field, without a terminator.
      const std::size_t units = std::min(name.size(), pellan3::kJolEventNameUnits);
      std::memcpy(event.data() + pellan3::kJolEventNameAt, name.data(), units * sizeof(char16_t));
      if (markers.extra) Store32(event.data(), pellan3::kJolEventExtraAt, 5);
      if (markers.inPlace) Store32(event.data(), pellan3::kJolEventRepairAt, 4);
    }
    const DWORD answer = Send(event.data(), 2, context);
    if (!found || answer != pellan3::kJolAnswerRepair || path == nullptr) return;
    if (markers.inPlace) {
      // Repairs are rare: only they need the whole file.
      if (std::optional<std::string> repaired = standin::ReadMachineFile(path, kMaxScanBytes)) {
        repaired->replace(markers.detectAt, sizeof(kDetectMarker) - 1, "JOL-CLEANED");
        standin::WriteMachineFile(path, *repaired);
      }
    } else {
      DeleteFileW(path);
    }
    std::fill(event.begin(), event.end(), BYTE{0});
    Send(event.data(), 6, context);
  }

  std::atomic<ULONG> references_{1};
  JolCallback events_ = nullptr;
};

}  // namespace

extern "C" {

pellan3::IJolEngine* CreateInstance(const IID* iid) {
  Record().Log("CreateInstance");
  if (iid == nullptr || *iid != pellan3::IID_IJolEngine || Setting("create", 1) == 0) return nullptr;
  return new JolObject();
}

unsigned JolStandinCallCount(const char* name) { return Record().Count(name); }

unsigned JolStandinPeakScans() { return Record().peakScans.load(); }

void JolStandinResetCalls() {
  CallRecord& r = Record();
  r.ResetCounts();
  r.peakScans = 0;
  std::lock_guard<std::mutex> guard(r.lock);
  r.options.clear();
  r.optionOrder.clear();
  r.lastPath.clear();
}

DWORD JolStandinOption(DWORD number, LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.options.find(number);
  if (it == r.options.end()) return CopyOut(u"", buffer, size);
  return CopyOut(it->second, buffer, size);
}

DWORD JolStandinOptionOrder(DWORD* numbers, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (numbers != nullptr) std::copy_n(r.optionOrder.begin(), std::min<std::size_t>(size, r.optionOrder.size()), numbers);
  return static_cast<DWORD>(r.optionOrder.size());
}

DWORD JolStandinLastPath(LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return CopyOut(r.lastPath, buffer, size);
}

unsigned JolStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}

BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The version read from the loaded module is the one its file carries.
    const std::vector<std::uint8_t> block = winsim::BuildVersionResource(winsim::EmbeddedVersionFacts(g_jolVersion));
    if (!winsim::RegisterModuleResource(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), 0, block.data(),
                                        block.size()))
      return FALSE;
  } else if (reason == DLL_PROCESS_DETACH) {
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
