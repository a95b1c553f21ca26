// The deep-scan library stand-in: an entry table of recording functions, a path matcher, an
// autorun enumeration fed by a machine setting, and a record of calls.
#include "deepscan_control.h"
#include "deepscan_objects.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/StandinRecord.h"
#include "pellan3/EngineLibrary.h"
#include "winsim/heap.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/shlwapi.h"
#include "winsim/utf.h"

namespace {

using pellan3::EngineAutorunRecord;
using pellan3::EngineLibraryTable;

// The inherited counters need no lock, but both containers here are touched only under the
// inherited `lock`, since entries may be called from several threads at once.
struct CallRecord : standin::CallCounts {
  std::map<unsigned, std::vector<ULONG_PTR>> lastValues;  // by entry number
  // Records given to a callback and not yet freed. Membership is what entitles FreeRecordEntry to
  // free a pointer, so every record must be inserted before a callback sees it.
  std::set<EngineAutorunRecord*> handedOut;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

std::string EntryName(unsigned entry) { return "entry" + std::to_string(entry); }

// Records a call of `entry` and answers its value.
ULONG_PTR Called(unsigned entry, std::initializer_list<ULONG_PTR> values) {
  // The answer depends on the entry and its values alone, so a test can compute the expected one
  // with DeepscanStandinAnswer. Counting stays outside the lock because Log synchronises itself;
  // the lock covers just the replacement of the last values.
  CallRecord& r = Record();
  r.Log(EntryName(entry).c_str());
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastValues[entry] = std::vector<ULONG_PTR>(values);
  }
  return DeepscanStandinAnswer(entry, values);
}

// The texts of `list` between `separator`s, empty ones skipped.
std::vector<std::string> Split(const std::string& list, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets a start equal to the size take one last harmless round, which also ends the loop
  // for an empty list. For "5,,43" the rounds give "5", then nothing (start and end are both 2),
  // then "43", after which start is 6 and the loop stops.
  while (start <= list.size()) {
    std::size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// True when the "null" setting names `entry` (or says "all").
bool LeftNull(unsigned entry) {
  const std::string list = winsim::MachineSettingOr("deepscan", "null", "");
  for (const std::string& part : Split(list, ',')) {
    // Numbers are compared as text, so "5" names entry 5 while "05" or " 5" names nothing.
    if (part == "all" || part == std::to_string(entry)) return true;
  }
  return false;
}

// A table slot holds a bare function pointer with no context, so the entry number is built into
// the function as a template argument. There is one template per argument count, and the count
// chosen in EngLib_Init decides how many values get recorded.
template <unsigned N>
ULONG_PTR Call1(ULONG_PTR a) {
  return Called(N, {a});
}
template <unsigned N>
ULONG_PTR Call2(ULONG_PTR a, ULONG_PTR b) {
  return Called(N, {a, b});
}
template <unsigned N>
ULONG_PTR Call3(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  return Called(N, {a, b, c});
}
template <unsigned N>
ULONG_PTR Call4(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) {
  return Called(N, {a, b, c, d});
}
template <unsigned N>
ULONG_PTR Call5(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  return Called(N, {a, b, c, d, e});
}
template <unsigned N>
ULONG_PTR Call6(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f) {
  return Called(N, {a, b, c, d, e, f});
}
template <unsigned N>
ULONG_PTR Call7(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f, ULONG_PTR g) {
  return Called(N, {a, b, c, d, e, f, g});
}

// Erasing under the lock settles ownership in one step: if two threads pass the same record, one
// erase succeeds and only that thread frees it. A foreign pointer is never dereferenced, just
// recorded as a value.
ULONG_PTR FreeRecordEntry(ULONG_PTR kind, EngineAutorunRecord* record) {
  const ULONG_PTR answer = Called(pellan3::kEntryFreeRecord, {kind, reinterpret_cast<ULONG_PTR>(record)});
  CallRecord& r = Record();
  bool ours = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    ours = r.handedOut.erase(record) != 0;
  }
  if (ours) {
    // A record from NewOtherRecord can be shorter than EngineAutorunRecord, so the text fields are
    // read only when the size says they exist. One of exactly this size holds zeroed texts, and
    // SysFreeString accepts null.
    if (record->size == sizeof(EngineAutorunRecord)) {
      SysFreeString(record->text6);
      SysFreeString(record->modulePath);
    }
    HeapFree(GetProcessHeap(), 0, record);
  }
  return answer;
}

// A record of another kind's size: only its size field is set.
EngineAutorunRecord* NewOtherRecord(ULONG_PTR size) {
  // The floor keeps room for the size field when the setting asks for less: a size of 0 still
  // allocates one ULONG_PTR, while the field itself reports 0.
  const SIZE_T bytes = std::max<SIZE_T>(size, sizeof(ULONG_PTR));
  auto* record = static_cast<EngineAutorunRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  if (record == nullptr) return nullptr;
  record->size = size;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.handedOut.insert(record);
  return record;
}

// The record owns both strings; FreeRecordEntry releases them together with the block.
EngineAutorunRecord* NewAutorunRecord(const std::string& path) {
  auto* record = static_cast<EngineAutorunRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EngineAutorunRecord)));
  if (record == nullptr) return nullptr;
  record->size = sizeof(EngineAutorunRecord);
  record->text6 = SysAllocString(u"name");
  record->modulePath = SysAllocString(winsim::Utf8ToUtf16(path).c_str());
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.handedOut.insert(record);
  return record;
}

