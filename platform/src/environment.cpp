/*
 * Serves the Windows environment calls from one in-memory block shared by all threads. The block
 * is derived from the machine settings and rebuilt when the machine generation moves on, which
 * discards what SetEnvironmentVariableW stored before. The calls that use the block first let an
 * injected fault fail them, then reach it through Lock and hold the returned lock while they touch
 * the map. Names are matched by their upper-cased key, while the spelling last written is the one
 * listed.
 */
#include "winsim/environment.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "machine_state.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

// Variables by upper-cased name (the block's order); each keeps its own spelling.
struct Variable {
  std::u16string name;
  std::u16string value;
};

struct Environment {
  std::mutex lock;
  // Guarded by lock, like variables; Lock compares it with the current machine generation to tell
  // whether the map is stale.
  std::uint64_t generation = 0;  // machine generation the block was built from
  std::map<std::u16string, Variable> variables;
};

Environment& Store() {
  // Never destroyed, so calls made while static objects are torn down at exit still find a live
  // mutex and map.
  static auto* env = new Environment;
  return *env;
}

std::u16string Key(std::u16string_view name) { return winsim::ToUpper(name); }


std::u16string Setting(const char* key, const char* fallback) {
  return winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", key, fallback));
}

// Replaces the whole entry, spelling included: putting "PATH" over "Path" leaves one variable, now
// listed as "PATH".
void Put(std::map<std::u16string, Variable>& vars, std::u16string name, std::u16string value) {
  std::u16string key = Key(name);  // before name is moved away
  vars[std::move(key)] = Variable{std::move(name), std::move(value)};
}

