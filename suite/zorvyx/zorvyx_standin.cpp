// The zorvyx.dll stand-in: marker-driven verdicts, both table sizes and a record of calls.
#include "zorvyx_control.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/MachineFiles.h"
#include "common/StandinRecord.h"
#include "pellan3/ModelQuery.h"
#include "pellan3/TarnLibrary.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/stream.h"
#include "winsim/utf.h"

namespace {

using pellan3::TarnHandle;

// One live count covers the handles of both tables, since Create and Destroy serve the scan
// entries and the feature entries alike.
struct CallRecord : standin::CallCounts {
  unsigned live = 0;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("zorvyx", key, fallback); }

constexpr std::size_t kMaxScanBytes = 16 * 1024 * 1024;
// How much of a file over kMaxScanBytes its features and feature digest come from.
constexpr std::size_t kLargeFileFeatureBytes = 1024;
constexpr char kMarker[] = "VYX-MALICIOUS:";

// Makes a non-zero number, not a pointer: with nothing live the first handle is 0x7A01. The other
// entries compare a handle with 0 at most, so no state hangs on it; what counts is the live total,
// which Destroy lowers.
TarnHandle Create() {
  if (Setting("create", 1) == 0) return 0;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.live;
  return 0x7A00 + r.live;
}

// Shared end of the three scan entries. The caller must put kTarnResultSize into the first four
// bytes of the result; any other size gives -1 and leaves the buffer untouched.
LONG Judge(const std::string& bytes, BYTE* result) {
  if (result == nullptr) return -1;
  DWORD size = 0;
  // Fields are copied with memcpy because a byte buffer need not be aligned for a DWORD or a
  // double.
  std::memcpy(&size, result, sizeof size);
  if (size != pellan3::kTarnResultSize) return -1;
  const std::size_t marker = bytes.find(kMarker);
  const DWORD verdict = marker != std::string::npos ? pellan3::kTarnVerdictMalicious : 1;
  const DWORD value = 7;
  const double score = 0.75;
  std::memcpy(result + pellan3::kTarnResultVerdictAt, &verdict, 4);
  std::memcpy(result + pellan3::kTarnResultValueAt, &value, 4);
  std::memcpy(result + pellan3::kTarnResultScoreAt, &score, 8);
  // Without a marker the name field keeps whatever the caller had in it.
  if (marker != std::string::npos) {
    // sizeof counts the terminating zero, hence the minus one: the marker is 14 bytes long. In
    // "VYX-MALICIOUS:Test.A rest" the name starts at 14 and ends at the space at 20, so 6 bytes
    // are copied.
    const std::size_t start = marker + sizeof(kMarker) - 1;
    std::size_t end = bytes.find_first_of(" \r\n", start);
    if (end == std::string::npos) end = bytes.size();
    // No terminator is written, even after a short name, so a caller that reads the name as a
    // string must zero the field beforehand.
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
  // Destroying handle 0 is logged as a call but leaves the live count alone.
  if (handle == 0) return;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // The test keeps a surplus Destroy from wrapping the unsigned count round to a huge number.
  if (r.live > 0) --r.live;
}
LONG ScanWide(TarnHandle handle, LPCWSTR path, BYTE* result) {
  Record().Log("ScanWide");
  if (handle == 0 || path == nullptr) return -1;
  const std::optional<std::string> bytes = standin::ReadMachineFile(path, kMaxScanBytes);
  // An empty file that was read still goes to Judge and gets verdict 1; -1 is for a file that gave
  // no content.
  return bytes ? Judge(*bytes, result) : -1;
}
LONG ScanAnsi(TarnHandle handle, const char* path, BYTE* result) {
  Record().Log("ScanAnsi");
  if (handle == 0 || path == nullptr) return -1;
  // The narrow path is taken as UTF-8, not as text in the system code page.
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
  // Reading starts at the stream's current position. It ends at a read of 0 bytes, at a failed
  // read or at the cap, and what was gathered by then is judged.
  while (bytes.size() < kMaxScanBytes && SUCCEEDED(source->Read(chunk, sizeof chunk, &read)) && read > 0)
    bytes.append(chunk, read);
  // Gives back the reference that QueryInterface added; the caller's own reference is untouched.
  source->Release();
  return Judge(bytes, result);
}

// ---- The model feature table ----

thread_local std::string t_features;

// Hands out a pointer into a per-thread string, so the data lasts until the next successful
// features call on the same thread and the caller must not free it. The length includes the 9-byte
// prefix: content "abc" gives 12.
LONG GiveFeatures(const std::string& content, BYTE** data, DWORD* length) {
  if (data == nullptr || length == nullptr || Setting("features", 1) == 0) return -1;
  t_features = "features:" + content;
  *data = reinterpret_cast<BYTE*>(t_features.data());
  *length = static_cast<DWORD>(t_features.size());
  return 0;
}
LONG GiveDigest(const std::string& content, BYTE* digest) {
  if (digest == nullptr || Setting("digest", 1) == 0) return -1;
  // Zeroing first supplies the padding: 3 bytes of content are followed by 13 zero bytes.
  std::memset(digest, 0, 16);
  std::memcpy(digest, content.data(), std::min<std::size_t>(content.size(), 16));
  return 0;
}
// The first `count` bytes of the file at `path` (fewer when it is shorter); nothing when it cannot
// be opened or read.
std::optional<std::string> FileHead(LPCWSTR path, std::size_t count) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data(count, '\0');
  DWORD read = 0;
  const bool ok = ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) != FALSE;
  CloseHandle(file);
  if (!ok) return std::nullopt;
  // Cuts the buffer to what was read, so a shorter file carries no padding zeros into its
  // features.
  data.resize(read);
  return data;
}
// A model library judges a large file without reading it whole: a file over the scan cap gives
// the features and digest of its head.
std::optional<std::string> FileBytes(LPCWSTR path) {
  if (path == nullptr) return std::nullopt;
  // An empty result here may mean too large or unreadable; the size looked up below tells the two
  // apart.
  if (auto whole = standin::ReadMachineFile(path, kMaxScanBytes)) return whole;
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &facts)) return std::nullopt;
  // The halves are joined in 64 bits: high 1 and low 0 give 4,294,967,296. The low half alone
  // would make such a file look empty.
  const ULONGLONG size = (ULONGLONG{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
  // A file within the cap that could not be read stays a failure; its head is not tried.
  return size > kMaxScanBytes ? FileHead(path, kLargeFileFeatureBytes) : std::nullopt;
}
// The object must be a COM object passed as its IUnknown pointer, since the cast cannot check it.
// An empty stream gives an empty string, which counts as success, unlike the empty optional for an
// object without IStream.
std::optional<std::string> StreamBytes(void* object) {
  IStream* source = nullptr;
  auto* unknown = static_cast<IUnknown*>(object);
  if (unknown == nullptr || FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&source))) ||
      source == nullptr)
    return std::nullopt;
  std::string bytes;
  char chunk[4096];
  ULONG read = 0;
  while (bytes.size() < kMaxScanBytes && SUCCEEDED(source->Read(chunk, sizeof chunk, &read)) && read > 0)
    bytes.append(chunk, read);
  source->Release();
  return bytes;
}