// Each record passes to the callback, which has to hand it back through entry 22; nothing is freed
// here, even when the callback answers 0. No lock is held during the callback, because entry 22
// takes the same non-recursive mutex. The answer is the same whether the enumeration ran to its
// end or was stopped.
ULONG_PTR EnumerateEntry(ULONG_PTR handle, ULONG_PTR first, ULONG_PTR third, ULONG_PTR fourth,
                         pellan3::EngineRecordCallback callback, void* context) {
  const ULONG_PTR answer = Called(pellan3::kEntryEnumerate, {handle, first, third, fourth,
                                                             reinterpret_cast<ULONG_PTR>(callback),
                                                             reinterpret_cast<ULONG_PTR>(context)});
  if (callback == nullptr) return answer;
  // Records of other kinds and sizes come first, as "kind:size" entries.
  for (const std::string& entry : Split(winsim::MachineSettingOr("deepscan", "otherrecords", ""), ';')) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    EngineAutorunRecord* record = NewOtherRecord(std::stoul(entry.substr(colon + 1)));
    if (record == nullptr) break;
    // A 0 here ends the whole enumeration, so the autorun paths below are not reported either.
    if (callback(std::stoul(entry.substr(0, colon)), 0, record, context) == 0) return answer;
  }
  // With first = 3 this reads "autoruns.3". An empty value counts as unset and falls back to the
  // common "autoruns" list.
  const std::string own = winsim::MachineSettingOr("deepscan", "autoruns." + std::to_string(first), "");
  const std::string paths = !own.empty() ? own : winsim::MachineSettingOr("deepscan", "autoruns", "");
  for (const std::string& path : Split(paths, ';')) {
    EngineAutorunRecord* record = NewAutorunRecord(path);
    if (record == nullptr) break;
    if (callback(pellan3::kEngineAutorunRecordKind, 0, record, context) == 0) break;
  }
  return answer;
}

// Entry 47, the group list of the "groups" switch: (index, out 32-bit group id, four outputs):
// the index-th id and a non-zero answer, 0 past the end.
ULONG_PTR GroupEntry(ULONG_PTR index, ULONG_PTR groupId, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f) {
  const ULONG_PTR answer = Called(pellan3::kEntry47, {index, groupId, c, d, e, f});
  const std::vector<std::string> ids = Split(winsim::MachineSettingOr("deepscan", "groups", ""), ',');
  // The recorded answer is never 0, so 0 unmistakably marks the end. With groups "4,9", indexes 0
  // and 1 give 4 and 9, and index 2 gives 0 with the output untouched. That last call is still
  // counted.
  if (index >= ids.size()) return 0;
  if (groupId != 0) *reinterpret_cast<DWORD*>(groupId) = static_cast<DWORD>(std::stoul(ids[index]));
  return answer;
}

ULONG_PTR QueryInfoEntry(ULONG_PTR handle, ULONG_PTR kind, void* buffer) {
  // Only the buffer's address is recorded; nothing is written into it.
  return Called(pellan3::kEntryQueryInfo, {handle, kind, reinterpret_cast<ULONG_PTR>(buffer)});
}

