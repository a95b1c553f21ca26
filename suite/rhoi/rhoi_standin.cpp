// The "RHOI.dll" stand-in: marker-driven verdicts and repairs (rhoi_control.h).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/MachineFiles.h"
#include "common/RecordedText.h"
#include "common/StandinRecord.h"
#include "pellan3/RhoiLibrary.h"
#include "rhoi_control.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/stream.h"
#include "winsim/strings.h"

using pellan3::RhoScanResult;
using pellan3::RhoScannerHandle;

namespace {

// Scans files and streams for marker texts and answers with verdicts a test can plan in advance.
// ScanW and ScanIStream load the whole content and pass it to FillBlock, which reports what Detect
// finds; a repair call instead lets RepairContent edit the content in memory and writes it back if
// it changed. Scanner handles come from CreateScannerEx, must be passed to each scan and end with
// CloseScanner. The shared CallRecord holds the open count and last path under its lock.
struct CallRecord : standin::CallCounts {
  unsigned openScanners = 0;
  std::optional<std::u16string> lastCreatePath;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

bool Switch(const char* key) { return winsim::MachineSettingInt("rhoi", key, 1) != 0; }

// Each scanner is a distinct heap object, so handles can be told apart and checked.
struct Scanner {
  unsigned magic = 0x52484F49;  // "RHOI"
};
bool IsScanner(RhoScannerHandle handle) {
  return handle != nullptr && static_cast<Scanner*>(handle)->magic == 0x52484F49;
}

constexpr std::size_t kMaxContent = 16u << 20;

// Reads from the stream's current position without seeking. Content above kMaxContent is a
// failure, not a truncated result.
std::optional<std::string> ReadStream(IStream* stream) {
  std::string data;
  char chunk[4096];
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(chunk, sizeof chunk, &read);
    if (FAILED(hr)) return std::nullopt;
    data.append(chunk, read);
    if (data.size() > kMaxContent) return std::nullopt;
    // A read that doesn't fill the chunk counts as the end. Content of exactly 4096 bytes
    // therefore takes a second read, which brings 0 bytes.
    if (read < sizeof chunk) return data;
  }
}

// The text after `marker` up to a separator.
std::optional<std::string> MarkerValue(std::string_view content, std::string_view marker,
                                       std::size_t* at = nullptr) {
  // No marker gives nullopt, while a marker followed at once by a separator gives an empty text. A
  // colon is no separator: "RHO-DETECT:4:Abc;x" yields "4:Abc" for the marker "RHO-DETECT:".
  const std::size_t found = content.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t begin = found + marker.size();
  std::size_t end = begin;
  while (end < content.size() && content[end] != ' ' && content[end] != '\n' && content[end] != '\r' &&
         content[end] != ';' && content[end] != '\t') {
    ++end;
  }
  if (at != nullptr) *at = found;
  return std::string(content.substr(begin, end - begin));
}

// The fallback covers only missing or empty text. Text without leading digits gives 0, and "3x"
// gives 3.
unsigned long NumberOr(const std::optional<std::string>& text, unsigned long fallback) {
  if (!text || text->empty()) return fallback;
  return std::strtoul(text->c_str(), nullptr, 10);
}

struct Detection {
  DWORD kind = 0;
  std::string name;
  std::string marker;  // the whole marker text, for the repair to replace
  // Offset of the marker's first character; it decides which detection wins and where the repair
  // replaces.
  std::size_t at = 0;
};

// Takes the first occurrence of each marker kind and keeps the one nearest the start. In
// "RHO-INFECTOR:B RHO-TROJAN:A" the infector at 0 beats the trojan at 15, although the trojan is
// looked up first.
std::optional<Detection> Detect(std::string_view content) {
  const std::pair<std::string_view, DWORD> fixedKinds[] = {{"RHO-TROJAN:", pellan3::kRhoKindTrojan},
                                                           {"RHO-INFECTOR:", pellan3::kRhoKindFileInfector}};
  std::optional<Detection> best;
  auto consider = [&best](Detection candidate) {
    if (!best || candidate.at < best->at) best = std::move(candidate);
  };
  for (const auto& [marker, kind] : fixedKinds) {
    std::size_t at = 0;
    if (auto name = MarkerValue(content, marker, &at)) {
      consider(Detection{kind, *name, std::string(marker) + *name, at});
    }
  }
  std::size_t at = 0;
  if (auto value = MarkerValue(content, "RHO-DETECT:", &at)) {
    // Splits at the first colon only: "5:A:B" is kind 5 with name "A:B", and a plain "5" is kind 5
    // with an empty name.
    const std::size_t colon = value->find(':');
    const std::string kindText = value->substr(0, colon);
    const std::string name = colon == std::string::npos ? std::string() : value->substr(colon + 1);
    consider(Detection{static_cast<DWORD>(NumberOr(kindText, 0)), name, "RHO-DETECT:" + *value, at});
  }
  return best;
}

void FillBlock(std::string_view content, RhoScanResult* block) {
  // Clearing first gives state 0 when nothing is detected, and supplies the terminator for the
  // name copied below, which is cut to leave room for it.
  std::memset(block, 0, sizeof *block);
  block->firstValue = static_cast<DWORD>(NumberOr(MarkerValue(content, "RHO-VALUE:"), 0));
  if (auto detection = Detect(content)) {
    block->state = pellan3::kRhoStateDetected;
    block->kind = detection->kind;
    const std::size_t length = std::min(detection->name.size(), sizeof block->threatName - 1);
    std::memcpy(block->threatName, detection->name.data(), length);
  }
}

// One repair pass over the file's content: the state to answer.
BYTE RepairContent(std::string& content, bool* changed) {
  *changed = false;
  const auto detection = Detect(content);
  if (!detection || detection->kind != pellan3::kRhoKindFileInfector) return 0;
  // Comes before the changed flag is set, so the caller doesn't write the file.
  if (content.find("RHO-STUBBORN") != std::string::npos) return pellan3::kRhoStateRepairAgain;
  std::size_t layersAt = 0;
  const auto layersText = MarkerValue(content, "RHO-LAYERS:", &layersAt);
  const unsigned long layers = NumberOr(layersText, 1);
  *changed = true;
  // More than one layer means the marker was present, since the fallback is 1, so layersText can
  // be dereferenced. "RHO-LAYERS:3" becomes 2, then 1, and the third pass cleans the file; a count
  // of 0 is cleaned at once, like 1.
  if (layers > 1) {
    const std::string oldMarker = "RHO-LAYERS:" + *layersText;
    content.replace(layersAt, oldMarker.size(), "RHO-LAYERS:" + std::to_string(layers - 1));
    return pellan3::kRhoStateRepairAgain;
  }
  // The offset from Detect still holds because this path hasn't edited the content yet.
  content.replace(detection->at, detection->marker.size(), "RHO-CLEANED");
  // The file is already cleaned here even when another pass is asked for. That next pass finds
  // this marker gone and answers 0 unless another infector remains.
  return content.find("RHO-RECHECK") != std::string::npos ? pellan3::kRhoStateRepairAgain : 0;
}

}  // namespace

