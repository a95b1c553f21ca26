// The zorvyx.dll stand-in: marker-driven verdicts, both table sizes and a record of calls.
#include "zorvyx_control.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/MachineFiles.h"
#include "common/StandinRecord.h"
#include "pellan3/TarnLibrary.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/stream.h"
#include "winsim/utf.h"

namespace {

using pellan3::TarnHandle;

struct CallRecord : standin::CallCounts {
  unsigned live = 0;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("zorvyx", key, fallback); }

constexpr std::size_t kMaxScanBytes = 16 * 1024 * 1024;
constexpr char kMarker[] = "VYX-MALICIOUS:";

TarnHandle Create() {
  if (Setting("create", 1) == 0) return 0;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.live;
  return 0x7A00 + r.live;
}

LONG Judge(const std::string& bytes, BYTE* result) {
  if (result == nullptr) return -1;
  DWORD size = 0;
  std::memcpy(&size, result, sizeof size);
  if (size != pellan3::kTarnResultSize) return -1;
  const std::size_t marker = bytes.find(kMarker);
  const DWORD verdict = marker != std::string::npos ? pellan3::kTarnVerdictMalicious : 1;
  const DWORD value = 7;
  const double score = 0.75;
  std::memcpy(result + pellan3::kTarnResultVerdictAt, &verdict, 4);
  std::memcpy(result + pellan3::kTarnResultValueAt, &value, 4);
  std::memcpy(result + pellan3::kTarnResultScoreAt, &score, 8);
  if (marker != std::string::npos) {
    const std::size_t start = marker + sizeof(kMarker) - 1;
    std::size_t end = bytes.find_first_of(" \r\n", start);
    if (end == std::string::npos) end = bytes.size();
    const std::size_t n = std::min(end - start, pellan3::kTarnResultNameBytes);
    std::memcpy(result + pellan3::kTarnResultNameAt, bytes.data() + start, n);
  }
  return 0;
}

TarnHandle CreateAnsi(const char*) {
  Record().Log("CreateAnsi");
  return Create();
}
TarnHandle CreateWide(LPCWSTR) {
  Record().Log("CreateWide");
  return Create();
}
void Destroy(TarnHandle handle) {
  Record().Log("Destroy");
  if (handle == 0) return;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.live > 0) --r.live;
}
LONG ScanWide(TarnHandle handle, LPCWSTR path, BYTE* result) {
  Record().Log("ScanWide");
  if (handle == 0 || path == nullptr) return -1;
  const std::optional<std::string> bytes = standin::ReadMachineFile(path, kMaxScanBytes);
  return bytes ? Judge(*bytes, result) : -1;
}
LONG ScanAnsi(TarnHandle handle, const char* path, BYTE* result) {
  Record().Log("ScanAnsi");
  if (handle == 0 || path == nullptr) return -1;
  const std::u16string wide = winsim::Utf8ToUtf16(path);
  const std::optional<std::string> bytes = standin::ReadMachineFile(wide.c_str(), kMaxScanBytes);
  return bytes ? Judge(*bytes, result) : -1;
}
LONG ScanStream(TarnHandle handle, IUnknown* stream, BYTE* result) {
  Record().Log("ScanStream");
  IStream* source = nullptr;
  if (handle == 0 || stream == nullptr ||
      FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&source))) || source == nullptr)
    return -1;
  std::string bytes;
  char chunk[4096];
  ULONG read = 0;
  while (bytes.size() < kMaxScanBytes && SUCCEEDED(source->Read(chunk, sizeof chunk, &read)) && read > 0)
    bytes.append(chunk, read);
  source->Release();
  return Judge(bytes, result);
}

}  // namespace

extern "C" {

LONG TarnInitialize(pellan3::TarnTable* table) {
  Record().Log("TarnInitialize");
  if (table == nullptr) return -1;
  const long long accepted = Setting("table", 40);
  const bool full = table->size == pellan3::kTarnTableSize && accepted == 40;
  const bool shortForm = table->size == pellan3::kTarnShortTableSize && (accepted == 40 || accepted == 32);
  if (!full && !shortForm) return -1;
  table->createAnsi = &CreateAnsi;
  table->destroy = &Destroy;
  table->scanAnsi = &ScanAnsi;
  table->scanWide = &ScanWide;
  if (full) {
    table->createWide = &CreateWide;
    table->scanStream = &ScanStream;
  }
  return 0;
}

unsigned ZorvyxStandinCallCount(const char* name) { return Record().Count(name); }
void ZorvyxStandinResetCalls() { Record().ResetCounts(); }
unsigned ZorvyxStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.live;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
