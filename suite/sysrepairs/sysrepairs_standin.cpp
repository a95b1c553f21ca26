// The system-file repair library stand-in: repair objects that judge the paths of a machine setting
// to be system files, a version resource registered at load, and a record of calls.
#include "sysrepairs_control.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/StandinRecord.h"
#include "pellan3/SysRepairLibrary.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/strings.h"
#include "winsim/utf.h"
#include "winsim/versionres.h"

namespace {

// Makes repair objects, judges whether a path is listed as a system file, and registers a version
// resource when the module loads. Each library export first records its call, so refused calls are
// counted too, and then checks the object against the set of live ones. The option and mode are
// stored on the object but do not affect the verdict, which comes from machine settings. The
// record, its mutex and the live set are shared by the exports and the control functions.
struct RepairObject {
  DWORD option1 = 0;
  DWORD mode = 0;
};

struct CallRecord : standin::CallCounts {
  std::map<std::string, std::vector<DWORD>> lastValues;
  std::u16string lastPath;
  std::set<RepairObject*> live;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

void Called(const char* name, std::vector<DWORD> values) {
  CallRecord& r = Record();
  // Log runs before the guard is taken. The new values replace those of the previous call to the
  // same export.
  r.Log(name);
  std::lock_guard<std::mutex> guard(r.lock);
  r.lastValues[name] = std::move(values);
}

bool IsLive(RepairObject* object) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // Compares the address without reading through it, so a null or closed object can be asked
  // about. The lock is released on return.
  return r.live.count(object) != 0;
}

// "a.b.c.d" as the two halves of a fixed version; 7.2.2.2075 when the text is malformed.
void ParseVersion(const std::string& text, DWORD* high, DWORD* low) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // All four numbers are required, so "7.2" falls back to the default. Text after the fourth
  // number is ignored. 7.2.2.2075 gives high 0x00070002 and low 0x0002081B; a part above 65535
  // keeps its low 16 bits.
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
    a = 7, b = 2, c = 2, d = 2075;
  }
  *high = (a & 0xFFFF) << 16 | (b & 0xFFFF);
  *low = (c & 0xFFFF) << 16 | (d & 0xFFFF);
}