extern "C" {

RhoScannerHandle CreateScannerEx(LPCWSTR accessLibraryPath) {
  CallRecord& r = Record();
  r.Log("CreateScannerEx");
  {
    // The inner block releases the lock before the second guard below; std::mutex isn't recursive,
    // so holding it on would deadlock. The path is stored before the settings are read, so a
    // refused creation is recorded as well.
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastCreatePath = accessLibraryPath != nullptr ? std::optional<std::u16string>(accessLibraryPath) : std::nullopt;
  }
  if (!Switch("create")) return nullptr;
  if (accessLibraryPath != nullptr && !Switch("createwithpath")) return nullptr;
  std::lock_guard<std::mutex> guard(r.lock);
  ++r.openScanners;
  return new Scanner;
}

void CloseScanner(RhoScannerHandle scanner) {
  CallRecord& r = Record();
  r.Log("CloseScanner");
  // An unrecognised handle is counted as a call but doesn't lower the open count.
  if (!IsScanner(scanner)) return;
  delete static_cast<Scanner*>(scanner);
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.openScanners > 0) --r.openScanners;
}

int ScanW(RhoScannerHandle scanner, LPCWSTR path, DWORD repair, DWORD, RhoScanResult* block) {
  CallRecord& r = Record();
  r.Log("ScanW");
  if (repair != 0) r.Log("ScanW.repair");
  // Failures up to the end of the content check leave the caller's block untouched.
  if (!IsScanner(scanner) || path == nullptr || block == nullptr || !Switch("scan")) return 0;
  std::optional<std::string> content = standin::ReadMachineFile(path, kMaxContent);
  if (!content || content->find("RHO-SCANFAIL") != std::string::npos) return 0;
  if (repair == 0) {
    FillBlock(*content, block);
    return 1;
  }
  // A repair call reports only the state; kind, name and first value stay 0.
  std::memset(block, 0, sizeof *block);
  if (!Switch("repair")) return 0;
  bool changed = false;
  block->state = RepairContent(*content, &changed);
  // The state is already in the block when the write fails, so the return value has to be checked
  // before it.
  if (changed && !standin::WriteMachineFile(path, *content)) return 0;
  return 1;
}

// Shares FillBlock with ScanW but never repairs, and it doesn't look for "RHO-SCANFAIL", which
// concerns files only.
int ScanIStream(RhoScannerHandle scanner, IStream* stream, RhoScanResult* block) {
  Record().Log("ScanIStream");
  if (!IsScanner(scanner) || stream == nullptr || block == nullptr || !Switch("scan")) return 0;
  const std::optional<std::string> content = ReadStream(stream);
  if (!content) return 0;
  FillBlock(*content, block);
  return 1;
}

unsigned RhoiStandinCallCount(const char* name) { return Record().Count(name); }

// Open scanners stay counted, as their handles outlive the reset.
void RhoiStandinResetCalls() {
  CallRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  r.lastCreatePath.reset();
}

unsigned RhoiStandinOpenScanners() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.openScanners;
}

DWORD RhoiStandinLastCreatePath(LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return standin::CopyRecordedText(r.lastCreatePath, buffer, size);
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