std::map<std::u16string, Variable> BuildFromMachine() {
  std::map<std::u16string, Variable> vars;
  const std::u16string windir = Setting("windir", "C:\\Windows");
  // A windir of "D:\Win" gives "D:"; one without a colon in second place falls back to "C:".
  const std::u16string drive = (windir.size() >= 2 && windir[1] == u':') ? windir.substr(0, 2) : u"C:";
  const std::u16string user = Setting("username", "User");
  const std::u16string computer = Setting("computername", "PELLAN-PC");
  const bool wow64 = winsim::MachineSettingInt("machine", "wow64", 1) != 0;
  const std::u16string native = winsim::ToLower(Setting("native", "amd64"));
  const bool native64 = native == u"amd64" || native == u"x64" || native == u"arm64";
  const std::u16string nativeArch = native == u"arm64" ? u"ARM64" : u"AMD64";

  const std::u16string profile = drive + u"\\Users\\" + user;
  const std::u16string programFiles = drive + u"\\Program Files";
  const std::u16string programFilesX86 = drive + u"\\Program Files (x86)";

  Put(vars, u"SystemRoot", windir);
  Put(vars, u"windir", windir);
  Put(vars, u"SystemDrive", drive);
  Put(vars, u"ComSpec", windir + u"\\system32\\cmd.exe");
  if (native64) {
    // With native amd64 and wow64 on, ProgramFiles is the (x86) folder, PROCESSOR_ARCHITECTURE is
    // x86 and PROCESSOR_ARCHITEW6432 is AMD64. With wow64 off, ProgramFiles is the plain folder
    // and the last variable is absent. ProgramW6432 names the plain folder in both cases.
    const bool in32 = wow64;
    Put(vars, u"ProgramFiles", in32 ? programFilesX86 : programFiles);
    Put(vars, u"ProgramFiles(x86)", programFilesX86);
    Put(vars, u"ProgramW6432", programFiles);
    Put(vars, u"CommonProgramFiles", (in32 ? programFilesX86 : programFiles) + u"\\Common Files");
    Put(vars, u"CommonProgramFiles(x86)", programFilesX86 + u"\\Common Files");
    Put(vars, u"CommonProgramW6432", programFiles + u"\\Common Files");
    Put(vars, u"PROCESSOR_ARCHITECTURE", in32 ? u"x86" : nativeArch);
    if (in32) Put(vars, u"PROCESSOR_ARCHITEW6432", nativeArch);
  } else {
    Put(vars, u"ProgramFiles", programFiles);
    Put(vars, u"CommonProgramFiles", programFiles + u"\\Common Files");
    Put(vars, u"PROCESSOR_ARCHITECTURE", u"x86");
  }
  Put(vars, u"ProgramData", drive + u"\\ProgramData");
  Put(vars, u"ALLUSERSPROFILE", drive + u"\\ProgramData");
  Put(vars, u"PUBLIC", drive + u"\\Users\\Public");
  Put(vars, u"USERPROFILE", profile);
  Put(vars, u"HOMEDRIVE", drive);
  Put(vars, u"HOMEPATH", u"\\Users\\" + user);
  Put(vars, u"APPDATA", profile + u"\\AppData\\Roaming");
  Put(vars, u"LOCALAPPDATA", profile + u"\\AppData\\Local");
  Put(vars, u"TEMP", profile + u"\\AppData\\Local\\Temp");
  Put(vars, u"TMP", profile + u"\\AppData\\Local\\Temp");
  Put(vars, u"COMPUTERNAME", computer);
  Put(vars, u"USERNAME", user);
  Put(vars, u"USERDOMAIN", computer);
  Put(vars, u"OS", u"Windows_NT");
  Put(vars, u"Path", windir + u"\\system32;" + windir + u";" + windir + u"\\System32\\Wbem;" + windir +
                         u"\\System32\\WindowsPowerShell\\v1.0\\");
  Put(vars, u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  // Applied last, so a configured variable replaces a default of the same name in any letter case.
  for (const auto& [name, value] : winsim::MachineSection("environment"))
    Put(vars, winsim::Utf8ToUtf16(name), winsim::Utf8ToUtf16(value));
  return vars;
}

// Locks the store, rebuilt first when the machine changed since it was built.
std::unique_lock<std::mutex> Lock(Environment& env) {
  // Read before the build: if the machine changes meanwhile, the block is stored under the older
  // number and the next call rebuilds it.
  const std::uint64_t generation = winsim::internal::MachineGeneration();
  std::unique_lock<std::mutex> lock(env.lock);
  if (env.generation != generation) {
    lock.unlock();
    auto fresh = BuildFromMachine();  // reads settings: not under the store's lock
    lock.lock();
    env.variables = std::move(fresh);
    env.generation = generation;
  }
  // Ownership of the lock passes to the caller, who may use env.variables only while it lives.
  return lock;
}

// Runs before the parameter checks, so a call refused for bad arguments is still counted.
bool Fault(const char* call) {
  if (auto e = winsim::internal::TakeFault(call)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

// One pass over the source: a substituted value is not scanned again, so a % inside it stays as
// text. A % without a partner is copied with the rest of the string.
std::u16string Expand(const std::map<std::u16string, Variable>& vars, std::u16string_view src) {
  std::u16string out;
  std::size_t i = 0;
  while (i < src.size()) {
    if (src[i] != u'%') {
      out.push_back(src[i++]);
      continue;
    }
    const std::size_t close = src.find(u'%', i + 1);
    if (close == std::u16string_view::npos) {
      out.append(src.substr(i));
      break;
    }
    const std::u16string_view name = src.substr(i + 1, close - i - 1);
    // "%%" yields an empty name, which is handled as unknown, so both signs are kept.
    auto it = name.empty() ? vars.end() : vars.find(Key(name));
    if (it != vars.end()) {
      out += it->second.value;
      i = close + 1;
    } else {
      // Unknown: keep the text up to (not including) the second %, which may open a name.
      out.append(src.substr(i, close - i));
      // In "%b%windir%" with b unknown, "%b" is copied and the scan resumes at the second %, which
      // then opens %windir%. Since close is past i, the loop still advances.
      i = close;
    }
  }
  return out;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (Fault("GetEnvironmentVariableW")) return 0;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& env = Store();
  auto lock = Lock(env);
  auto it = env.variables.find(Key(name));
  if (it == env.variables.end()) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::u16string& value = it->second.value;
  // The terminator is counted only when the value does not fit: for "User", size 4 returns 5 and
  // leaves the buffer alone, while size 5 copies and returns 4.
  if (buffer == nullptr || value.size() >= size) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  // An empty value returns 0 just as a failure does; clearing the last error lets the caller tell
  // it from a missing variable.
  if (value.empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (Fault("SetEnvironmentVariableW")) return FALSE;
  // The search for '=' starts at the second character, so a name such as "=C:" is accepted. The
  // empty-name test must come first to keep name + 1 inside the string.
  if (name == nullptr || name[0] == 0 || wcschr(name + 1, u'=') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& env = Store();
  auto lock = Lock(env);
  if (value == nullptr) {
    // Removing a variable that does not exist also succeeds.
    env.variables.erase(Key(name));
  } else {
    Put(env.variables, name, value);
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (Fault("ExpandEnvironmentStringsW")) return 0;
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string expanded;
  {
    auto& env = Store();
    auto lock = Lock(env);
    expanded = Expand(env.variables, source);
  }
  // The result includes the terminator whether or not anything was copied, so a return above size
  // tells the caller how large a buffer to bring.
  const std::size_t needed = expanded.size() + 1;
  if (destination != nullptr && needed <= size)
    std::memcpy(destination, expanded.c_str(), needed * sizeof(char16_t));
  return static_cast<DWORD>(needed);
}

LPWSTR GetEnvironmentStringsW() {
  if (Fault("GetEnvironmentStringsW")) return nullptr;
  std::u16string block;
  {
    auto& env = Store();
    auto lock = Lock(env);
    for (const auto& [key, v] : env.variables) {
      block += v.name;
      block += u'=';
      block += v.value;
      block += u'\0';
    }
  }
  // Each entry ends in a null and this one closes the list, as in "A=1", null, "B=2", null, null.
  // The extra null added to the copy below gives even an empty environment two.
  block += u'\0';
  auto* copy = new (std::nothrow) char16_t[block.size() + 1];
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(copy, block.data(), block.size() * sizeof(char16_t));
  copy[block.size()] = 0;
  return copy;
}

// Pairs with the array new in GetEnvironmentStringsW, so it takes only pointers from there, each
// once; null is harmless to delete[].
BOOL FreeEnvironmentStringsW(LPWSTR block) {
  delete[] block;
  return TRUE;
}