bool NamedSystemFile(const char16_t* path) {
  const std::string list = winsim::MachineSettingOr("sysrepairs", "systemfiles", "");
  std::size_t start = 0;
  // For "x;;y" the entries are "x", an empty one that is skipped, and "y"; then start becomes 5,
  // past the length 4, and the loop ends.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      const std::u16string entry = winsim::Utf8ToUtf16(list.substr(start, end - start));
      // The whole path must match, not just its end, and spaces around an entry are not trimmed.
      if (_wcsicmp(entry.c_str(), path) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" {

void* create_sysrepair_object(DWORD first, DWORD timeout) {
  Called("create_sysrepair_object", {first, timeout});
  if (winsim::MachineSettingInt("sysrepairs", "create", 1) == 0) return nullptr;
  auto* object = new RepairObject;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live.insert(object);
  return object;
}

void close_sysrepair_object(void* object) {
  Called("close_sysrepair_object", {});
  auto* repair = static_cast<RepairObject*>(object);
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // The erase decides the delete, so null, unknown and already closed objects are ignored.
  if (r.live.erase(repair) != 0) delete repair;
}

void set_option(void* object, DWORD option, const DWORD* value) {
  const DWORD v = value != nullptr ? *value : 0;
  Called("set_option", {option, v});
  auto* repair = static_cast<RepairObject*>(object);
  // Options other than 1 are recorded but not stored.
  if (option == 1 && IsLive(repair)) repair->option1 = v;
}

void replace_set_http_mode(void* object, DWORD mode) {
  Called("replace_set_http_mode", {mode});
  auto* repair = static_cast<RepairObject*>(object);
  if (IsLive(repair)) repair->mode = mode;
}

DWORD judgeif_sys_file_w(void* object, pellan3::SysRepairJudgeRecord* record, DWORD flag) {
  Called("judgeif_sys_file_w", {flag});
  // 0x57 is the Windows code ERROR_INVALID_PARAMETER. The record is left untouched and the last
  // path keeps its old value.
  if (!IsLive(static_cast<RepairObject*>(object)) || record == nullptr) return 0x57;
  // The path must be terminated within its field; anything else is a malformed record.
  const char16_t* end = std::find(record->path, record->path + pellan3::kSysRepairPathChars, u'\0');
  if (end == record->path + pellan3::kSysRepairPathChars) return 0x57;
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    // Stored before the "judge" setting is read, so the path is known even when that setting makes
    // the call fail.
    r.lastPath.assign(record->path, static_cast<std::size_t>(end - record->path));
  }
  const auto answer = static_cast<DWORD>(winsim::MachineSettingInt("sysrepairs", "judge", 0));
  // A failing answer leaves `result` as the caller set it.
  if (answer != 0) return answer;
  record->result = NamedSystemFile(record->path) ? 1 : 0;
  return 0;
}

unsigned SysRepairStandinCallCount(const char* name) { return Record().Count(name); }

std::size_t SysRepairStandinLastValues(const char* name, DWORD* values, std::size_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.lastValues.find(name == nullptr ? "" : name);
  if (it == r.lastValues.end()) return 0;
  if (values != nullptr) std::copy_n(it->second.begin(), std::min(capacity, it->second.size()), values);
  // Answers the full count even when fewer were copied: after a create call, capacity 1 copies the
  // first number and answers 2. A close call has no numbers and gives 0, just like no call; the
  // call count tells them apart.
  return it->second.size();
}

std::size_t SysRepairStandinLastPath(char16_t* buffer, std::size_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (buffer != nullptr && capacity > 0) {
    // A path of ten units with capacity 4 gives three units and the terminator, and the answer is
    // still 10. A null buffer asks for the length alone.
    const std::size_t n = std::min(capacity - 1, r.lastPath.size());
    std::copy_n(r.lastPath.begin(), n, buffer);
    buffer[n] = u'\0';
  }
  return r.lastPath.size();
}

unsigned SysRepairStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<unsigned>(r.live.size());
}

void SysRepairStandinResetCalls() {
  CallRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  // Live objects stay in the set, so their owners can still use and close them after a reset.
  r.lastValues.clear();
  r.lastPath.clear();
}

BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    winsim::VersionFacts facts;
    // Read once at load; a change to these settings shows after the module is loaded again.
    const std::string version = winsim::MachineSettingOr("sysrepairs", "version", "7.2.2.2075");
    ParseVersion(version, &facts.fileVersionMS, &facts.fileVersionLS);
    facts.productVersionMS = facts.fileVersionMS;
    facts.productVersionLS = facts.fileVersionLS;
    facts.fileType = 2;  // a dynamic library
    // "FileVersion" carries the setting's text as written, so a malformed version appears here
    // while the numbers above hold the default.
    facts.strings = {{u"CompanyName", winsim::Utf8ToUtf16(winsim::MachineSettingOr("sysrepairs", "company", "ZorGuard"))},
                     {u"FileDescription", winsim::Utf8ToUtf16(winsim::MachineSettingOr("sysrepairs", "description",
                                                                                         "System file repair"))},
                     {u"FileVersion", winsim::Utf8ToUtf16(version)}};
    const std::vector<std::uint8_t> block = winsim::BuildVersionResource(facts);
    if (!winsim::RegisterModuleResource(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), 0, block.data(),
                                        block.size())) {
      // FALSE on attach makes Windows fail the load of the module.
      return FALSE;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    {
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      // Deletes the objects that callers did not close. The inner scope ends before the record is
      // freed because the guard's mutex is part of that record.
      for (RepairObject* object : r.live) delete object;
      r.live.clear();
    }
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
