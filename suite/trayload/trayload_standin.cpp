// The loader library stand-in: process and section enumeration over the processes of the
// machine settings, and a log of the process calls.
#include "trayload_control.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/StandinRecord.h"
#include "pellan3/ProcessLibrary.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace {

using pellan3::PslHandle;

// One configured process; recordBytes is the smallest buffer that can receive its record, never
// below the default size.
struct Process {
  std::u16string image;
  std::vector<std::u16string> sections;
  DWORD recordBytes = pellan3::kProcessRecordDefaultSize;
};

// A private snapshot of the process list, taken when the enumeration starts, so later changes to
// the settings do not disturb a walk that is under way.
struct Enumeration {
  std::vector<Process> processes;
  std::size_t current = 0;  // the process whose record was written last
  std::size_t section = 0;  // the next section of it
};

// The lock inherited from CallCounts guards log, open and nextHandle together; the exported
// functions hold it for as long as they use an Enumeration.
struct CallRecord : standin::CallCounts {
  std::string log;
  std::map<PslHandle, Enumeration> open;
  // Only ever counts up, so the handle of a closed enumeration is not given out again for a new
  // one.
  PslHandle nextHandle = 0x100;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

// Drops empty parts: "a;;b;" gives "a" and "b".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator find gives npos, which min turns into the end of the text; start
    // then moves past the end and the loop stops.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<Process> ProcessesOfMachine() {
  std::vector<Process> processes;
  const long long count = winsim::MachineSettingInt("trayload", "processes", 0);
  for (long long index = 0; index < count; ++index) {
    const std::string text = winsim::MachineSettingOr("trayload", "process." + std::to_string(index), "");
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Unlike Split this keeps empty fields, since their position carries the meaning:
    // "C:\a.exe||4000" has no sections but still 4000 as its third field.
    for (std::size_t bar = text.find('|'); ; bar = text.find('|', start)) {
      fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    Process process;
    // The loop above adds at least one field, so fields[0] exists even for an unset entry, which
    // becomes a process with an empty image path.
    process.image = winsim::Utf8ToUtf16(fields[0]);
    if (fields.size() > 1)
      for (const std::string& section : Split(fields[1], ';')) process.sections.push_back(winsim::Utf8ToUtf16(section));
    if (fields.size() > 2)
      process.recordBytes = std::max<DWORD>(pellan3::kProcessRecordDefaultSize, std::stoul(fields[2]));
    processes.push_back(std::move(process));
  }
  return processes;
}

// Writes the record of `process` when it fits: true; false with last error 122.
bool WriteRecord(const Process& process, void* buffer, DWORD size) {
  // Tested before anything is written, so a refused call leaves the buffer untouched.
  if (buffer == nullptr || size < process.recordBytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* bytes = static_cast<BYTE*>(buffer);
  // The zeroes also terminate the image path and the command text, which are copied below without
  // a terminator.
  std::memset(bytes, 0, process.recordBytes);
  // A longer path is cut so that one zero unit remains in its field.
  const std::size_t imageUnits = std::min(process.image.size(), pellan3::kProcessImagePathBytes / 2 - 1);
  std::memcpy(bytes + pellan3::kProcessImagePathAt, process.image.data(), imageUnits * 2);
  // The command text fills the record up to its terminator.
  const std::size_t commandUnits = (process.recordBytes - pellan3::kProcessCommandAt) / 2 - 1;
  // The length leaves out the terminator: 10 bytes of room give 4 units, so 8 is stored. It is
  // capped at what a WORD can hold.
  const WORD commandBytes = static_cast<WORD>(std::min<std::size_t>(commandUnits * 2, 0xFFFF));
  std::memcpy(bytes + pellan3::kProcessCommandLengthAt, &commandBytes, sizeof commandBytes);
  for (std::size_t unit = 0; unit < commandUnits; ++unit) {
    const char16_t x = u'x';
    std::memcpy(bytes + pellan3::kProcessCommandAt + unit * 2, &x, 2);
  }
  return true;
}

// Copies the next section path and moves on only when there is one. The buffer must hold
// kSectionBufferBytes, as no size is passed in; longer paths are cut to fit.
bool WriteSection(Enumeration& enumeration, char16_t* buffer) {
  if (buffer == nullptr || enumeration.current >= enumeration.processes.size()) return false;
  const Process& process = enumeration.processes[enumeration.current];
  if (enumeration.section >= process.sections.size()) return false;
  const std::u16string& path = process.sections[enumeration.section++];
  const std::size_t units = std::min(path.size(), pellan3::kSectionBufferBytes / 2 - 1);
  std::copy_n(path.data(), units, buffer);
  buffer[units] = 0;
  return true;
}

}  // namespace

extern "C" {

// Opens an enumeration only once the first record has been written. After a failure there is no
// handle to close, and a retry with a larger buffer reads the settings afresh. The call is logged
// whatever its outcome.
PslHandle pslFindFirstProcess(void* buffer, DWORD size) {
  CallRecord& r = Record();
  Enumeration enumeration;
  enumeration.processes = ProcessesOfMachine();
  std::lock_guard<std::mutex> guard(r.lock);
  r.log += (r.log.empty() ? "" : " ") + std::string("first:") + std::to_string(size);
  if (enumeration.processes.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return pellan3::kPslInvalidHandle;
  }
  if (!WriteRecord(enumeration.processes.front(), buffer, size)) return pellan3::kPslInvalidHandle;
  const PslHandle handle = r.nextHandle++;
  r.open[handle] = std::move(enumeration);
  return handle;
}

// Tries the record after the current one and advances only when it was written, so a buffer that
// is too small loses no process: with current at 1, a refused call leaves it there and the next
// call offers process 2 again.
BOOL pslFindNextProcess(PslHandle handle, void* buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.log += (r.log.empty() ? "" : " ") + std::string("next:") + std::to_string(size);
  const auto found = r.open.find(handle);
  if (found == r.open.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Enumeration& enumeration = found->second;
  // With two processes and current at 1, 2 >= 2 ends the walk; the enumeration stays open until
  // pslFindClose.
  if (enumeration.current + 1 >= enumeration.processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  if (!WriteRecord(enumeration.processes[enumeration.current + 1], buffer, size)) return FALSE;
  ++enumeration.current;
  // The section position belongs to the previous process and must start over for the new one.
  enumeration.section = 0;
  return TRUE;
}

// An unknown or already closed handle erases nothing, but the call is still logged.
void pslFindClose(PslHandle handle) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.log += (r.log.empty() ? "" : " ") + std::string("close");
  r.open.erase(handle);
}

// Rewinds to the first section of the current process, so its sections can be listed repeatedly.
// Section calls are not logged and set no last error here.
BOOL pslFindFirstSection(PslHandle handle, char16_t* buffer) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto found = r.open.find(handle);
  if (found == r.open.end()) return FALSE;
  found->second.section = 0;
  return WriteSection(found->second, buffer);
}

// Also works without pslFindFirstSection, because the position is 0 after each move to a process.
BOOL pslFindNextSection(PslHandle handle, char16_t* buffer) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto found = r.open.find(handle);
  return found != r.open.end() && WriteSection(found->second, buffer);
}

DWORD pslStartRecord() { return 0; }
DWORD pslStopRecord() { return 0; }
DWORD pslDisablePerpetually() { return 0; }
DWORD pslEnablePerpetually() { return 0; }
DWORD pslClearRecord() { return 0; }

// A result of at least `capacity` means the text was cut: for "first:2092 close" an 8-byte buffer
// receives "first:2" and the answer is 16. A null buffer just asks for the length.
std::size_t TrayloadStandinLog(char* buffer, std::size_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (buffer != nullptr && capacity > 0) {
    const std::size_t copied = std::min(capacity - 1, r.log.size());
    std::memcpy(buffer, r.log.data(), copied);
    buffer[copied] = 0;
  }
  return r.log.size();
}

unsigned TrayloadStandinOpenEnumerations() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned>(r.open.size());
}

// Open enumerations and the handle counter are kept, so handles in use stay valid.
void TrayloadStandinResetLog() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.log.clear();
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