pellan3::VyxHandle FeatureCreate() {
  Record().Log("FeatureCreate");
  return Create();
}
DWORD Number1(pellan3::VyxHandle) { return static_cast<DWORD>(Setting("number1", 5)); }
DWORD Number2(pellan3::VyxHandle) { return static_cast<DWORD>(Setting("number2", 9)); }
LONG FeaturesFromFile(pellan3::VyxHandle handle, LPCWSTR path, BYTE** data, DWORD* length) {
  Record().Log("FeaturesFromFile");
  const auto bytes = FileBytes(path);
  // The test is whether content was obtained, not whether it has any bytes, so an empty file gives
  // just the prefix.
  return handle != 0 && bytes ? GiveFeatures(*bytes, data, length) : -1;
}
LONG FeaturesFromBuffer(pellan3::VyxHandle handle, const BYTE* buffer, DWORD size, BYTE** data, DWORD* length) {
  // A null buffer is refused even with size 0.
  if (handle == 0 || buffer == nullptr) return -1;
  return GiveFeatures(std::string(reinterpret_cast<const char*>(buffer), size), data, length);
}
LONG FeaturesFromObject(pellan3::VyxHandle handle, void* object, BYTE** data, DWORD* length) {
  const auto bytes = StreamBytes(object);
  return handle != 0 && bytes ? GiveFeatures(*bytes, data, length) : -1;
}
LONG DigestFromFile(pellan3::VyxHandle handle, LPCWSTR path, BYTE* digest) {
  Record().Log("DigestFromFile");
  const auto bytes = FileBytes(path);
  return handle != 0 && bytes ? GiveDigest(*bytes, digest) : -1;
}
LONG DigestFromBuffer(pellan3::VyxHandle handle, const BYTE* buffer, DWORD size, BYTE* digest) {
  if (handle == 0 || buffer == nullptr) return -1;
  return GiveDigest(std::string(reinterpret_cast<const char*>(buffer), size), digest);
}
LONG DigestFromObject(pellan3::VyxHandle handle, void* object, BYTE* digest) {
  const auto bytes = StreamBytes(object);
  return handle != 0 && bytes ? GiveDigest(*bytes, digest) : -1;
}

}  // namespace

extern "C" {

LONG TarnFeaturesInitialize(pellan3::VyxFeatureTable* table) {
  Record().Log("TarnFeaturesInitialize");
  // The caller fills in the size field before the call. A table of another size is left untouched,
  // so no entry is written past the end of a smaller one.
  if (table == nullptr || table->size != sizeof(pellan3::VyxFeatureTable) || Setting("featuretable", 1) == 0)
    return -1;
  table->create = &FeatureCreate;
  table->destroy = &Destroy;
  table->number2 = &Number2;
  table->featuresFromFile = &FeaturesFromFile;
  table->featuresFromBuffer = &FeaturesFromBuffer;
  table->number1 = &Number1;
  table->digestFromFile = &DigestFromFile;
  table->digestFromBuffer = &DigestFromBuffer;
  table->featuresFromObject = &FeaturesFromObject;
  table->digestFromObject = &DigestFromObject;
  return 0;
}

LONG TarnInitialize(pellan3::TarnTable* table) {
  Record().Log("TarnInitialize");
  if (table == nullptr) return -1;
  const long long accepted = Setting("table", 40);
  // With the setting at 32 a 40-byte table gets -1 and a 32-byte one is filled, so a caller can
  // try the full size first and then the short one. At 40 both pass; any other value refuses both.
  const bool full = table->size == pellan3::kTarnTableSize && accepted == 40;
  const bool shortForm = table->size == pellan3::kTarnShortTableSize && (accepted == 40 || accepted == 32);
  if (!full && !shortForm) return -1;
  table->createAnsi = &CreateAnsi;
  table->destroy = &Destroy;
  table->scanAnsi = &ScanAnsi;
  table->scanWide = &ScanWide;
  // A short table gets the four common entries. Its caller must not count on createWide or
  // scanStream, which are not written.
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
  // The record lives until the module is detached, so counts can be read as long as it stays
  // loaded.
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