BOOL PathMatchEntry(LPCWSTR text, LPCWSTR pattern) {
  // Counted without going through Called, so DeepscanStandinLastValues has nothing for this entry
  // and answers 0.
  Record().Log(EntryName(pellan3::kEntryPathMatch).c_str());
  return PathMatchSpecW(text, pattern);
}

// Stores `function` as entry `n` unless the switches leave it null.
template <class F>
void Offer(EngineLibraryTable& table, unsigned n, F function) {
  // The "null" setting is read again for each entry offered, so a change takes effect at the next
  // EngLib_Init but does not alter a table already filled.
  pellan3::SetEngineEntry(table, n, LeftNull(n) ? nullptr : function);
}

}  // namespace

extern "C" {

DWORD EngLib_Init(EngineLibraryTable* table) {
  // Counted before the table is checked, so refused calls show up in the count too.
  Record().Log(pellan3::kEngLibInitExport);
  if (table == nullptr || table->slots[0] != sizeof(EngineLibraryTable)) return 0;
  using namespace pellan3;
  Offer(*table, kEntryOpen, &Call1<kEntryOpen>);
  Offer(*table, kEntryClose, &Call1<kEntryClose>);
  Offer(*table, kEntryFreeRecord, &FreeRecordEntry);
  Offer(*table, kEntrySetOption, &Call2<kEntrySetOption>);
  Offer(*table, kEntryEnumerate, &EnumerateEntry);
  Offer(*table, kEntry44, &Call3<kEntry44>);
  Offer(*table, kEntry45, &Call4<kEntry45>);
  Offer(*table, kEntry46, &Call5<kEntry46>);
  Offer(*table, kEntry47, &GroupEntry);
  Offer(*table, kEntry50, &Call6<kEntry50>);
  Offer(*table, kEntry51, &Call6<kEntry51>);
  Offer(*table, kEntry52, &Call1<kEntry52>);
  Offer(*table, kEntry53, &Call7<kEntry53>);
  Offer(*table, kEntry56, &Call6<kEntry56>);
  Offer(*table, kEntryQueryInfo, &QueryInfoEntry);
  Offer(*table, kEntry59, &Call2<kEntry59>);
  Offer(*table, kEntry60, &Call6<kEntry60>);
  Offer(*table, kEntryPathMatch, &PathMatchEntry);
  Offer(*table, kEntry79, &Call3<kEntry79>);
  return static_cast<DWORD>(winsim::MachineSettingInt("deepscan", "init", 1));
}

DWORD GetModErrCode(DWORD* detail) {
  Record().Log(pellan3::kGetModErrCodeExport);
  if (detail != nullptr) *detail = static_cast<DWORD>(winsim::MachineSettingInt("deepscan", "moderrdetail", 0));
  return static_cast<DWORD>(winsim::MachineSettingInt("deepscan", "moderr", 0));
}

unsigned DeepscanStandinCallCount(const char* name) {
  // The two records count separate sets of calls, and a name unknown to one adds 0, so the caller
  // need not know which record holds it.
  return Record().Count(name) + deepscan::ObjectCalls().Count(name);
}

std::size_t DeepscanStandinLastValues(unsigned entry, ULONG_PTR* values, std::size_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.lastValues.find(entry);
  if (it == r.lastValues.end()) return 0;
  // Copied under the lock because a concurrent call may replace the vector. The full length is
  // answered even when fewer fit: entry 46 takes five values, so a capacity of 2 copies two and
  // answers 5.
  if (values != nullptr) std::copy_n(it->second.begin(), std::min(capacity, it->second.size()), values);
  return it->second.size();
}

void DeepscanStandinResetCalls() {
  deepscan::ResetObjectRecord();
  CallRecord& r = Record();
  // Needs no lock, as the counters are atomics set to zero in place.
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  // handedOut is deliberately kept: were it cleared, FreeRecordEntry would no longer recognise
  // outstanding records and would leave them allocated.
  r.lastValues.clear();
}

unsigned DeepscanStandinLiveRecords() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned>(r.handedOut.size());
}

BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) deepscan::SetOwnModule(module);
  if (reason == DLL_PROCESS_DETACH) {
    // Frees the bookkeeping only; records still in handedOut are not released with it. A call to
    // Record() after this would create a fresh record.
    g_record.Free();
    deepscan::FreeObjectRecord();
  }
  return TRUE;
}

}  // extern "C"
